#include "platform/http/content.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <memory>
#include <random>

#include "platform/http/mime.h"

namespace platform::http {

namespace {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

constexpr size_t kCopyChunk = 256 * 1024;
// Decimal texts longer than this cannot be a byte offset; refused before parsing.
constexpr size_t kMaxDigits = 18;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A non-negative decimal integer made of digits only.
std::optional<int64_t> ParseOffset(std::string_view s) {
  if (s.empty() || s.size() > kMaxDigits) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

enum class Cond { None, True, False };

// Splits the first entity tag off `s`: the tag (with its "W/" when weak) and the rest, or an
// empty tag when `s` does not begin with one.
std::pair<std::string_view, std::string_view> ScanETag(std::string_view s) {
  s = Trim(s);
  size_t start = 0;
  if (s.starts_with("W/")) start = 2;
  if (s.size() - start < 2 || s[start] != '"') return {{}, {}};
  for (size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    if (c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80) continue;
    return {{}, {}};
  }
  return {{}, {}};
}

bool ETagStrongMatch(std::string_view a, std::string_view b) {
  return a == b && !a.empty() && a[0] == '"';
}

bool ETagWeakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// Walks the entity tags of a list header: "*" answers `onStar`, the first tag that `match`
// accepts answers `onMatch`, and the end of the list (or a malformed tag) answers `onEnd`.
template <class F>
Cond ScanTagList(std::string_view list, F match, Cond onStar, Cond onMatch, Cond onEnd) {
  while (true) {
    list = Trim(list);
    if (list.empty()) break;
    if (list[0] == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list[0] == '*') return onStar;
    auto [tag, rest] = ScanETag(list);
    if (tag.empty()) break;
    if (match(tag)) return onMatch;
    list = rest;
  }
  return onEnd;
}

bool IsZeroTime(const std::optional<TimePoint>& t) {
  return !t || *t == TimePoint{};
}

int64_t UnixSeconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

Cond CheckIfMatch(const Request& r, std::string_view etag) {
  const std::string im = r.header.Get("If-Match");
  if (im.empty()) return Cond::None;
  return ScanTagList(
      im, [&](std::string_view tag) { return ETagStrongMatch(tag, etag); }, Cond::True,
      Cond::True, Cond::False);
}

Cond CheckIfUnmodifiedSince(const Request& r, const std::optional<TimePoint>& modtime) {
  const std::string ius = r.header.Get("If-Unmodified-Since");
  if (ius.empty() || IsZeroTime(modtime)) return Cond::None;
  auto t = ParseHttpDate(ius);
  if (!t) return Cond::None;
  return UnixSeconds(*modtime) <= UnixSeconds(*t) ? Cond::True : Cond::False;
}

Cond CheckIfNoneMatch(const Request& r, std::string_view etag) {
  const std::string inm = r.header.Get("If-None-Match");
  if (inm.empty()) return Cond::None;
  return ScanTagList(
      inm, [&](std::string_view tag) { return ETagWeakMatch(tag, etag); }, Cond::False,
      Cond::False, Cond::True);
}

Cond CheckIfModifiedSince(const Request& r, const std::optional<TimePoint>& modtime) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::None;
  const std::string ims = r.header.Get("If-Modified-Since");
  if (ims.empty() || IsZeroTime(modtime)) return Cond::None;
  auto t = ParseHttpDate(ims);
  if (!t) return Cond::None;
  return UnixSeconds(*modtime) <= UnixSeconds(*t) ? Cond::False : Cond::True;
}

Cond CheckIfRange(const Request& r, const std::optional<TimePoint>& modtime,
                  std::string_view etag) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::None;
  const std::string ir = r.header.Get("If-Range");
  if (ir.empty()) return Cond::None;
  auto [tag, rest] = ScanETag(ir);
  if (!tag.empty()) return ETagStrongMatch(tag, etag) ? Cond::True : Cond::False;
  if (IsZeroTime(modtime)) return Cond::False;
  auto t = ParseHttpDate(ir);
  if (!t) return Cond::False;
  return UnixSeconds(*t) == UnixSeconds(*modtime) ? Cond::True : Cond::False;
}

void WriteNotModified(ResponseWriter& w) {
  Headers& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  if (h.Has("Etag")) h.Del("Last-Modified");
  w.WriteHeader(304);
}

std::string ContentRange(const HttpRange& r, int64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

std::string PartHeader(const std::string& boundary, bool first, const HttpRange& r,
                       int64_t size, std::string_view ctype) {
  std::string h = first ? "--" : "\r\n--";
  h += boundary;
  h += "\r\nContent-Range: ";
  h += ContentRange(r, size);
  h += "\r\nContent-Type: ";
  h += ctype;
  h += "\r\n\r\n";
  return h;
}

std::string NewBoundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string b;
  b.reserve(60);
  for (int i = 0; i < 30; ++i) {
    unsigned v = rd() & 0xff;
    b.push_back(kHex[v >> 4]);
    b.push_back(kHex[v & 15]);
  }
  return b;
}

// Copies `n` bytes of `content` from its current position to `w`. False when the content ends
// early, a read fails or the client went away.
// The copy buffer is sized for what is sent (small answers stay cheap) and left uninitialised.
struct CopyBuffer {
  std::unique_ptr<char[]> data;
  size_t size = 0;
  char* For(int64_t n) {
    size_t want = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(kCopyChunk)));
    if (want > size) {
      data.reset(new char[want]);
      size = want;
    }
    return data.get();
  }
};

// Bytes the content can send from files go that way; the buffer is made only for the rest.
bool CopyN(ResponseWriter& w, ReadSeeker& content, int64_t n, CopyBuffer& buf) {
  char* b = nullptr;
  while (n > 0) {
    auto sent = content.SendTo(w, static_cast<size_t>(n));
    if (!sent) return false;
    if (*sent > 0) {
      n -= static_cast<int64_t>(*sent);
      continue;
    }
    if (!b) b = buf.For(n);
    size_t want = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(buf.size)));
    auto got = content.Read(b, want);
    if (!got || *got == 0) return false;
    if (!w.Write(std::string_view(b, *got))) return false;
    n -= static_cast<int64_t>(*got);
  }
  return true;
}

}  // namespace

const Error& ErrNoOverlap() {
  static const auto* e = new Error("invalid range: failed to overlap");
  return *e;
}

Result<std::vector<HttpRange>> ParseRange(std::string_view s, int64_t size) {
  std::vector<HttpRange> ranges;
  if (s.empty()) return ranges;
  static constexpr std::string_view kPrefix = "bytes=";
  if (!s.starts_with(kPrefix)) return Err("invalid range");
  s.remove_prefix(kPrefix.size());
  bool noOverlap = false;
  while (true) {
    size_t comma = s.find(',');
    std::string_view ra = Trim(s.substr(0, comma));
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return Err("invalid range");
      std::string_view start = Trim(ra.substr(0, dash));
      std::string_view end = Trim(ra.substr(dash + 1));
      HttpRange r;
      if (start.empty()) {
        // A suffix: the last `end` bytes.
        auto n = ParseOffset(end);
        if (!n) return Err("invalid range");
        if (*n == 0) {
          noOverlap = true;  // no bytes at all can satisfy it
        } else {
          int64_t len = std::min(*n, size);
          r.start = size - len;
          r.length = len;
          if (len == 0) {
            noOverlap = true;
          } else {
            ranges.push_back(r);
          }
        }
      } else {
        auto first = ParseOffset(start);
        if (!first) return Err("invalid range");
        std::optional<int64_t> last;
        if (!end.empty()) {
          last = ParseOffset(end);
          if (!last || *first > *last) return Err("invalid range");
        }
        if (*first >= size) {
          noOverlap = true;
        } else {
          r.start = *first;
          int64_t stop = last ? std::min(*last, size - 1) : size - 1;
          r.length = stop - r.start + 1;
          ranges.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (noOverlap && ranges.empty()) return std::unexpected(ErrNoOverlap());
  return ranges;
}

std::string FormatHttpDate(TimePoint t) {
  std::time_t tt = Clock::to_time_t(t);
  // Answers in a row mostly carry the same second (a gateway's modification time is the time of
  // the answer): its text is kept per thread rather than formatted for every answer.
  thread_local std::time_t lastSecond = std::numeric_limits<std::time_t>::min();
  thread_local std::string lastText;
  if (tt == lastSecond) return lastText;
  std::tm tm{};
  gmtime_r(&tt, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  lastText = buf;
  lastSecond = tt;
  return lastText;
}

std::optional<TimePoint> ParseHttpDate(std::string_view text) {
  if (text.size() > 64) return std::nullopt;
  const std::string s(text);
  static constexpr const char* kForms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                           "%a %b %e %H:%M:%S %Y"};
  for (const char* form : kForms) {
    std::tm tm{};
    const char* end = strptime(s.c_str(), form, &tm);
    if (end && *end == '\0') return Clock::from_time_t(timegm(&tm));
  }
  return std::nullopt;
}

void ServeContent(ResponseWriter& w, Request& req, std::string_view name,
                  std::optional<TimePoint> modtime, ReadSeeker& content) {
  Headers& h = w.Header();
  if (!IsZeroTime(modtime)) h.Set("Last-Modified", FormatHttpDate(*modtime));
  const std::string etag = h.Get("Etag");

  // Preconditions, in the order HTTP gives them.
  Cond c = CheckIfMatch(req, etag);
  if (c == Cond::None) c = CheckIfUnmodifiedSince(req, modtime);
  if (c == Cond::False) {
    w.WriteHeader(412);
    return;
  }
  switch (CheckIfNoneMatch(req, etag)) {
    case Cond::False:
      if (req.method == "GET" || req.method == "HEAD") {
        WriteNotModified(w);
      } else {
        w.WriteHeader(412);
      }
      return;
    case Cond::None:
      if (CheckIfModifiedSince(req, modtime) == Cond::False) {
        WriteNotModified(w);
        return;
      }
      break;
    case Cond::True:
      break;
  }
  std::string rangeReq = req.header.Get("Range");
  if (!rangeReq.empty() && CheckIfRange(req, modtime, etag) == Cond::False) rangeReq.clear();

  std::string ctype;
  if (auto have = h.Find("Content-Type")) {
    ctype = *have;
  } else {
    ctype = TypeByExtension(PathExt(name));
    if (ctype.empty()) {
      char head[kSniffLen];
      size_t got = 0;
      while (got < kSniffLen) {
        auto n = content.Read(head + got, kSniffLen - got);
        if (!n || *n == 0) break;
        got += *n;
      }
      ctype = DetectContentType(std::string_view(head, got));
      if (!content.Seek(0, 0)) {
        WriteError(w, "seeker can't seek", 500);
        return;
      }
    }
    h.Set("Content-Type", ctype);
  }

  auto end = content.Seek(0, 2);
  if (!end) {
    WriteError(w, end.error().Text(), 500);
    return;
  }
  const int64_t size = *end;
  if (auto back = content.Seek(0, 0); !back) {
    WriteError(w, back.error().Text(), 500);
    return;
  }

  auto ranges = ParseRange(rangeReq, size);
  if (!ranges) {
    if (ranges.error().Text() == ErrNoOverlap().Text()) {
      h.Set("Content-Range", "bytes */" + std::to_string(size));
    }
    WriteError(w, ranges.error().Text(), 416);
    return;
  }
  // Ranges that add up to more than the content (overlapping ones) are answered with the whole
  // content instead, so that a request can never make the reply larger than the file.
  int64_t sum = 0;
  for (const auto& r : *ranges) sum += r.length;
  if (sum > size) ranges->clear();

  int code = 200;
  int64_t sendSize = size;
  std::string boundary;
  if (ranges->size() == 1) {
    const HttpRange& r = ranges->front();
    if (auto at = content.Seek(r.start, 0); !at) {
      WriteError(w, at.error().Text(), 416);
      return;
    }
    sendSize = r.length;
    code = 206;
    h.Set("Content-Range", ContentRange(r, size));
  } else if (ranges->size() > 1) {
    boundary = NewBoundary();
    sendSize = 0;
    for (size_t i = 0; i < ranges->size(); ++i) {
      sendSize += static_cast<int64_t>(PartHeader(boundary, i == 0, (*ranges)[i], size, ctype).size());
      sendSize += (*ranges)[i].length;
    }
    sendSize += static_cast<int64_t>(("\r\n--" + boundary + "--\r\n").size());
    code = 206;
    h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  h.Set("Accept-Ranges", "bytes");
  if (h.Get("Content-Encoding").empty()) h.Set("Content-Length", std::to_string(sendSize));
  w.WriteHeader(code);
  if (req.method == "HEAD") return;

  CopyBuffer buf;
  if (boundary.empty()) {
    CopyN(w, content, sendSize, buf);
    return;
  }
  for (size_t i = 0; i < ranges->size(); ++i) {
    const HttpRange& r = (*ranges)[i];
    if (!w.Write(PartHeader(boundary, i == 0, r, size, ctype))) return;
    if (!content.Seek(r.start, 0)) return;
    if (!CopyN(w, content, r.length, buf)) return;
  }
  (void)w.Write("\r\n--" + boundary + "--\r\n");
}

}  // namespace platform::http

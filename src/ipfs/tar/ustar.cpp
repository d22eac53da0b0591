#include "ipfs/tar/ustar.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>

#include "platform/gotext/strconv.h"

namespace ipfs::tar {

namespace {

constexpr size_t kNameSize = 100;
constexpr size_t kPrefixSize = 155;

// Field offsets and sizes of a ustar header block.
struct Field {
  size_t off, len;
};
constexpr Field kName{0, 100}, kMode{100, 8}, kUid{108, 8}, kGid{116, 8}, kSize{124, 12},
    kMtime{136, 12}, kChksum{148, 8}, kType{156, 1}, kLinkname{157, 100}, kMagic{257, 6},
    kVersion{263, 2}, kUname{265, 32}, kGname{297, 32}, kDevMajor{329, 8}, kDevMinor{337, 8},
    kPrefix{345, 155};

bool FitsOctal(size_t n, int64_t x) {
  const size_t bits = (n - 1) * 3;
  return x >= 0 && (bits >= 63 || x < (int64_t{1} << bits));
}

// Zero-padded octal over all but the last byte, which ends the field; false when it does not
// fit (the field then holds 0).
bool PutOctal(std::string& b, Field f, int64_t x) {
  bool ok = FitsOctal(f.len, x);
  if (!ok) x = 0;
  std::string s = platform::gotext::FormatInt(x, 8);
  if (s.size() < f.len - 1) s = std::string(f.len - 1 - s.size(), '0') + s;
  std::memcpy(&b[f.off], s.data(), s.size());
  return ok;
}

bool PutString(std::string& b, Field f, std::string_view s) {
  const bool ok = s.size() <= f.len;
  std::memcpy(&b[f.off], s.data(), std::min(s.size(), f.len));
  return ok;
}

void SetChecksum(std::string& b) {
  std::memset(&b[kChksum.off], ' ', kChksum.len);
  int64_t sum = 0;
  for (unsigned char c : b) sum += c;
  std::string s = platform::gotext::FormatInt(sum, 8);
  if (s.size() < 6) s = std::string(6 - s.size(), '0') + s;
  std::memcpy(&b[kChksum.off], s.data(), 6);
  b[kChksum.off + 6] = '\0';
  b[kChksum.off + 7] = ' ';
}

std::string Block(const Header& h, char type, std::string_view name, std::string_view linkname,
                  int64_t size, bool& fits) {
  std::string b(kBlockSize, '\0');
  fits = true;
  b[kType.off] = type;
  fits &= PutString(b, kName, name);
  fits &= PutString(b, kLinkname, linkname);
  fits &= PutOctal(b, kMode, h.Mode);
  fits &= PutOctal(b, kUid, h.Uid);
  fits &= PutOctal(b, kGid, h.Gid);
  fits &= PutOctal(b, kSize, size);
  fits &= PutOctal(b, kMtime, h.ModTime);
  fits &= PutString(b, kUname, h.Uname);
  fits &= PutString(b, kGname, h.Gname);
  PutOctal(b, kDevMajor, 0);
  PutOctal(b, kDevMinor, 0);
  std::memcpy(&b[kMagic.off], "ustar\0", 6);
  std::memcpy(&b[kVersion.off], "00", 2);
  return b;
}

bool IsASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string ToASCII(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x80) out += c;
  }
  return out;
}

// The ustar prefix and name of a long name, or none when it cannot be split.
std::optional<std::pair<std::string, std::string>> SplitUSTARPath(std::string_view name) {
  if (name.size() <= kNameSize) return std::pair<std::string, std::string>{"", std::string(name)};
  size_t length = std::min(name.size(), kPrefixSize + 1);
  size_t i = name.substr(0, length).rfind('/');
  if (i == std::string_view::npos || i == 0) return std::nullopt;
  const size_t nlen = name.size() - i - 1;
  if (nlen > kNameSize || nlen == 0 || i > kPrefixSize) return std::nullopt;
  return std::pair<std::string, std::string>{std::string(name.substr(0, i)),
                                             std::string(name.substr(i + 1))};
}

std::string PaxRecord(const std::string& k, const std::string& v) {
  size_t size = k.size() + v.size() + 3;
  size += std::to_string(size).size();
  std::string rec = std::to_string(size) + " " + k + "=" + v + "\n";
  if (rec.size() != size) {
    size = rec.size();
    rec = std::to_string(size) + " " + k + "=" + v + "\n";
  }
  return rec;
}

std::string CString(const std::string& b, Field f) {
  std::string_view s(&b[f.off], f.len);
  return std::string(s.substr(0, s.find('\0')));
}

Result<int64_t> ParseNumeric(const std::string& b, Field f) {
  std::string_view s(&b[f.off], f.len);
  if (!s.empty() && (static_cast<unsigned char>(s[0]) & 0x80) != 0) {
    // Base-256: a positive big-endian number in the remaining bits.
    if ((static_cast<unsigned char>(s[0]) & 0x40) != 0) return std::unexpected(ErrHeader());
    uint64_t x = static_cast<unsigned char>(s[0]) & 0x3f;
    for (size_t i = 1; i < s.size(); ++i) {
      if (x > (std::numeric_limits<uint64_t>::max() >> 8)) return std::unexpected(ErrHeader());
      x = (x << 8) | static_cast<unsigned char>(s[i]);
    }
    if (x > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return std::unexpected(ErrHeader());
    }
    return static_cast<int64_t>(x);
  }
  size_t a = 0, e = s.size();
  while (a < e && (s[a] == ' ' || s[a] == '\0')) ++a;
  while (e > a && (s[e - 1] == ' ' || s[e - 1] == '\0')) --e;
  int64_t x = 0;
  for (size_t i = a; i < e; ++i) {
    if (s[i] < '0' || s[i] > '7') return std::unexpected(ErrHeader());
    if (x > (std::numeric_limits<int64_t>::max() >> 3)) return std::unexpected(ErrHeader());
    x = x * 8 + (s[i] - '0');
  }
  return x;
}

bool HeaderOnly(char t) {
  return t == TypeLink || t == TypeSymlink || t == TypeChar || t == TypeBlock || t == TypeDir ||
         t == TypeFifo;
}

Result<int64_t> ParsePaxInt(const std::string& v) {
  std::string_view s = v;
  if (auto dot = s.find('.'); dot != std::string_view::npos) s = s.substr(0, dot);
  if (s.empty() || s.size() > 19) return std::unexpected(ErrHeader());
  auto n = platform::gotext::ParseInt(s, 10, 64);
  if (!n) return std::unexpected(ErrHeader());
  return *n;
}

// Parses PAX records "<len> <key>=<value>\n".
Result<std::map<std::string, std::string>> ParsePax(std::string_view data) {
  std::map<std::string, std::string> out;
  while (!data.empty()) {
    size_t sp = data.find(' ');
    if (sp == std::string_view::npos || sp == 0 || sp > 10) return std::unexpected(ErrHeader());
    auto n = platform::gotext::ParseInt(data.substr(0, sp), 10, 64);
    if (!n || *n <= static_cast<int64_t>(sp) + 1 || *n > static_cast<int64_t>(data.size())) {
      return std::unexpected(ErrHeader());
    }
    std::string_view rec = data.substr(sp + 1, static_cast<size_t>(*n) - sp - 1);
    data.remove_prefix(static_cast<size_t>(*n));
    if (rec.empty() || rec.back() != '\n') return std::unexpected(ErrHeader());
    rec.remove_suffix(1);
    size_t eq = rec.find('=');
    if (eq == std::string_view::npos || eq == 0) return std::unexpected(ErrHeader());
    out[std::string(rec.substr(0, eq))] = std::string(rec.substr(eq + 1));
  }
  return out;
}

}  // namespace

const Error& ErrHeader() {
  static const auto* e = new Error("archive/tar: invalid header");
  return *e;
}

const Error& ErrWriteTooLong() {
  static const auto* e = new Error("archive/tar: write too long");
  return *e;
}

std::string EncodeHeaderBlock(const Header& h, std::string_view name) {
  bool fits = true;
  std::string b = Block(h, h.Typeflag, name, h.Linkname, h.Size, fits);
  if (!fits) return "";
  SetChecksum(b);
  return b;
}

Result<void> Writer::finishEntry() {
  if (remaining_ > 0) return std::unexpected(Error("archive/tar: missed writing " +
                                                   std::to_string(remaining_) + " bytes"));
  if (pad_ > 0) {
    if (auto r = out_.Write(std::string(static_cast<size_t>(pad_), '\0')); !r) return r;
  }
  pad_ = 0;
  return {};
}

Result<void> Writer::WriteHeader(const Header& h) {
  if (auto r = finishEntry(); !r) return r;
  std::map<std::string, std::string> pax;
  std::string prefix, name = h.Name;
  auto split = IsASCII(h.Name) ? SplitUSTARPath(h.Name) : std::nullopt;
  if (split) {
    prefix = split->first;
    name = split->second;
  } else {
    pax["path"] = h.Name;
  }
  if (h.Linkname.size() > kNameSize || !IsASCII(h.Linkname)) pax["linkpath"] = h.Linkname;
  if (!FitsOctal(kSize.len, h.Size)) pax["size"] = std::to_string(h.Size);
  std::string block;
  if (pax.empty()) {
    bool fits = true;
    block = Block(h, h.Typeflag, name, h.Linkname, h.Size, fits);
    PutString(block, kPrefix, prefix);
    if (!fits) return std::unexpected(Error("archive/tar: header field too long"));
  } else {
    std::string data;
    for (const auto& [k, v] : pax) data += PaxRecord(k, v);
    const size_t slash = h.Name.rfind('/');
    std::string dir = slash == std::string::npos ? "" : h.Name.substr(0, slash + 1);
    std::string file = slash == std::string::npos ? h.Name : h.Name.substr(slash + 1);
    std::string xname = ToASCII(dir + "PaxHeaders.0/" + file);
    if (xname.size() > kNameSize) xname.resize(kNameSize);
    while (!xname.empty() && xname.back() == '/') xname.pop_back();
    Header xh;
    bool fits = true;
    std::string xb = Block(xh, TypeXHeader, xname, "", static_cast<int64_t>(data.size()), fits);
    SetChecksum(xb);
    data.resize((data.size() + kBlockSize - 1) / kBlockSize * kBlockSize, '\0');
    if (auto r = out_.Write(xb + data); !r) return r;
    // The main header carries what fits; the records above hold the rest.
    block = Block(h, h.Typeflag, ToASCII(h.Name).substr(0, kNameSize),
                  ToASCII(h.Linkname).substr(0, kNameSize), h.Size, fits);
  }
  SetChecksum(block);
  if (auto r = out_.Write(block); !r) return r;
  remaining_ = HeaderOnly(h.Typeflag) ? 0 : h.Size;
  pad_ = (kBlockSize - remaining_ % kBlockSize) % kBlockSize;
  return {};
}

Result<void> Writer::Write(std::string_view data) {
  if (static_cast<int64_t>(data.size()) > remaining_) return std::unexpected(ErrWriteTooLong());
  remaining_ -= static_cast<int64_t>(data.size());
  return out_.Write(data);
}

Result<void> Writer::Close() {
  if (auto r = finishEntry(); !r) return r;
  return out_.Write(std::string(2 * kBlockSize, '\0'));
}

Result<bool> Reader::readFull(char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = in_.Read(buf + got, n - got);
    if (!r) return std::unexpected(r.error());
    if (*r == 0) {
      if (got == 0) return false;
      return std::unexpected(Error("unexpected EOF"));
    }
    got += *r;
  }
  return true;
}

Result<void> Reader::skip(int64_t n) {
  char buf[4096];
  while (n > 0) {
    auto r = readFull(buf, static_cast<size_t>(std::min<int64_t>(n, sizeof buf)));
    if (!r) return std::unexpected(r.error());
    if (!*r) return std::unexpected(Error("unexpected EOF"));
    n -= std::min<int64_t>(n, sizeof buf);
  }
  return {};
}

Result<std::optional<Header>> Reader::Next() {
  if (end_) return std::optional<Header>();
  if (auto r = skip(remaining_ + pad_); !r) return std::unexpected(r.error());
  remaining_ = pad_ = 0;
  raw_.clear();
  std::map<std::string, std::string> pax;
  std::optional<std::string> longName, longLink;
  for (;;) {
    std::string b(kBlockSize, '\0');
    auto got = readFull(b.data(), kBlockSize);
    if (!got) return std::unexpected(got.error());
    if (!*got) {
      if (raw_.empty()) {
        end_ = true;
        return std::optional<Header>();
      }
      return std::unexpected(Error("unexpected EOF"));
    }
    if (std::all_of(b.begin(), b.end(), [](char c) { return c == '\0'; })) {
      if (!raw_.empty()) return std::unexpected(ErrHeader());
      end_ = true;
      return std::optional<Header>();
    }
    auto stored = ParseNumeric(b, kChksum);
    if (!stored) return std::unexpected(stored.error());
    int64_t unsignedSum = 0, signedSum = 0;
    for (size_t i = 0; i < kBlockSize; ++i) {
      const bool inSum = i >= kChksum.off && i < kChksum.off + kChksum.len;
      unsignedSum += inSum ? ' ' : static_cast<unsigned char>(b[i]);
      signedSum += inSum ? ' ' : static_cast<signed char>(b[i]);
    }
    if (*stored != unsignedSum && *stored != signedSum) return std::unexpected(ErrHeader());
    raw_ += b;

    Header h;
    h.Typeflag = b[kType.off];
    h.Name = CString(b, kName);
    h.Linkname = CString(b, kLinkname);
    auto mode = ParseNumeric(b, kMode);
    auto uid = ParseNumeric(b, kUid);
    auto gid = ParseNumeric(b, kGid);
    auto size = ParseNumeric(b, kSize);
    auto mtime = ParseNumeric(b, kMtime);
    if (!mode || !uid || !gid || !size || !mtime) return std::unexpected(ErrHeader());
    h.Mode = *mode;
    h.Uid = *uid;
    h.Gid = *gid;
    h.Size = *size;
    h.ModTime = *mtime;
    const std::string magic(&b[kMagic.off], kMagic.len);
    if (magic == std::string("ustar\0", 6) || magic == "ustar ") {
      h.Uname = CString(b, kUname);
      h.Gname = CString(b, kGname);
      if (magic == std::string("ustar\0", 6)) {
        std::string prefix = CString(b, kPrefix);
        if (!prefix.empty()) h.Name = prefix + "/" + h.Name;
      }
    }

    if (h.Typeflag == TypeXHeader || h.Typeflag == TypeXGlobalHeader ||
        h.Typeflag == TypeGNULongName || h.Typeflag == TypeGNULongLink) {
      if (h.Size > kMaxSpecialFileSize) return std::unexpected(ErrHeader());
      const size_t padded = (static_cast<size_t>(h.Size) + kBlockSize - 1) / kBlockSize * kBlockSize;
      std::string data(padded, '\0');
      if (padded > 0) {
        auto r = readFull(data.data(), padded);
        if (!r) return std::unexpected(r.error());
        if (!*r) return std::unexpected(Error("unexpected EOF"));
      }
      raw_ += data;
      data.resize(static_cast<size_t>(h.Size));
      if (h.Typeflag == TypeGNULongName) {
        longName = data.substr(0, data.find('\0'));
      } else if (h.Typeflag == TypeGNULongLink) {
        longLink = data.substr(0, data.find('\0'));
      } else {
        auto recs = ParsePax(data);
        if (!recs) return std::unexpected(recs.error());
        // Global records describe the archive, not the next entry.
        if (h.Typeflag == TypeXHeader) {
          for (auto& [k, v] : *recs) pax[k] = v;
        }
      }
      continue;
    }

    if (longName) h.Name = *longName;
    if (longLink) h.Linkname = *longLink;
    for (const auto& [k, v] : pax) {
      if (k == "path") {
        h.Name = v;
      } else if (k == "linkpath") {
        h.Linkname = v;
      } else if (k == "uname") {
        h.Uname = v;
      } else if (k == "gname") {
        h.Gname = v;
      } else if (k == "size" || k == "mtime" || k == "uid" || k == "gid") {
        auto n = ParsePaxInt(v);
        if (!n) return std::unexpected(n.error());
        if (k == "size") h.Size = *n;
        if (k == "mtime") h.ModTime = *n;
        if (k == "uid") h.Uid = *n;
        if (k == "gid") h.Gid = *n;
      }
    }
    if (h.Size < 0) return std::unexpected(ErrHeader());
    if (h.Typeflag == TypeRegA) {
      h.Typeflag = (!h.Name.empty() && h.Name.back() == '/') ? TypeDir : TypeReg;
    }
    remaining_ = HeaderOnly(h.Typeflag) ? 0 : h.Size;
    pad_ = (static_cast<int64_t>(kBlockSize) - remaining_ % static_cast<int64_t>(kBlockSize)) %
           static_cast<int64_t>(kBlockSize);
    return std::optional<Header>(std::move(h));
  }
}

Result<size_t> Reader::Read(char* buf, size_t n) {
  if (remaining_ <= 0) return size_t{0};
  n = static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(n)));
  auto r = in_.Read(buf, n);
  if (!r) return r;
  if (*r == 0) return std::unexpected(Error("unexpected EOF"));
  remaining_ -= static_cast<int64_t>(*r);
  return r;
}

}  // namespace ipfs::tar

#include "platform/http/multipart.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

namespace platform::http {
namespace {

constexpr size_t kFillChunk = 32 * 1024;
constexpr int kMaxFormParts = 1000;
constexpr int64_t kExtraValueBytes = 10 << 20;

bool IsLinearSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsLinearSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && (IsLinearSpace(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string RandomBoundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string b;
  for (int i = 0; i < 30; ++i) b.push_back(kHex[rd() & 15]);
  return b;
}

// Writes all of `data` to `fd`.
bool WriteAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

MultipartReader::MultipartReader(BodyReader& body, std::string_view boundary)
    : body_(body), delim_("\r\n--" + std::string(boundary)) {
  // The first delimiter may open the body without a preceding line break; a virtual one makes
  // every delimiter look alike.
  buf_ = "\r\n";
}

Result<bool> MultipartReader::Fill() {
  if (eof_) return false;
  size_t old = buf_.size();
  buf_.resize(old + kFillChunk);
  auto n = body_.Read(buf_.data() + old, kFillChunk);
  if (!n) {
    buf_.resize(old);
    return std::unexpected(n.error());
  }
  buf_.resize(old + *n);
  if (*n == 0) eof_ = true;
  return *n > 0;
}

void MultipartReader::Compact() {
  if (pos_ > kFillChunk && pos_ * 2 > buf_.size()) {
    buf_.erase(0, pos_);
    search_from_ = search_from_ > pos_ ? search_from_ - pos_ : 0;
    pos_ = 0;
  }
}

size_t MultipartReader::FindDelimiter(size_t from, bool& need_more) const {
  need_more = false;
  std::string_view view(buf_);
  while (true) {
    size_t p = view.find(delim_, from);
    if (p == std::string_view::npos) return p;
    size_t after = p + delim_.size();
    if (after >= view.size()) {
      if (eof_) return p;  // a truncated body: let the caller report it
      need_more = true;
      return std::string_view::npos;
    }
    char c = view[after];
    // "--boundary" followed by anything else is data that merely starts like the delimiter.
    if (c == '-' || c == '\r' || c == '\n' || IsLinearSpace(c)) return p;
    from = p + 1;
  }
}

Result<size_t> MultipartReader::Read(char* buf, size_t n) {
  if (state_ != State::kInPart || n == 0) return 0;
  while (true) {
    bool need_more = false;
    size_t p = FindDelimiter(std::max(pos_, search_from_), need_more);
    if (p != std::string::npos) {
      if (p == pos_) {
        state_ = State::kPartDone;
        search_from_ = pos_;
        return 0;
      }
      size_t take = std::min(n, p - pos_);
      std::memcpy(buf, buf_.data() + pos_, take);
      pos_ += take;
      return take;
    }
    // No delimiter in the buffer: everything except a tail that could start one is data.
    size_t keep = need_more ? buf_.size() - buf_.rfind(delim_) : delim_.size() - 1;
    size_t safe = buf_.size() > keep ? buf_.size() - keep : 0;
    search_from_ = std::max(pos_, safe);
    if (safe > pos_) {
      size_t take = std::min(n, safe - pos_);
      std::memcpy(buf, buf_.data() + pos_, take);
      pos_ += take;
      return take;
    }
    Compact();
    auto more = Fill();
    if (!more) return std::unexpected(more.error());
    if (!*more) return Err("multipart: unexpected end of body");
  }
}

Result<bool> MultipartReader::NextPart() {
  if (state_ == State::kEnd) return false;
  if (state_ == State::kInPart) {
    char scratch[8192];
    while (true) {
      auto n = Read(scratch, sizeof scratch);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
    }
  }
  if (state_ == State::kStart) {
    // Skip the preamble up to the first delimiter, keeping memory bounded.
    while (true) {
      bool need_more = false;
      size_t p = FindDelimiter(pos_, need_more);
      if (p != std::string::npos) {
        pos_ = p;
        break;
      }
      if (buf_.size() > delim_.size()) {
        pos_ = std::max(pos_, buf_.size() - delim_.size());
      }
      Compact();
      auto more = Fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) return Err("multipart: no boundary found in body");
    }
  }
  // buf_[pos_] starts a delimiter; read the rest of its line.
  size_t line_end;
  while (true) {
    line_end = buf_.find('\n', pos_ + delim_.size());
    size_t after = pos_ + delim_.size();
    if (buf_.size() >= after + 2 && buf_.compare(after, 2, "--") == 0) {
      state_ = State::kEnd;
      return false;
    }
    if (line_end != std::string::npos) break;
    if (buf_.size() - pos_ > delim_.size() + 1024) return Err("multipart: malformed boundary line");
    auto more = Fill();
    if (!more) return std::unexpected(more.error());
    if (!*more) return Err("multipart: unexpected end of body");
  }
  std::string_view rest =
      TrimSpace(std::string_view(buf_).substr(pos_ + delim_.size(), line_end - pos_ - delim_.size()));
  if (!rest.empty()) return Err("multipart: malformed boundary line");
  pos_ = line_end + 1;

  // Part headers, up to an empty line.
  part_header_.Clear();
  disposition_.clear();
  disposition_params_.clear();
  size_t header_bytes = 0;
  std::string last_name;
  while (true) {
    size_t nl = buf_.find('\n', pos_);
    if (nl == std::string::npos) {
      if (buf_.size() - pos_ > kMaxPartHeaderBytes) return Err("multipart: part header too large");
      Compact();
      auto more = Fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) return Err("multipart: unexpected end of body in part header");
      continue;
    }
    std::string_view line(buf_.data() + pos_, nl - pos_);
    header_bytes += line.size() + 1;
    if (header_bytes > kMaxPartHeaderBytes) return Err("multipart: part header too large");
    pos_ = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    if (IsLinearSpace(line.front())) {
      // A folded continuation of the previous field.
      if (last_name.empty()) return Err("multipart: malformed part header");
      auto values = part_header_.Values(last_name);
      std::string joined = values.back() + " " + std::string(TrimSpace(line));
      part_header_.Del(last_name);
      values.back() = joined;
      for (const auto& v : values) part_header_.Add(last_name, v);
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return Err("multipart: malformed part header");
    }
    last_name = CanonicalKey(TrimSpace(line.substr(0, colon)));
    part_header_.Add(last_name, TrimSpace(line.substr(colon + 1)));
  }
  search_from_ = pos_;
  if (auto cd = part_header_.Find("Content-Disposition")) {
    std::string_view v = *cd;
    size_t semi = v.find(';');
    std::string type(TrimSpace(v.substr(0, semi)));
    for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    disposition_ = type;
    if (semi != std::string_view::npos) {
      // Content-Disposition has no subtype; its parameters follow the media-type grammar.
      if (auto mt = ParseMediaType("x/x" + std::string(v.substr(semi)))) {
        disposition_params_ = mt->params;
      }
    }
  }
  state_ = State::kInPart;
  Compact();
  return true;
}

std::string MultipartReader::DispositionParam(std::string_view name) const {
  for (const auto& [k, v] : disposition_params_) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

std::string MultipartReader::FormName() const {
  if (disposition_ != "form-data") return {};
  return DispositionParam("name");
}

std::string MultipartReader::FileName() const {
  std::string f = DispositionParam("filename");
  size_t slash = f.find_last_of("/\\");
  return slash == std::string::npos ? f : f.substr(slash + 1);
}

FileHeader::~FileHeader() {
  if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
}

Result<std::string> FileHeader::ReadAll() const {
  if (temp_path_.empty()) return content_;
  int fd = ::open(temp_path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err("multipart: open " + temp_path_ + ": " + std::strerror(errno));
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Err("multipart: read " + temp_path_ + ": " + std::strerror(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<std::unique_ptr<MultipartForm>> ReadMultipartForm(BodyReader& body,
                                                         std::string_view boundary,
                                                         int64_t max_memory) {
  if (boundary.empty()) return Err("multipart: boundary is empty");
  auto form = std::make_unique<MultipartForm>();
  MultipartReader reader(body, boundary);
  int64_t value_budget = max_memory + kExtraValueBytes;
  int64_t file_budget = max_memory;
  int parts = 0;
  char buf[32768];
  while (true) {
    auto more = reader.NextPart();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (++parts > kMaxFormParts) return Err(std::string(kErrMessageTooLarge));
    std::string name = reader.FormName();
    if (name.empty()) continue;
    std::string filename = reader.FileName();
    if (filename.empty() && reader.DispositionParam("filename").empty()) {
      std::string value;
      while (true) {
        auto n = reader.Read(buf, sizeof buf);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        if (static_cast<int64_t>(value.size() + *n) > value_budget) {
          return Err(std::string(kErrMessageTooLarge));
        }
        value.append(buf, *n);
      }
      value_budget -= static_cast<int64_t>(value.size());
      form->value.Add(name, value);
      continue;
    }
    auto fh = std::make_unique<FileHeader>();
    fh->filename = filename;
    fh->header = reader.PartHeader();
    int fd = -1;
    while (true) {
      auto n = reader.Read(buf, sizeof buf);
      if (!n) {
        if (fd >= 0) ::close(fd);
        return std::unexpected(n.error());
      }
      if (*n == 0) break;
      fh->size += static_cast<int64_t>(*n);
      if (fd < 0 && fh->size > file_budget) {
        // Over budget: move this file to disk.
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "zuln-multipart-XXXXXX").string();
        fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
        if (fd < 0) return Err(std::string("multipart: temporary file: ") + std::strerror(errno));
        fh->temp_path_ = tmpl;
        if (!WriteAllFd(fd, fh->content_)) {
          ::close(fd);
          return Err(std::string("multipart: write temporary file: ") + std::strerror(errno));
        }
        fh->content_.clear();
        fh->content_.shrink_to_fit();
      }
      if (fd >= 0) {
        if (!WriteAllFd(fd, std::string_view(buf, *n))) {
          ::close(fd);
          return Err(std::string("multipart: write temporary file: ") + std::strerror(errno));
        }
      } else {
        fh->content_.append(buf, *n);
      }
    }
    if (fd >= 0) {
      ::close(fd);
    } else {
      file_budget -= fh->size;
    }
    form->file[name].push_back(std::move(fh));
  }
  return form;
}

MultipartWriter::MultipartWriter(std::string boundary)
    : boundary_(boundary.empty() ? RandomBoundary() : std::move(boundary)) {}

std::string MultipartWriter::FormDataContentType() const {
  return "multipart/form-data; boundary=" + boundary_;
}

void MultipartWriter::WritePart(const Headers& header, std::string_view content) {
  out_ += "--" + boundary_ + "\r\n";
  for (const auto& [k, v] : header.Fields()) out_ += k + ": " + v + "\r\n";
  out_ += "\r\n";
  out_.append(content);
  out_ += "\r\n";
}

void MultipartWriter::WriteField(std::string_view name, std::string_view value) {
  Headers h;
  h.Set("Content-Disposition", "form-data; name=\"" + EscapeQuotes(name) + "\"");
  WritePart(h, value);
}

void MultipartWriter::WriteFile(std::string_view field, std::string_view filename,
                                std::string_view content) {
  Headers h;
  h.Set("Content-Disposition", "form-data; name=\"" + EscapeQuotes(field) + "\"; filename=\"" +
                                   EscapeQuotes(filename) + "\"");
  h.Set("Content-Type", "application/octet-stream");
  WritePart(h, content);
}

std::string MultipartWriter::Finish() {
  out_ += "--" + boundary_ + "--\r\n";
  return std::exchange(out_, std::string());
}

std::string EscapeQuotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace platform::http

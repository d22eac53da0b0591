#include "ipfs/cmds/arguments.h"

#include <algorithm>
#include <cstring>

#include "ipfs/files/files.h"

namespace ipfs::cmds {

namespace {
constexpr size_t kChunk = 4096;
}

StdinArguments::StdinArguments(std::shared_ptr<platform::http::BodyReader> source)
    : source_(std::move(source)) {}

bool StdinArguments::Fill() {
  if (eof_ || err_) return false;
  // Drop what was consumed, so the buffer holds at most the line being read.
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  size_t old = buf_.size();
  buf_.resize(old + kChunk);
  auto n = source_ ? source_->Read(buf_.data() + old, kChunk) : platform::Result<size_t>(size_t{0});
  if (!n) {
    buf_.resize(old);
    err_ = n.error();
    return false;
  }
  buf_.resize(old + *n);
  if (*n == 0) {
    eof_ = true;
    return false;
  }
  return true;
}

bool StdinArguments::Scan() {
  if (err_) return false;
  // Bytes after pos_ already searched for a line feed; Fill moves pos_, so count from it.
  size_t searched = 0;
  for (;;) {
    size_t nl = buf_.find('\n', pos_ + searched);
    if (nl != std::string::npos) {
      std::string_view line(buf_.data() + pos_, nl - pos_ + 1);
      if (line.size() >= 2 && line[line.size() - 2] == '\r') {
        line.remove_suffix(2);
      } else {
        line.remove_suffix(1);
      }
      argument_.assign(line);
      pos_ = nl + 1;
      return true;
    }
    searched = buf_.size() - pos_;
    if (searched > kMaxLine) {
      err_ = platform::Error("argument line longer than " + std::to_string(kMaxLine) + " bytes");
      return false;
    }
    if (!Fill()) {
      if (err_) return false;
      // End of stream: what is left is the last argument.
      if (pos_ < buf_.size()) {
        argument_.assign(buf_, pos_, std::string::npos);
        pos_ = buf_.size();
        return true;
      }
      return false;
    }
  }
}

std::optional<platform::Error> StdinArguments::Err() const { return err_; }

platform::Result<size_t> StdinArguments::Read(char* buf, size_t n) {
  if (pos_ < buf_.size()) {
    size_t k = std::min(n, buf_.size() - pos_);
    std::memcpy(buf, buf_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  if (err_) return std::unexpected(*err_);
  if (eof_ || !source_) return size_t{0};
  return source_->Read(buf, n);
}

platform::Result<uint64_t> StdinArguments::WriteTo(Writer& w) {
  uint64_t total = 0;
  char chunk[kChunk];
  for (;;) {
    auto n = Read(chunk, sizeof chunk);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return total;
    if (auto r = w.Write(std::string_view(chunk, *n)); !r) return std::unexpected(r.error());
    total += *n;
  }
}

platform::Result<void> StdinArguments::Close() {
  if (auto* node = dynamic_cast<files::Node*>(source_.get())) return node->Close();
  return {};
}

}  // namespace ipfs::cmds

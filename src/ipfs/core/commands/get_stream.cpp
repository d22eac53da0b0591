#include "ipfs/core/commands/get_stream.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace ipfs::core::commands {

const Error& ErrClosedPipe() {
  static const auto* e = new Error("io: read/write on closed pipe");
  return *e;
}

Result<void> Pipe::Write(std::string_view data) {
  std::unique_lock l(mu_);
  while (!data.empty()) {
    cv_.wait(l, [&] { return readClosed_ || writeClosed_ || buf_.size() - off_ < cap_; });
    if (readClosed_ || writeClosed_) return std::unexpected(ErrClosedPipe());
    if (off_ > 0 && off_ >= buf_.size() / 2) {
      buf_.erase(0, off_);
      off_ = 0;
    }
    const size_t n = std::min(cap_ - (buf_.size() - off_), data.size());
    buf_.append(data.substr(0, n));
    data.remove_prefix(n);
    cv_.notify_all();
  }
  return {};
}

void Pipe::CloseWrite(std::optional<Error> err) {
  std::lock_guard l(mu_);
  if (writeClosed_) return;
  writeClosed_ = true;
  writeErr_ = std::move(err);
  cv_.notify_all();
}

Result<size_t> Pipe::Read(char* buf, size_t n) {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return readClosed_ || writeClosed_ || off_ < buf_.size(); });
  if (readClosed_) return std::unexpected(ErrClosedPipe());
  if (off_ == buf_.size()) {
    if (writeErr_) return std::unexpected(*writeErr_);
    return size_t{0};
  }
  const size_t k = std::min(n, buf_.size() - off_);
  std::memcpy(buf, buf_.data() + off_, k);
  off_ += k;
  if (off_ == buf_.size()) {
    buf_.clear();
    off_ = 0;
  }
  cv_.notify_all();
  return k;
}

void Pipe::CloseRead() {
  std::lock_guard l(mu_);
  readClosed_ = true;
  buf_.clear();
  off_ = 0;
  cv_.notify_all();
}

Result<std::unique_ptr<GzipSink>> GzipSink::New(tar::Sink& out, int level) {
  if (level != Z_DEFAULT_COMPRESSION && (level < Z_BEST_SPEED || level > Z_BEST_COMPRESSION)) {
    return platform::Err("gzip: invalid compression level: " + std::to_string(level));
  }
  std::unique_ptr<GzipSink> g(new GzipSink(out));
  g->zs_ = new z_stream{};
  // Window bits 15 + 16: a gzip wrapper instead of a zlib one.
  if (deflateInit2(g->zs_, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    delete g->zs_;
    g->zs_ = nullptr;
    return platform::Err("gzip: cannot start the compressor");
  }
  // No name, comment, extra field or time; an unknown operating system.
  static gz_header header = [] {
    gz_header h{};
    h.os = 255;
    return h;
  }();
  deflateSetHeader(g->zs_, &header);
  return g;
}

GzipSink::~GzipSink() {
  if (zs_) {
    deflateEnd(zs_);
    delete zs_;
  }
}

Result<void> GzipSink::deflateAll(int flush) {
  unsigned char out[64 * 1024];
  for (;;) {
    zs_->next_out = out;
    zs_->avail_out = sizeof out;
    const int rc = deflate(zs_, flush);
    if (rc == Z_STREAM_ERROR) return platform::Err("gzip: compressor failed");
    const size_t have = sizeof out - zs_->avail_out;
    if (have > 0) {
      if (auto r = out_.Write(std::string_view(reinterpret_cast<char*>(out), have)); !r) return r;
    }
    if (flush == Z_FINISH ? rc == Z_STREAM_END : (zs_->avail_out != 0 && zs_->avail_in == 0)) {
      return {};
    }
  }
}

Result<void> GzipSink::Write(std::string_view data) {
  if (closed_) return platform::Err("gzip: write after close");
  zs_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs_->avail_in = static_cast<uInt>(data.size());
  return deflateAll(Z_NO_FLUSH);
}

Result<void> GzipSink::Close() {
  if (closed_) return {};
  closed_ = true;
  zs_->next_in = nullptr;
  zs_->avail_in = 0;
  return deflateAll(Z_FINISH);
}

}  // namespace ipfs::core::commands

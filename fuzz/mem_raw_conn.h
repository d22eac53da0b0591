// A raw connection over fixed bytes, for fuzz targets of the frame decoders that run over a
// connection (secio, yamux, mplex): the peer's bytes are handed out in pieces of at most
// `piece` bytes, then EOF; what is written is dropped; Close ends reads and writes.
#pragma once

#include <algorithm>
#include <atomic>

#include "multiaddr/multiaddr.h"
#include "p2p/core/transport/raw_conn.h"
#include "platform/concurrency/mutex.h"
#include "platform/net/errors.h"

namespace fuzz {

class MemRawConn final : public p2p::core::transport::RawConn {
 public:
  MemRawConn(platform::Bytes data, size_t piece) : data_(std::move(data)), piece_(std::max<size_t>(piece, 1)) {}

  platform::concurrency::Task<platform::Result<size_t>> AsyncRead(std::span<uint8_t> out) override {
    if (closed_) co_return std::unexpected(platform::net::ErrClosed());
    platform::concurrency::ScopedLock lock(mu_);
    if (at_ == data_.size()) co_return std::unexpected(platform::net::ErrEOF());
    const size_t n = std::min({out.size(), data_.size() - at_, piece_});
    std::copy_n(data_.begin() + at_, n, out.begin());
    at_ += n;
    co_return n;
  }
  platform::concurrency::Task<platform::Result<size_t>> AsyncWrite(platform::ByteView data) override {
    if (closed_) co_return std::unexpected(platform::net::ErrClosed());
    co_return data.size();
  }
  platform::Result<void> Close() override {
    closed_ = true;
    return {};
  }
  bool IsClosed() const override { return closed_; }
  platform::Result<void> SetDeadline(p2p::core::transport::Deadline) override { return {}; }
  platform::Result<void> SetReadDeadline(p2p::core::transport::Deadline t) override {
    readAt_ = t;
    return {};
  }
  p2p::core::transport::Deadline ReadDeadline() const override { return readAt_; }
  platform::Result<void> SetWriteDeadline(p2p::core::transport::Deadline) override { return {}; }
  multiaddr::Multiaddr LocalMultiaddr() const override { return multiaddr::StringCast("/ip4/127.0.0.1/tcp/1"); }
  multiaddr::Multiaddr RemoteMultiaddr() const override { return multiaddr::StringCast("/ip4/127.0.0.1/tcp/2"); }

 private:
  platform::concurrency::Mutex mu_;
  const platform::Bytes data_;
  size_t at_ = 0;
  const size_t piece_;
  std::atomic<bool> closed_{false};
  p2p::core::transport::Deadline readAt_{};
};

}  // namespace fuzz

// A raw connection over fixed bytes, for fuzz targets of the readers that work over the peer
// layer's raw connections (core/transport/raw_conn.h): the peer's bytes are handed out in
// pieces of at most `piece` bytes, then EOF; what is written is dropped.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>

#include "p2p/core/network/network.h"
#include "p2p/core/transport/raw_conn.h"

namespace fuzz {

class MemRawConn final : public p2p::core::transport::RawConn {
 public:
  MemRawConn(platform::ByteView data, size_t piece) : data_(data), piece_(std::max<size_t>(piece, 1)) {}

  platform::concurrency::Task<platform::Result<size_t>> AsyncRead(std::span<uint8_t> out) override {
    if (closed_) co_return platform::Err("use of closed network connection");
    if (at_ == data_.size()) co_return platform::Err(p2p::core::network::ErrEOF());
    const size_t n = std::min({out.size(), data_.size() - at_, piece_});
    std::copy_n(data_.begin() + at_, n, out.begin());
    at_ += n;
    co_return n;
  }
  platform::concurrency::Task<platform::Result<size_t>> AsyncWrite(platform::ByteView data) override {
    if (closed_) co_return platform::Err("use of closed network connection");
    co_return data.size();
  }
  platform::Result<void> Close() override {
    closed_ = true;
    return {};
  }
  bool IsClosed() const override { return closed_; }
  platform::Result<void> SetDeadline(p2p::core::transport::Deadline) override { return {}; }
  platform::Result<void> SetReadDeadline(p2p::core::transport::Deadline) override { return {}; }
  p2p::core::transport::Deadline ReadDeadline() const override { return {}; }
  platform::Result<void> SetWriteDeadline(p2p::core::transport::Deadline) override { return {}; }
  multiaddr::Multiaddr LocalMultiaddr() const override { return {}; }
  multiaddr::Multiaddr RemoteMultiaddr() const override { return {}; }

 private:
  platform::ByteView data_;
  size_t at_ = 0;
  size_t piece_;
  bool closed_ = false;
};

}  // namespace fuzz

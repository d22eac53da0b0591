// A stream over fixed bytes, for the tests and the fuzz target of the frame reader: the peer's
// bytes come in pieces of at most `piece` bytes, then the end of data; what is written is kept.
// Reads are counted so a test can tell that a reader stopped in time.
#pragma once

#include <algorithm>

#include "p2p/core/network/network.h"

namespace p2p::through::testing {

class NullConn final : public core::network::Conn {
 public:
  platform::Result<void> Close() override { return {}; }
  core::peer::ID LocalPeer() const override { return {}; }
  core::peer::ID RemotePeer() const override { return {}; }
  multiaddr::Multiaddr LocalMultiaddr() const override { return {}; }
  multiaddr::Multiaddr RemoteMultiaddr() const override { return {}; }
  platform::concurrency::Task<platform::Result<core::network::StreamPtr>> AsyncNewStream() override {
    co_return platform::Err("no streams");
  }
  platform::Result<core::network::StreamPtr> NewStream() override { return platform::Err("no streams"); }
  std::vector<core::network::StreamPtr> GetStreams() override { return {}; }
};

class MemStream final : public core::network::NetStream {
 public:
  explicit MemStream(platform::ByteView in, size_t piece = 1 << 20) : in_(in.begin(), in.end()), piece_(piece) {}

  platform::Result<size_t> Read(std::span<uint8_t> out) override {
    ++reads;
    if (at_ == in_.size()) return std::unexpected(core::network::ErrEOF());
    const size_t n = std::min({out.size(), in_.size() - at_, piece_});
    std::copy_n(in_.begin() + long(at_), n, out.begin());
    at_ += n;
    return n;
  }
  platform::Result<size_t> Write(platform::ByteView data) override {
    ++writes;
    if (failWrites) return platform::Err("write failed");
    written.insert(written.end(), data.begin(), data.end());
    return data.size();
  }
  platform::Result<void> Close() override {
    closed = true;
    return {};
  }
  platform::Result<void> Reset() override {
    reset = true;
    return {};
  }
  platform::Result<void> SetDeadline(core::network::Deadline) override { return {}; }
  platform::concurrency::Task<platform::Result<size_t>> AsyncRead(std::span<uint8_t> out) override {
    co_return Read(out);
  }
  platform::concurrency::Task<platform::Result<size_t>> AsyncWrite(platform::ByteView data) override {
    co_return Write(data);
  }
  platform::Result<void> SetReadDeadline(core::network::Deadline) override { return {}; }
  platform::Result<void> SetWriteDeadline(core::network::Deadline) override { return {}; }
  std::string Protocol() const override { return protocol_; }
  void SetProtocol(const std::string& id) override { protocol_ = id; }
  core::network::Stat Stat() const override { return {}; }
  core::network::Conn& Conn() const override { return conn_; }

  size_t consumed() const { return at_; }

  int reads = 0;
  int writes = 0;
  bool failWrites = false;
  bool closed = false;
  bool reset = false;
  platform::Bytes written;

 private:
  platform::Bytes in_;
  size_t at_ = 0;
  size_t piece_;
  std::string protocol_;
  mutable NullConn conn_;
};

}  // namespace p2p::through::testing

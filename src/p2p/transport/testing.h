// Test helpers for the transports: a peer with its key, a TCP transport over an upgrader with
// secio and yamux (or the stacks a test asks for), and stream checks. Blocking; call from
// threads outside the network pool.
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "p2p/core/crypto/key.h"
#include "p2p/core/network/network.h"
#include "p2p/muxer/msmux/msmux.h"
#include "p2p/muxer/yamux/yamux.h"
#include "p2p/security/csms/csms.h"
#include "p2p/security/secio/secio.h"
#include "p2p/transport/tcp/conn.h"
#include "p2p/transport/tcp/tcp.h"
#include "p2p/transport/upgrader/upgrader.h"

namespace p2p::transport::testing {

struct TestPeer {
  core::crypto::PrivKeyPtr key;
  core::peer::ID id;
  std::shared_ptr<upgrader::Upgrader> up;
  std::shared_ptr<tcp::TcpTransport> tpt;
};

// A connected pair of raw TCP connections on 127.0.0.1 (port chosen at run time): dialer first.
// `opts` sets the sockets' per-operation time-outs.
inline std::pair<core::transport::RawConnPtr, core::transport::RawConnPtr> RawPair(
    platform::net::ConnOptions opts = {}) {
  namespace net = platform::net;
  auto l = *net::TcpListener::Listen(net::TcpEndpoint(boost::asio::ip::address_v4::loopback(), 0));
  auto dialed = platform::concurrency::BlockOn(net::TcpConn::Connect({}, l->LocalEndpoint(), opts));
  auto accepted = platform::concurrency::BlockOn(l->Accept({}, opts));
  l->Close();
  return {tcp::NewRawConn(*dialed), tcp::NewRawConn(*accepted)};
}

// A peer with a fresh Ed25519 key whose upgrader offers `security` (protocol IDs;
// "/secio/1.0.0" is secio) and `muxers` ("/yamux/1.0.0" is yamux). Other names are offered
// with no transport behind them, for negotiations that must fail before choosing them.
inline TestPeer NewPeer(std::vector<std::string> security = {"/secio/1.0.0"},
                        std::vector<std::string> muxers = {"/yamux/1.0.0"}) {
  TestPeer p;
  p.key = core::crypto::GenerateKeyPair(int(core::crypto::KeyType_Ed25519), 0)->first;
  p.id = *core::peer::IDFromPrivateKey(*p.key);
  auto sec = std::make_shared<security::csms::SSMuxer>();
  for (const auto& s : security) {
    core::sec::SecureTransportPtr t;
    if (s == security::secio::ID) t = std::make_shared<security::secio::Transport>(p.key);
    sec->AddTransport(s, t);
  }
  auto mux = std::make_shared<muxer::msmux::Transport>();
  for (const auto& m : muxers) {
    core::mux::MultiplexerPtr t;
    if (m == "/yamux/1.0.0") t = std::make_shared<muxer::yamux::Transport>();
    mux->AddTransport(m, t);
  }
  p.up = std::make_shared<upgrader::Upgrader>();
  p.up->Secure = sec;
  p.up->Muxer = mux;
  p.tpt = std::make_shared<tcp::TcpTransport>(p.up);
  return p;
}

// Both ends of one secio channel.
struct SecioPair {
  core::sec::SecureConnPtr dialer, listener;
};

// Runs secio's handshake over `ra` (dialing, key `a`) and `rb` (listening, key `b`), the
// listener's side on a thread of its own, since each side blocks until the other answers.
inline platform::Result<SecioPair> SecioHandshake(core::crypto::PrivKeyPtr a, core::crypto::PrivKeyPtr b,
                                                  core::transport::RawConnPtr ra,
                                                  core::transport::RawConnPtr rb) {
  security::secio::Transport ta(a), tb(b);
  const auto idB = *core::peer::IDFromPrivateKey(*b);
  platform::Result<core::sec::SecureConnPtr> in = std::unexpected(platform::Error("unset"));
  std::thread t([&] { in = tb.SecureInbound({}, rb); });
  auto out = ta.SecureOutbound({}, ra, idB);
  t.join();
  if (!out) return std::unexpected(out.error());
  if (!in) return std::unexpected(in.error());
  return SecioPair{*out, *in};
}

inline platform::Bytes Pattern(size_t n, uint8_t seed) {
  platform::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 31 + (i >> 9));
  return b;
}

// Reads until the end of the stream.
inline platform::Result<platform::Bytes> ReadAll(core::transport::MuxedStream& s) {
  platform::Bytes out;
  uint8_t buf[16384];
  for (;;) {
    auto n = s.Read(buf);
    if (!n) {
      if (n.error().Is(core::network::ErrEOF())) return out;
      return std::unexpected(n.error());
    }
    out.insert(out.end(), buf, buf + *n);
  }
}

// Reads exactly `n` bytes from a connection (a failure: fewer, and the error in `err`).
inline platform::Bytes ReadExactly(core::transport::RawConn& c, size_t n, std::string* err = nullptr) {
  platform::Bytes out(n);
  for (size_t got = 0; got < n;) {
    auto r = c.Read(std::span<uint8_t>(out.data() + got, n - got));
    if (!r) {
      if (err) *err = r.error().Text();
      out.resize(got);
      return out;
    }
    got += *r;
  }
  return out;
}

// A raw connection that passes every call on to `c_`: the base of the tests' connection
// decorators, which override only the calls they watch or change. It reports no executor of
// its own, so sessions above it run their loops on strands of the network pool.
class ForwardingConn : public core::transport::RawConn {
 public:
  using Deadline = core::transport::Deadline;
  explicit ForwardingConn(core::transport::RawConnPtr c) : c_(std::move(c)) {}
  platform::concurrency::Task<platform::Result<size_t>> AsyncRead(std::span<uint8_t> out) override {
    return c_->AsyncRead(out);
  }
  platform::concurrency::Task<platform::Result<size_t>> AsyncWrite(platform::ByteView data) override {
    return c_->AsyncWrite(data);
  }
  platform::Result<void> Close() override { return c_->Close(); }
  bool IsClosed() const override { return c_->IsClosed(); }
  platform::Result<void> SetDeadline(Deadline t) override { return c_->SetDeadline(t); }
  platform::Result<void> SetReadDeadline(Deadline t) override { return c_->SetReadDeadline(t); }
  Deadline ReadDeadline() const override { return c_->ReadDeadline(); }
  platform::Result<void> SetWriteDeadline(Deadline t) override { return c_->SetWriteDeadline(t); }
  multiaddr::Multiaddr LocalMultiaddr() const override { return c_->LocalMultiaddr(); }
  multiaddr::Multiaddr RemoteMultiaddr() const override { return c_->RemoteMultiaddr(); }

 protected:
  core::transport::RawConnPtr c_;
};

// A connection whose reads hand out at most the next of `slices` bytes in turn (cycling; 0
// means no limit), so that a decoder above sees its frames split at every offset. While
// `holdWrites` is set, writes are kept and Flush sends all of them in one write, so that the
// peer gets many frames in one read. When `gather` is set on the reading side, its next read
// first takes that many bytes from the connection and then hands them out as asked, so that a
// reader above finds a whole burst already arrived, however the two threads are scheduled.
// Blocking calls from threads outside the network pool.
class Sliced final : public ForwardingConn {
 public:
  Sliced(core::transport::RawConnPtr c, std::vector<size_t> slices)
      : ForwardingConn(std::move(c)), slices_(std::move(slices)) {}

  platform::concurrency::Task<platform::Result<size_t>> AsyncRead(std::span<uint8_t> out) override {
    const size_t limit = slices_.empty() ? 0 : slices_[next_++ % slices_.size()];
    if (limit > 0 && out.size() > limit) out = out.first(limit);
    if (const size_t want = gather.exchange(0); want > 0) {
      gathered_.resize(want);
      size_t have = 0;
      while (have < want) {
        auto n = co_await c_->AsyncRead(std::span<uint8_t>(gathered_.data() + have, want - have));
        if (!n) break;  // handed out what came; the failure shows on the read after it
        have += *n;
      }
      gathered_.resize(have);
      gatheredAt_ = 0;
    }
    if (gatheredAt_ < gathered_.size()) {
      const size_t n = std::min(out.size(), gathered_.size() - gatheredAt_);
      std::copy_n(gathered_.data() + gatheredAt_, n, out.data());
      gatheredAt_ += n;
      co_return n;
    }
    co_return co_await c_->AsyncRead(out);
  }
  platform::concurrency::Task<platform::Result<size_t>> AsyncWrite(platform::ByteView data) override {
    if (holdWrites) {
      std::lock_guard lock(mu_);
      held_.insert(held_.end(), data.begin(), data.end());
      co_return data.size();
    }
    co_return co_await c_->AsyncWrite(data);
  }
  // What the held writes will send; a test may change it before Flush, while no write runs.
  platform::Bytes& Held() { return held_; }
  platform::Result<size_t> Flush() {
    platform::Bytes out;
    {
      std::lock_guard lock(mu_);
      out.swap(held_);
    }
    return c_->Write(out);
  }
  std::atomic<bool> holdWrites{false};
  std::atomic<size_t> gather{0};

 private:
  const std::vector<size_t> slices_;
  size_t next_ = 0;  // touched only by the one reader, as are the two below
  platform::Bytes gathered_;
  size_t gatheredAt_ = 0;
  std::mutex mu_;
  platform::Bytes held_;
};

}  // namespace p2p::transport::testing

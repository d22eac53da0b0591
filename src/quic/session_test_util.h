// Two QUIC endpoints on real UDP sockets on 127.0.0.1 (ports chosen at run time) for the
// session, server and client tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "p2p/core/crypto/key.h"
#include "p2p/core/peer/peer.h"
#include "platform/net/udp.h"
#include "quic/client.h"
#include "quic/server.h"
#include "quic/stream_test_util.h"

namespace quic::testing {

inline p2p::core::crypto::PrivKeyPtr newHostKey() {
  auto kp = p2p::core::crypto::GenerateKeyPair(1, 0);
  EXPECT_TRUE(kp.has_value());
  return kp->first;
}

inline std::shared_ptr<platform::net::UdpSocket> bindLoopback() {
  auto s = platform::net::UdpSocket::Bind(
      platform::net::UdpEndpoint(boost::asio::ip::address_v4::loopback(), 0));
  EXPECT_TRUE(s.has_value());
  return *s;
}

// Closes a socket and waits until the read loop of the map serving it has ended, so that no
// read is still in flight on a pool thread when the test (or the process) ends.
inline void closeAndWait(packetConn& c) { (void)getMultiplexer().CloseConn(c); }

inline handshake::TLSConfig tlsFor(const p2p::core::crypto::PrivKeyPtr& key,
                                   const p2p::core::crypto::PrivKeyPtr& expected = nullptr) {
  handshake::TLSConfig c;
  c.identity = *libp2ptls::NewIdentity(key);
  if (expected) c.expectedPeer = *p2p::core::peer::IDFromPrivateKey(*expected);
  return c;
}

// Keeps `q` busy with one task that ends only when the queue's context does, so that what is
// queued after it waits unstarted until the queue ends; returns once that task is running.
inline void holdUntilEnded(platform::concurrency::SerialQueue& q) {
  auto running = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(q.TryPost([ctx = q.Context(), running] {
    running->store(true);
    while (!ctx.Err()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }));
  ASSERT_TRUE(eventually([&] { return running->load(); }));
}

// A socket that tells when a read loop first waits on it: the loop takes its buffer from the
// pool before it reads, so from then on the pool's count of free buffers moves only with what
// a test hands in.
class readWatchingConn final : public packetConn {
 public:
  explicit readWatchingConn(std::shared_ptr<packetConn> inner) : inner_(std::move(inner)) {}
  Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<uint8_t> b) override {
    reading_.store(true);
    auto op = inner_->ReadFrom(b);
    co_return co_await std::move(op);
  }
  Task<Result<void>> WriteTo(ByteView b, Addr to) override {
    auto op = inner_->WriteTo(b, std::move(to));
    co_return co_await std::move(op);
  }
  Result<void> Close() override { return inner_->Close(); }
  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  platform::concurrency::AnyExecutor Executor() const override { return inner_->Executor(); }
  bool reading() const { return reading_.load(); }

 private:
  std::shared_ptr<packetConn> inner_;
  std::atomic<bool> reading_{false};
};

// A listening server and what a client needs to reach it.
struct Endpoints {
  p2p::core::crypto::PrivKeyPtr serverKey = newHostKey();
  p2p::core::crypto::PrivKeyPtr clientKey = newHostKey();
  std::shared_ptr<platform::net::UdpSocket> serverSock = bindLoopback();
  std::shared_ptr<packetConn> serverConn = newUDPPacketConn(serverSock);
  std::shared_ptr<platform::net::UdpSocket> clientSock = bindLoopback();
  std::shared_ptr<packetConn> clientConn = newUDPPacketConn(clientSock);
  std::shared_ptr<baseServer> server;

  // `serverTLS` may change the server's TLS settings before it listens.
  explicit Endpoints(Config conf = {}, const std::function<void(handshake::TLSConfig&)>& serverTLS = {}) {
    if (!conf.AcceptToken) conf.AcceptToken = [](const Addr&, const std::optional<Token>&) { return true; };
    serverConf = conf;
    auto tls = tlsFor(serverKey);
    if (serverTLS) serverTLS(tls);
    auto s = Listen(serverConn, &tls, &serverConf);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Text());
    if (s) server = *s;
  }
  ~Endpoints() {
    if (server) {
      (void)server->Close();
      // The server's sessions in their handshake or its accept queue end with it; their
      // waits are over once it counts none.
      EXPECT_TRUE(eventually([&] { return server->handshaking() == 0 && server->sessionQueueLen() == 0; }));
    }
    closeAndWait(*serverConn);
    closeAndWait(*clientConn);
  }
  Addr serverAddr() const { return addrFromEndpoint(serverSock->LocalEndpoint()); }

  Result<std::shared_ptr<Session>> dial(const Config* conf = nullptr,
                                        std::chrono::seconds timeout = std::chrono::seconds(20),
                                        p2p::core::crypto::PrivKeyPtr expected = nullptr) {
    auto [ctx, cancel] = platform::concurrency::WithTimeout(platform::concurrency::Background(), timeout);
    auto tls = tlsFor(clientKey, expected ? expected : serverKey);
    auto r = DialContext(ctx, clientConn, serverAddr(), "localhost", &tls, conf);
    cancel();
    return r;
  }
  // Dials the server and accepts the session there: the client's side and the server's.
  std::pair<Result<std::shared_ptr<Session>>, std::shared_ptr<Session>> connect(
      const Config* conf = nullptr, std::chrono::seconds timeout = std::chrono::seconds(20)) {
    std::shared_ptr<Session> accepted;
    std::thread acceptor([&] {
      auto s = server->Accept(platform::concurrency::Background());
      EXPECT_TRUE(s.has_value()) << s.error().Text();
      if (s) accepted = *s;
    });
    auto dialed = dial(conf, timeout);
    acceptor.join();
    return {std::move(dialed), std::move(accepted)};
  }
  // With the client's TLS settings as given.
  Result<std::shared_ptr<Session>> dialWith(const handshake::TLSConfig& tls,
                                            std::chrono::seconds timeout = std::chrono::seconds(20)) {
    auto [ctx, cancel] = platform::concurrency::WithTimeout(platform::concurrency::Background(), timeout);
    auto r = DialContext(ctx, clientConn, serverAddr(), "localhost", &tls, nullptr);
    cancel();
    return r;
  }

  Config serverConf;
};

}  // namespace quic::testing

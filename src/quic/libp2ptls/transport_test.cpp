// The TLS security transport over loopback TCP: both identities proven, data both ways at
// once, the dialer's expected peer enforced, and garbage instead of a handshake.
#include "quic/libp2ptls/transport.h"

#include <gtest/gtest.h>

#include "p2p/core/network/network.h"
#include "p2p/core/transport/testing.h"
#include "p2p/transport/testing.h"
#include "platform/concurrency/executor.h"

namespace quic::libp2ptls {
namespace {

namespace cc = platform::concurrency;
namespace sec = p2p::core::sec;
using p2p::core::transport::RawConnPtr;

struct Host {
  explicit Host(int type = 1) {
    auto [priv, pub] = *p2p::core::crypto::GenerateKeyPair(type, 2048);
    key = priv;
    id = *p2p::core::peer::IDFromPublicKey(*pub);
    tpt = *Transport::New(key);
  }
  p2p::core::crypto::PrivKeyPtr key;
  p2p::core::peer::ID id;
  std::shared_ptr<Transport> tpt;
};

using HandshakeResult = Result<sec::SecureConnPtr>;

// Runs the listener's and the dialer's handshakes at once.
std::pair<HandshakeResult, HandshakeResult> Handshake(Host& server, Host& client, const p2p::core::peer::ID& expect,
                                                      RawConnPtr s, RawConnPtr c) {
  auto results = cc::Chan<std::pair<int, HandshakeResult>>::Make(2);
  auto ex = cc::ExecutorPool::Network().Executor();
  cc::Spawn(ex, [](std::shared_ptr<Transport> t, RawConnPtr raw, decltype(results) out) -> cc::Task<void> {
    auto r = co_await t->AsyncSecureInbound(cc::Context(), raw);
    out.TrySend({0, std::move(r)});
  }(server.tpt, s, results));
  cc::Spawn(ex, [](std::shared_ptr<Transport> t, RawConnPtr raw, p2p::core::peer::ID p,
                   decltype(results) out) -> cc::Task<void> {
    auto r = co_await t->AsyncSecureOutbound(cc::Context(), raw, p);
    out.TrySend({1, std::move(r)});
  }(client.tpt, c, expect, results));
  std::optional<HandshakeResult> rs, rc;
  for (int i = 0; i < 2; ++i) {
    auto [who, r] = results.Recv().value;
    (who == 0 ? rs : rc).emplace(std::move(r));
  }
  return {std::move(*rs), std::move(*rc)};
}

platform::Bytes ReadN(p2p::core::transport::RawConn& c, size_t n) {
  auto r = p2p::core::transport::testing::ReadExactly(c, n);
  EXPECT_TRUE(r) << r.error().Text();
  return r ? *r : platform::Bytes{};
}

TEST(TlsTransport, BothSidesProveTheirKeysAndCarryDataBothWaysAtOnce) {
  Host server(1), client(0);  // Ed25519 and RSA host keys
  auto [s, c] = p2p::transport::testing::RawPair();
  auto [rs, rc] = Handshake(server, client, server.id, s, c);
  ASSERT_TRUE(rs) << rs.error().Text();
  ASSERT_TRUE(rc) << rc.error().Text();
  EXPECT_EQ((*rs)->RemotePeer(), client.id);
  EXPECT_EQ((*rs)->LocalPeer(), server.id);
  EXPECT_EQ((*rc)->RemotePeer(), server.id);
  EXPECT_TRUE((*rc)->RemotePublicKey()->Equals(*server.key->GetPublic()));

  // Each side writes 2 MiB while the other does the same: neither may wait for the other.
  platform::Bytes big(2 << 20);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 31 + (i >> 12));
  auto sc = *rs, cl = *rc;
  auto done = cc::Chan<bool>::Make(2);
  for (auto conn : {sc, cl}) {
    cc::Spawn(cc::ExecutorPool::Network().Executor(),
              [](sec::SecureConnPtr c, const platform::Bytes& data, cc::Chan<bool> out) -> cc::Task<void> {
                auto w = co_await c->AsyncWrite(data);
                out.TrySend(bool(w));
              }(conn, big, done));
  }
  EXPECT_EQ(ReadN(*sc, big.size()), big);
  EXPECT_EQ(ReadN(*cl, big.size()), big);
  EXPECT_TRUE(done.Recv().value);
  EXPECT_TRUE(done.Recv().value);
  // Closing one end is the end of data at the other.
  ASSERT_TRUE(cl->Close());
  uint8_t b;
  auto end = sc->Read(std::span(&b, 1));
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(p2p::core::network::ErrEOF())) << end.error().Text();
}

TEST(TlsTransport, DialerRefusesAnotherPeerThanItExpects) {
  Host server, client, other;
  auto [s, c] = p2p::transport::testing::RawPair();
  auto [rs, rc] = Handshake(server, client, other.id, s, c);
  ASSERT_FALSE(rc);
  EXPECT_TRUE(rc.error().Is(sec::ErrPeerIDMismatch())) << rc.error().Text();
  EXPECT_NE(rc.error().Text().find(other.id.String()), std::string::npos);
  // The listener learns it from the dialer's alert (or the closed connection).
  ASSERT_FALSE(rs);
  EXPECT_TRUE(rs.error().Text().starts_with("tls: ")) << rs.error().Text();
}

TEST(TlsTransport, GarbageInsteadOfAHandshakeFailsClearly) {
  Host server;
  auto [s, c] = p2p::transport::testing::RawPair();
  ASSERT_TRUE(c->Write(platform::AsBytes(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n"))));
  auto r = cc::BlockOn(server.tpt->AsyncSecureInbound(cc::Context(), s));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("tls: handshake failed: ")) << r.error().Text();
  // The raw connection is closed: the other end reads its end.
  uint8_t buf[256];
  platform::Result<size_t> n;
  do {
    n = c->Read(buf);
  } while (n);
  // A peer that closes at once is a failure too, not a hang.
  auto [s2, c2] = p2p::transport::testing::RawPair();
  ASSERT_TRUE(c2->Close());
  auto r2 = cc::BlockOn(server.tpt->AsyncSecureInbound(cc::Context(), s2));
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().Text().starts_with("tls: handshake")) << r2.error().Text();
}

TEST(TlsTransport, HandshakeEndsWithItsContext) {
  Host server;
  auto [s, c] = p2p::transport::testing::RawPair();  // c never speaks
  auto [ctx, cancel] = cc::WithCancel(cc::Background());
  auto result = cc::Chan<bool>::Make(1);
  cc::Spawn(cc::ExecutorPool::Network().Executor(),
            [](std::shared_ptr<Transport> t, RawConnPtr raw, cc::Context ctx, cc::Chan<bool> out) -> cc::Task<void> {
              auto r = co_await t->AsyncSecureInbound(ctx, raw);
              out.TrySend(bool(r));
            }(server.tpt, s, ctx, result));
  cancel();
  EXPECT_FALSE(result.Recv().value);
}

}  // namespace
}  // namespace quic::libp2ptls

// Whole connection stacks with the TLS transport, in one process on loopback: TCP + TLS +
// mplex through the TCP transport, and a websocket dial + TLS + mplex, each carrying streams
// opened by both sides at once with the data checked.
#include <gtest/gtest.h>

#include <thread>

#include "p2p/muxer/mplex/mplex.h"
#include "p2p/muxer/msmux/msmux.h"
#include "p2p/security/csms/csms.h"
#include "p2p/transport/tcp/tcp.h"
#include "p2p/transport/testing.h"
#include "p2p/transport/upgrader/upgrader.h"
#include "p2p/transport/websocket/testing.h"
#include "p2p/transport/websocket/websocket.h"
#include "quic/libp2ptls/transport.h"

namespace quic::libp2ptls {
namespace {

namespace cc = platform::concurrency;
using p2p::core::transport::CapableConn;
using p2p::transport::testing::Pattern;
using p2p::transport::testing::ReadAll;

struct Peer {
  Peer() {
    key = p2p::core::crypto::GenerateKeyPair(int(p2p::core::crypto::KeyType_Ed25519), 0)->first;
    id = *p2p::core::peer::IDFromPrivateKey(*key);
    auto sec = std::make_shared<p2p::security::csms::SSMuxer>();
    sec->AddTransport(std::string(ID), *Transport::New(key));
    auto mux = std::make_shared<p2p::muxer::msmux::Transport>();
    mux->AddTransport(std::string(p2p::muxer::mplex::ID), std::make_shared<p2p::muxer::mplex::Transport>());
    up = std::make_shared<p2p::transport::upgrader::Upgrader>();
    up->Secure = sec;
    up->Muxer = mux;
    tcp = std::make_shared<p2p::transport::tcp::TcpTransport>(up);
    ws = std::make_shared<p2p::transport::websocket::WebsocketTransport>(up);
  }
  p2p::core::crypto::PrivKeyPtr key;
  p2p::core::peer::ID id;
  std::shared_ptr<p2p::transport::upgrader::Upgrader> up;
  std::shared_ptr<p2p::transport::tcp::TcpTransport> tcp;
  std::shared_ptr<p2p::transport::websocket::WebsocketTransport> ws;
};

// Both sides open a stream at the same moment and send `n` bytes each; each side echoes
// what it accepts, and each opener checks what comes back.
void StreamsBothWaysAtOnce(CapableConn& a, CapableConn& b, size_t n) {
  auto side = [n](CapableConn& mine, CapableConn& theirs, uint8_t seed) {
    std::thread echo([&] {
      auto s = theirs.AcceptStream();
      ASSERT_TRUE(s) << s.error().Text();
      auto data = ReadAll(**s);
      ASSERT_TRUE(data) << data.error().Text();
      ASSERT_TRUE((*s)->Write(*data));
      ASSERT_TRUE((*s)->Close());
    });
    auto s = mine.OpenStream();
    ASSERT_TRUE(s) << s.error().Text();
    ASSERT_TRUE((*s)->Write(Pattern(n, seed)));
    ASSERT_TRUE((*s)->Close());
    auto back = ReadAll(**s);
    echo.join();
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, Pattern(n, seed));
  };
  std::thread other([&] { side(b, a, 7); });
  side(a, b, 3);
  other.join();
}

TEST(TlsStack, TcpTlsMplexCarriesStreamsBothWays) {
  Peer a, b;
  auto l = b.tcp->Listen(multiaddr::StringCast("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(l) << l.error().Text();
  std::shared_ptr<CapableConn> in;
  std::thread acceptor([&] {
    auto c = (*l)->Accept();
    ASSERT_TRUE(c) << c.error().Text();
    in = *c;
  });
  auto out = a.tcp->Dial({}, (*l)->Multiaddr(), b.id);
  acceptor.join();
  ASSERT_TRUE(out) << out.error().Text();
  ASSERT_TRUE(in);
  EXPECT_EQ((*out)->RemotePeer(), b.id);
  EXPECT_EQ(in->RemotePeer(), a.id);
  StreamsBothWaysAtOnce(**out, *in, 1500 * 1024);  // past one mplex message
  ASSERT_TRUE((*out)->Close());
  (void)(*l)->Close();
}

TEST(TlsStack, WebsocketDialTlsMplexCarriesStreamsBothWays) {
  Peer a, b;
  // b's side: a raw TCP listener that answers the websocket handshake and upgrades inbound.
  namespace net = platform::net;
  auto l = *net::TcpListener::Listen(net::TcpEndpoint(boost::asio::ip::address_v4::loopback(), 0));
  const auto addr = multiaddr::StringCast("/ip4/127.0.0.1/tcp/" + std::to_string(l->LocalEndpoint().port()) + "/ws");
  std::shared_ptr<CapableConn> in;
  std::thread acceptor([&] {
    auto raw = cc::BlockOn(l->Accept());
    ASSERT_TRUE(raw) << raw.error().Text();
    auto ws = p2p::transport::websocket::AcceptHandshake(p2p::transport::tcp::NewRawConn(*raw));
    ASSERT_TRUE(ws) << ws.error().Text();
    auto c = cc::BlockOn(b.up->UpgradeInbound(cc::Context(), *b.ws, *ws));
    ASSERT_TRUE(c) << c.error().Text();
    in = *c;
  });
  ASSERT_TRUE(a.ws->CanDial(addr));
  auto out = a.ws->Dial({}, addr, b.id);
  acceptor.join();
  l->Close();
  ASSERT_TRUE(out) << out.error().Text();
  ASSERT_TRUE(in);
  EXPECT_EQ((*out)->RemotePeer(), b.id);
  EXPECT_EQ(in->RemotePeer(), a.id);
  EXPECT_EQ((*out)->RemoteMultiaddr(), addr);
  StreamsBothWaysAtOnce(**out, *in, 1500 * 1024);
  ASSERT_TRUE((*out)->Close());

  // A dial to a peer other than the one listening fails with the peer mismatch.
  Peer stranger;
  auto l2 = *net::TcpListener::Listen(net::TcpEndpoint(boost::asio::ip::address_v4::loopback(), 0));
  std::thread acceptor2([&] {
    auto raw = cc::BlockOn(l2->Accept());
    ASSERT_TRUE(raw);
    auto ws = p2p::transport::websocket::AcceptHandshake(p2p::transport::tcp::NewRawConn(*raw));
    ASSERT_TRUE(ws);
    auto c = cc::BlockOn(b.up->UpgradeInbound(cc::Context(), *b.ws, *ws));
    EXPECT_FALSE(c);
  });
  auto bad = a.ws->Dial({}, multiaddr::StringCast("/ip4/127.0.0.1/tcp/" + std::to_string(l2->LocalEndpoint().port()) + "/ws"),
                        stranger.id);
  acceptor2.join();
  l2->Close();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(p2p::core::sec::ErrPeerIDMismatch())) << bad.error().Text();
}

}  // namespace
}  // namespace quic::libp2ptls

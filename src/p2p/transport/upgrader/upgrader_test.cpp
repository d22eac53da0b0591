// The TCP transport and the upgrader end to end on loopback: TCP + secio + yamux over IPv4
// and IPv6 with streams both ways, and each way an upgrade fails (wrong expected peer, no
// common security or multiplexer, garbage instead of a handshake, a blocked address, a
// failing protector, a cancelled dial) failing with a clear error on both sides.
#include "p2p/transport/upgrader/upgrader.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <filesystem>
#include <thread>

#include "p2p/core/pnet/pnet.h"
#include "p2p/transport/testing.h"
#include "platform/concurrency/awaitable.h"
#include "platform/concurrency/chan.h"
#include "platform/concurrency/context.h"
#include "platform/concurrency/executor.h"

namespace p2p::transport::upgrader {
namespace {

using namespace std::chrono_literals;
using core::transport::CapableConn;
using testing::NewPeer;
using testing::Pattern;
using testing::RawPair;
using testing::ReadAll;
namespace conc = platform::concurrency;

// Opens a stream from `from`, sends `n` bytes and half-closes; the other side echoes them.
void EchoRoundTrip(CapableConn& from, CapableConn& to, size_t n, uint8_t seed) {
  std::thread echo([&] {
    auto s = to.AcceptStream();
    ASSERT_TRUE(s) << s.error().Text();
    auto data = ReadAll(**s);
    ASSERT_TRUE(data) << data.error().Text();
    ASSERT_TRUE((*s)->Write(*data));
    ASSERT_TRUE((*s)->Close());
  });
  auto s = from.OpenStream();
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_TRUE((*s)->Write(Pattern(n, seed)));
  ASSERT_TRUE((*s)->Close());
  auto back = ReadAll(**s);
  echo.join();
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, Pattern(n, seed));
}

TEST(Upgrader, TcpSecioYamuxBothWays) {
  for (const char* listen : {"/ip4/127.0.0.1/tcp/0", "/ip6/::1/tcp/0"}) {
    SCOPED_TRACE(listen);
    auto a = NewPeer();
    auto b = NewPeer();
    auto l = b.tpt->Listen(multiaddr::StringCast(listen));
    if (!l && std::string(listen).starts_with("/ip6")) GTEST_SKIP() << "no IPv6 loopback: " << l.error().Text();
    ASSERT_TRUE(l) << l.error().Text();
    const auto addr = (*l)->Multiaddr();
    EXPECT_NE(addr.String().find("/tcp/"), std::string::npos);
    EXPECT_TRUE(a.tpt->CanDial(addr));

    std::shared_ptr<CapableConn> in;
    std::thread acceptor([&] {
      auto c = (*l)->Accept();
      ASSERT_TRUE(c) << c.error().Text();
      in = *c;
    });
    auto out = a.tpt->Dial({}, addr, b.id);
    acceptor.join();
    ASSERT_TRUE(out) << out.error().Text();
    ASSERT_TRUE(in);
    EXPECT_EQ((*out)->RemotePeer(), b.id);
    EXPECT_EQ((*out)->LocalPeer(), a.id);
    EXPECT_EQ(in->RemotePeer(), a.id);
    EXPECT_TRUE(in->RemotePublicKey()->Equals(*a.key->GetPublic()));
    EXPECT_EQ((*out)->RemoteMultiaddr(), addr);
    EXPECT_EQ(&(*out)->Transport(), a.tpt.get());

    EchoRoundTrip(**out, *in, 700 * 1024, 1);
    EchoRoundTrip(*in, **out, 300 * 1024, 2);
    ASSERT_TRUE((*out)->Close());
    auto gone = in->AcceptStream();
    EXPECT_FALSE(gone);
    ASSERT_TRUE((*l)->Close());
    auto after = (*l)->Accept();
    EXPECT_FALSE(after);
  }
}

// Runs the dialer's and the listener's upgrade over a raw pair at once.
struct Outcome {
  platform::Result<std::shared_ptr<CapableConn>> dialer{std::unexpected(platform::Error("unset"))};
  platform::Result<std::shared_ptr<CapableConn>> listener{std::unexpected(platform::Error("unset"))};
};
Outcome UpgradeBoth(testing::TestPeer& a, testing::TestPeer& b, const core::peer::ID& expected) {
  auto [ra, rb] = RawPair();
  auto [ctx, cancel] = conc::WithTimeout(conc::Background(), 20s);
  Outcome o;
  std::thread t([&] { o.listener = conc::BlockOn(b.up->UpgradeInbound(ctx, *b.tpt, rb)); });
  o.dialer = conc::BlockOn(a.up->UpgradeOutbound(ctx, *a.tpt, ra, expected));
  t.join();
  cancel();
  return o;
}

TEST(Upgrader, FailuresAreClearOnBothSides) {
  auto stranger = NewPeer();
  struct Case {
    const char* name;
    testing::TestPeer a, b;
    bool wrongPeer;
    std::string dialerError;  // a part of the dialer's error text
  };
  std::vector<Case> cases;
  cases.push_back({"wrong expected peer", NewPeer(), NewPeer(), true, "peer id mismatch"});
  cases.push_back({"no common security", NewPeer({"/secio/1.0.0"}), NewPeer({"/tls/1.0.0"}), false,
                   "failed to negotiate security protocol: protocol not supported"});
  cases.push_back({"no common multiplexer", NewPeer({"/secio/1.0.0"}, {"/yamux/1.0.0"}),
                   NewPeer({"/secio/1.0.0"}, {"/mplex/6.7.0"}), false,
                   "failed to negotiate stream multiplexer: protocol not supported"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = UpgradeBoth(c.a, c.b, c.wrongPeer ? stranger.id : c.b.id);
    ASSERT_FALSE(o.dialer);
    EXPECT_NE(o.dialer.error().Text().find(c.dialerError), std::string::npos) << o.dialer.error().Text();
    if (c.wrongPeer) {
      EXPECT_TRUE(o.dialer.error().Is(core::sec::ErrPeerIDMismatch()));
    }
    // The listener sees the dialer give up during the step that failed.
    ASSERT_FALSE(o.listener);
    EXPECT_FALSE(o.listener.error().Text().empty());
    EXPECT_TRUE(o.listener.error().Text().starts_with("failed to negotiate")) << o.listener.error().Text();
  }
}

TEST(Upgrader, GarbageInsteadOfAHandshake) {
  auto peer = NewPeer();
  std::string garbage;
  while (garbage.size() < 400) garbage += "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  for (bool inbound : {true, false}) {
    SCOPED_TRACE(inbound ? "listener" : "dialer");
    auto [mine, theirs] = RawPair();
    std::thread junk([&, theirs = theirs] {
      (void)theirs->Write(platform::AsBytes(garbage));
      uint8_t buf[256];
      while (theirs->Read(buf)) {
      }
      (void)theirs->Close();
    });
    auto ctx = conc::WithTimeout(conc::Background(), 20s);
    auto r = inbound ? conc::BlockOn(peer.up->UpgradeInbound(ctx.first, *peer.tpt, mine))
                     : conc::BlockOn(peer.up->UpgradeOutbound(ctx.first, *peer.tpt, mine, peer.id));
    ctx.second();
    junk.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with("failed to negotiate security protocol")) << r.error().Text();
    EXPECT_FALSE(r.error().Is(conc::DeadlineExceeded())) << r.error().Text();
    EXPECT_TRUE(mine->IsClosed());
  }
}

TEST(Upgrader, AddressFilterOnDialAndAccept) {
  auto a = NewPeer();
  auto b = NewPeer();
  std::atomic<int> checked{0};
  a.up->Filters = [&](const multiaddr::Multiaddr& m) {
    ++checked;
    return m.String().starts_with("/ip4/127.");
  };
  auto l = b.tpt->Listen(multiaddr::StringCast("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(l);
  auto out = a.tpt->Dial({}, (*l)->Multiaddr(), b.id);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Text().starts_with("blocked connection from /ip4/127.0.0.1/tcp/")) << out.error().Text();
  EXPECT_EQ(checked, 1);

  // Inbound: the listener of a blocking peer drops the connection; the dialer's upgrade fails.
  auto la = a.tpt->Listen(multiaddr::StringCast("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(la);
  auto in = b.tpt->Dial({}, (*la)->Multiaddr(), a.id);
  ASSERT_FALSE(in);
  EXPECT_EQ(checked, 2);
}

// A protector that refuses, and one that lets the bytes through while counting connections.
class TestProtector final : public core::pnet::Protector {
 public:
  explicit TestProtector(bool refuse) : refuse_(refuse) {}
  platform::Result<core::transport::RawConnPtr> Protect(core::transport::RawConnPtr c) override {
    ++used;
    if (refuse_) return std::unexpected(core::pnet::NewError("bad key"));
    return c;
  }
  platform::Bytes Fingerprint() const override { return {}; }
  std::atomic<int> used{0};

 private:
  bool refuse_;
};

TEST(Upgrader, ProtectorComesFirst) {
  auto a = NewPeer();
  auto b = NewPeer();
  auto pass = std::make_shared<TestProtector>(false);
  a.up->Protector = pass;
  b.up->Protector = pass;
  auto ok = UpgradeBoth(a, b, b.id);
  ASSERT_TRUE(ok.dialer) << ok.dialer.error().Text();
  ASSERT_TRUE(ok.listener) << ok.listener.error().Text();
  EXPECT_EQ(pass->used, 2);

  auto refuse = std::make_shared<TestProtector>(true);
  a.up->Protector = refuse;
  auto [ra, rb] = RawPair();
  auto r = conc::BlockOn(a.up->UpgradeOutbound({}, *a.tpt, ra, b.id));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "failed to setup private network protector: privnet: bad key");
  EXPECT_TRUE(core::pnet::IsPNetError(r.error()));
  EXPECT_TRUE(ra->IsClosed());
}

TEST(Upgrader, CancelledDialAndSilentPeer) {
  auto a = NewPeer();
  // A listener that accepts the TCP connection and never speaks: the dial's context ends it.
  auto raw = *platform::net::TcpListener::Listen(
      platform::net::TcpEndpoint(boost::asio::ip::address_v4::loopback(), 0));
  auto addr = tcp::FromEndpoint(raw->LocalEndpoint());
  auto [ctx, cancel] = conc::WithTimeout(conc::Background(), 300ms);
  auto r = a.tpt->Dial(ctx, addr, NewPeer().id);
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(conc::DeadlineExceeded())) << r.error().Text();
  raw->Close();

  auto bad = a.tpt->Dial({}, multiaddr::StringCast("/ip4/127.0.0.1/udp/1"), a.id);
  ASSERT_FALSE(bad);
  EXPECT_FALSE(a.tpt->CanDial(multiaddr::StringCast("/ip4/127.0.0.1/udp/1")));
  auto nil = conc::BlockOn(a.up->UpgradeOutbound({}, *a.tpt, RawPair().first, core::peer::ID{}));
  ASSERT_FALSE(nil);
  EXPECT_TRUE(nil.error().Is(ErrNilPeer()));
}

// A peer that completes the security handshake and then says nothing holds the other side's
// upgrade only until the multiplexer negotiation's own time runs out (long before the
// caller's context), on either side; an upgrade that succeeds lifts that deadline, so its
// connection outlives it.
TEST(Upgrader, MultiplexerNegotiationIsBoundedAndItsDeadlineLiftedAfter) {
  // Long enough for a loaded machine to negotiate within it.
  constexpr auto kNegotiate = 1s;
  for (bool silentDialer : {true, false}) {
    SCOPED_TRACE(silentDialer ? "the dialer is silent after security" : "the listener is silent after security");
    auto a = NewPeer();
    auto b = NewPeer();
    (silentDialer ? b : a).up->Muxer->NegotiateTimeout = kNegotiate;
    auto [ra, rb] = RawPair();
    auto [ctx, cancel] = conc::WithTimeout(conc::Background(), 120s);
    platform::Result<std::shared_ptr<CapableConn>> upgraded = std::unexpected(platform::Error("unset"));
    core::sec::SecureConnPtr silent;
    platform::Result<core::sec::SecureConnPtr> secured = std::unexpected(platform::Error("unset"));
    // The other side runs as a task of the network pool; its outcome is read once it is done.
    auto otherDone = conc::Chan<conc::Empty>::Make(1);
    conc::Spawn(conc::ExecutorPool::Network().Executor(),
                [](testing::TestPeer* b, conc::Context ctx, core::transport::RawConnPtr rb, bool silentDialer,
                   platform::Result<std::shared_ptr<CapableConn>>* upgraded,
                   platform::Result<core::sec::SecureConnPtr>* secured,
                   conc::Chan<conc::Empty> done) -> conc::Task<void> {
                  if (silentDialer) {
                    auto op = b->up->UpgradeInbound(ctx, *b->tpt, rb);
                    *upgraded = co_await std::move(op);
                  } else {
                    auto op = b->up->Secure->AsyncSecureInbound(ctx, rb);
                    *secured = co_await std::move(op);
                  }
                  done.TrySend({});
                }(&b, ctx, rb, silentDialer, &upgraded, &secured, otherDone));
    if (silentDialer) {
      secured = conc::BlockOn(a.up->Secure->AsyncSecureOutbound(ctx, ra, b.id));
    } else {
      upgraded = conc::BlockOn(a.up->UpgradeOutbound(ctx, *a.tpt, ra, b.id));
    }
    otherDone.Recv();
    ASSERT_TRUE(secured) << secured.error().Text();
    silent = *secured;
    ASSERT_FALSE(upgraded);
    EXPECT_TRUE(upgraded.error().Text().starts_with("failed to negotiate stream multiplexer: "))
        << upgraded.error().Text();
    EXPECT_FALSE(ctx.Err()) << "the caller's context ended first";
    EXPECT_TRUE((silentDialer ? rb : ra)->IsClosed());
    cancel();
    (void)silent->Close();
  }

  auto a = NewPeer();
  auto b = NewPeer();
  a.up->Muxer->NegotiateTimeout = kNegotiate;
  b.up->Muxer->NegotiateTimeout = kNegotiate;
  auto ok = UpgradeBoth(a, b, b.id);
  ASSERT_TRUE(ok.dialer) << ok.dialer.error().Text();
  ASSERT_TRUE(ok.listener) << ok.listener.error().Text();
  std::this_thread::sleep_for(4 * kNegotiate);
  EXPECT_FALSE((*ok.dialer)->IsClosed());
  EXPECT_FALSE((*ok.listener)->IsClosed());
  EchoRoundTrip(**ok.dialer, **ok.listener, 100 * 1024, 3);
  EchoRoundTrip(**ok.listener, **ok.dialer, 100 * 1024, 4);
}

size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Hundreds of secured, multiplexed connections, each with a stream that has carried data,
// cost no thread of their own.
TEST(Upgrader, ManyConnectionsWithinThePools) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  constexpr int kConns = 300;
  if (lim.rlim_cur < 2 * kConns + 100) GTEST_SKIP() << "open-file limit " << lim.rlim_cur;
  auto a = NewPeer();
  auto b = NewPeer();
  auto l = *b.tpt->Listen(multiaddr::StringCast("/ip4/127.0.0.1/tcp/0"));
  std::vector<std::shared_ptr<CapableConn>> in, out;
  std::thread acceptor([&] {
    for (int i = 0; i < kConns; ++i) {
      auto c = l->Accept();
      ASSERT_TRUE(c) << c.error().Text();
      in.push_back(*c);
    }
  });
  size_t baseline = 0;
  std::shared_ptr<core::transport::MuxedStream> first;
  for (int i = 0; i < kConns; ++i) {
    auto c = a.tpt->Dial({}, l->Multiaddr(), b.id);
    ASSERT_TRUE(c) << c.error().Text();
    out.push_back(*c);
    if (i == 0) {
      // The shared pools have started by now.
      first = *out[0]->OpenStream();
      ASSERT_TRUE(first->Write(platform::AsBytes("x")));
      baseline = ThreadCount();
    }
  }
  acceptor.join();
  std::vector<std::shared_ptr<core::transport::MuxedStream>> streams;
  for (int i = 1; i < kConns; ++i) {
    auto s = out[size_t(i)]->OpenStream();
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->Write(platform::AsBytes("x")));
    streams.push_back(*s);
  }
  for (auto& c : in) {
    auto s = c->AcceptStream();
    ASSERT_TRUE(s);
    uint8_t b;
    ASSERT_EQ(*(*s)->Read(std::span<uint8_t>(&b, 1)), 1u);
  }
  EXPECT_LE(ThreadCount(), baseline + 2);
}

TEST(MuxerTable, OrderByPrefs) {
  using muxer::msmux::Entry;
  using muxer::msmux::OrderByPrefs;
  const std::vector<Entry> available = {{"/yamux/1.0.0", nullptr}, {"/mplex/6.7.0", nullptr}};
  const std::vector<std::string> def = {"/yamux/1.0.0", "/mplex/6.7.0"};
  struct Case {
    const char* prefs;
    std::vector<std::string> order, unknown;
  };
  const Case cases[] = {
      {"", {"/yamux/1.0.0", "/mplex/6.7.0"}, {}},
      {"/mplex/6.7.0 /yamux/1.0.0", {"/mplex/6.7.0", "/yamux/1.0.0"}, {}},
      {"  /mplex/6.7.0\t/foo /mplex/6.7.0 ", {"/mplex/6.7.0"}, {"/foo", "/mplex/6.7.0"}},
      {"   ", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefs);
    auto [order, unknown] = OrderByPrefs(available, c.prefs, def);
    std::vector<std::string> ids;
    for (const auto& e : order) ids.push_back(e.id);
    EXPECT_EQ(ids, c.order);
    EXPECT_EQ(unknown, c.unknown);
  }
  // Without mplex available the default order names it: it is reported.
  auto [order, unknown] = OrderByPrefs({available[0]}, "", def);
  EXPECT_EQ(order.size(), 1u);
  EXPECT_EQ(unknown, std::vector<std::string>{"/mplex/6.7.0"});
}

TEST(TcpAddr, Conversions) {
  struct Case {
    const char* addr;
    bool ok;
  };
  const Case cases[] = {{"/ip4/1.2.3.4/tcp/80", true},     {"/ip6/::1/tcp/4001", true},
                        {"/ip4/1.2.3.4/udp/80", false},    {"/ip4/1.2.3.4", false},
                        {"/ip4/1.2.3.4/tcp/80/ws", false}, {"/dns4/example.com/tcp/80", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto e = tcp::ToEndpoint(multiaddr::StringCast(c.addr));
    ASSERT_EQ(e.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(tcp::FromEndpoint(*e).String(), c.addr);
    }
  }
  // An IPv4 peer seen through a dual-stack socket is named as IPv4.
  auto mapped = platform::net::TcpEndpoint(boost::asio::ip::make_address("::ffff:10.0.0.1"), 5);
  EXPECT_EQ(tcp::FromEndpoint(mapped).String(), "/ip4/10.0.0.1/tcp/5");
}

}  // namespace
}  // namespace p2p::transport::upgrader

// The through transport: its address checks, its listener that yields nothing until the
// swarm's context ends, and a swarm dial of a through address between three real hosts.
#include "p2p/through/transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "p2p/core/crypto/key.h"
#include "p2p/host/basic/basic_host.h"
#include "p2p/swarm/testing.h"
#include "platform/concurrency/executor.h"
#include "platform/testing/log_capture.h"

namespace p2p::through {
namespace {

namespace cc = platform::concurrency;
namespace network = core::network;
using core::peer::ID;
using multiaddr::Multiaddr;
using multiaddr::StringCast;
using namespace std::chrono_literals;

ID NewID() {
  auto key = core::crypto::GenerateKeyPair(int(core::crypto::KeyType_Ed25519), 0)->first;
  return *core::peer::IDFromPrivateKey(*key);
}

bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 400; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

TEST(ThroughTransport, AddressesItDials) {
  const std::string id = NewID().String();
  const std::string quic = "/ip4/10.0.0.1/udp/4001/quic/p2p/" + id;
  EXPECT_TRUE(Matches(StringCast(quic + "/p2p-through")));
  EXPECT_FALSE(Matches(StringCast(quic)));
  EXPECT_TRUE(Matches(throughAddr()));

  struct Case {
    std::string addr;
    std::string error;  // empty: splits
    std::string serviceAddr;
    std::string target;
  };
  const Case cases[] = {
      {quic, quic + " is not a through address", "", ""},
      {"/p2p-through", "the service address of the target is invalid", "", ""},
      {"/p2p-through/ip4/1.2.3.4/tcp/1", "the service address of the target is invalid", "", ""},
      {"/ip4/10.0.0.1/tcp/4001/p2p-through",
       "error parsing multiaddr '/ip4/10.0.0.1/tcp/4001': invalid p2p multiaddr", "", ""},
      {quic + "/p2p-through", "", "/ip4/10.0.0.1/udp/4001/quic", ""},
      {"/p2p/" + id + "/p2p-through", "", "", ""},
      {quic + "/p2p-through/ip4/192.168.1.5/tcp/4001", "", "/ip4/10.0.0.1/udp/4001/quic", "/ip4/192.168.1.5/tcp/4001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto r = SplitThroughAddr(StringCast(c.addr));
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->service.ID.String(), id);
    if (c.serviceAddr.empty()) {
      EXPECT_TRUE(r->service.Addrs.empty());
    } else {
      ASSERT_EQ(r->service.Addrs.size(), 1u);
      EXPECT_EQ(r->service.Addrs[0].String(), c.serviceAddr);
    }
    if (c.target.empty()) {
      EXPECT_TRUE(r->target.empty());
    } else {
      ASSERT_EQ(r->target.size(), 1u);
      EXPECT_EQ(r->target[0].String(), c.target);
    }
  }
}

struct TestHost {
  TestHost() : n(swarm::testing::MakeNode(swarm::testing::Security::Plaintext)) {
    h = *host::basic::BasicHost::NewHost(cc::Background(), n.sw, {});
    Settings s;
    s.HopConnectTimeout = 5s;
    s.RequestTimeout = 5s;
    t = *AddThroughTransport(*n.sw, *h, nullptr, s, log.Logger());
  }
  ~TestHost() {
    t.reset();
    (void)h->Close();
  }
  ID id() const { return n.id; }
  std::vector<Multiaddr> tcpAddrs() const {
    std::vector<Multiaddr> out;
    for (auto& a : n.sw->ListenAddresses())
      if (!Matches(a)) out.push_back(a);
    return out;
  }

  swarm::testing::Node n;
  std::shared_ptr<host::basic::BasicHost> h;
  platform::testing::LogCapture log;
  std::shared_ptr<Through> t;
};

TEST(ThroughTransport, RegisteredWithTheSwarmAndListening) {
  TestHost a;
  auto tpt = a.n.sw->TransportForDialing(StringCast("/ip4/1.2.3.4/tcp/1/p2p/" + a.id().String() + "/p2p-through"));
  ASSERT_NE(tpt, nullptr);
  EXPECT_TRUE(tpt->Proxy());
  EXPECT_EQ(tpt->Protocols(), std::vector<int>{multiaddr::P_THROUGH});
  const auto listening = a.n.sw->ListenAddresses();
  EXPECT_NE(std::find(listening.begin(), listening.end(), throughAddr()), listening.end());
  auto bad = tpt->Listen(StringCast("/ip4/1.2.3.4/udp/1/quic"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "/ip4/1.2.3.4/udp/1/quic is not a through address");
}

TEST(ThroughTransport, ListenerAcceptsNothingUntilTheContextEnds) {
  swarm::testing::Node n = swarm::testing::MakeNode(swarm::testing::Security::Plaintext);
  auto h = *host::basic::BasicHost::NewHost(cc::Background(), n.sw, {});
  auto [ctx, cancel] = cc::WithCancel(cc::Background());
  auto t = Through::NewThrough(ctx, *h, nullptr);
  ThroughTransport tpt(t);
  auto l = tpt.Listen(throughAddr());
  ASSERT_TRUE(l);
  EXPECT_EQ((*l)->Addr(), "through[any-any]");
  EXPECT_EQ((*l)->Multiaddr().String(), "/p2p-through");
  std::atomic<bool> done{false};
  std::optional<platform::Error> err;
  struct Run {
    static cc::Task<void> Accept(std::shared_ptr<core::transport::Listener> l, std::atomic<bool>* done,
                                 std::optional<platform::Error>* err) {
      auto op = l->AsyncAccept();
      auto r = co_await std::move(op);
      if (!r) *err = r.error();
      done->store(true);
    }
  };
  cc::Spawn(cc::ExecutorPool::Network().Executor(), Run::Accept(*l, &done, &err));
  EXPECT_TRUE((*l)->Close());
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(done.load());
  cancel();
  ASSERT_TRUE(Eventually([&] { return done.load(); }));
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), cc::Canceled().Text());
  t.reset();
  (void)h->Close();
}

TEST(ThroughTransport, SourceDialsTheTargetsThroughAddress) {
  TestHost s, p, t;
  p.t->SetServiceStatus(true);
  t.n.ps->AddAddrs(p.id(), p.tcpAddrs(), core::peerstore::PermanentAddrTTL);
  core::peer::AddrInfo self{t.id(), t.tcpAddrs()};
  auto reg = cc::BlockOn(Register(cc::Background(), *t.h, p.id(), self));
  ASSERT_TRUE(reg && reg->ok);
  t.t->AddServicePeer(p.id());

  // The address the target advertises: its service peer's, then /p2p/<service>/p2p-through.
  const Multiaddr through = p.tcpAddrs().at(0).Encapsulate(StringCast("/p2p/" + p.id().String() + "/p2p-through"));
  auto [ctx, cancel] = cc::WithTimeout(cc::Background(), 30s);
  auto connected = cc::BlockOn(s.h->Connect(ctx, {t.id(), {through}}));
  cancel();
  // Whatever the dial returned, the target's own connection is the one the source keeps.
  (void)connected;
  EXPECT_TRUE(Eventually([&] { return s.n.sw->Connectedness(t.id()) == network::Connected; }));
  for (const auto& c : s.n.sw->ConnsToPeer(t.id())) EXPECT_FALSE(Matches(c->RemoteMultiaddr()));
  EXPECT_TRUE(s.log.Has("pass service " + p.id().String() + " dial peer " + t.id().String()));
}

}  // namespace
}  // namespace p2p::through

// The identify service between two basic hosts on loopback TCP, and its pure helpers.
#include "p2p/protocol/identify/id.h"

#include <gtest/gtest.h>

#include <thread>

#include "p2p/core/peerstore/peerstore.h"
#include "p2p/host/basic/basic_host.h"
#include "p2p/swarm/testing.h"
#include "platform/concurrency/executor.h"

namespace p2p::protocol::identify {
namespace {

namespace cc = platform::concurrency;
namespace network = core::network;
using namespace std::chrono_literals;
using multiaddr::StringCast;

template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

TEST(IdentifyService, ConsistentTransportComparesProtocolStacks) {
  const std::vector<multiaddr::Multiaddr> green{StringCast("/ip4/1.2.3.4/udp/4001/quic"),
                                                StringCast("/ip6/::1/tcp/4001")};
  struct Case {
    const char* addr;
    bool want;
  };
  for (const Case& c : {Case{"/ip4/9.9.9.9/udp/1/quic", true}, Case{"/ip6/2001::1/tcp/80", true},
                        Case{"/ip4/9.9.9.9/tcp/1", false}, Case{"/ip4/9.9.9.9/udp/1", false},
                        Case{"/ip6/::2/udp/1/quic", false}}) {
    EXPECT_EQ(HasConsistentTransport(StringCast(c.addr), green), c.want) << c.addr;
  }
  EXPECT_FALSE(HasConsistentTransport(StringCast("/ip4/9.9.9.9/tcp/1"), {}));
}

TEST(IdentifyService, AgentVersionDefaultsAndBuildText) {
  EXPECT_EQ(ClientVersionFromBuild("example.org/node", "(devel)"), "example.org/node");
  EXPECT_EQ(ClientVersionFromBuild("example.org/node", "v1.2.3"), "example.org/node@v1.2.3");
  const std::string before = ClientVersion();
  EXPECT_FALSE(before.empty());
  config c;
  UserAgent("mine/1")(c);
  EXPECT_EQ(c.userAgent, "mine/1");
}

struct Pair {
  Pair() : na(Make()), nb(Make()) {
    a = *host::basic::BasicHost::NewHost(cc::Background(), na.sw, {});
    b = *host::basic::BasicHost::NewHost(cc::Background(), nb.sw, {});
  }
  ~Pair() {
    (void)a->Close();
    (void)b->Close();
  }
  static swarm::testing::Node Make() { return swarm::testing::MakeNode(swarm::testing::Security::Plaintext); }
  swarm::testing::Node na, nb;
  std::shared_ptr<host::basic::BasicHost> a, b;
};

TEST(IdentifyService, ConcurrentCallsOnOneConnectionShareOneExchange) {
  Pair p;
  // Counts the identify requests B answers.
  std::atomic<int> answered{0};
  auto ids = &p.b->IDService();
  p.b->SetStreamHandler(ID, [&answered, ids](network::StreamPtr s) -> cc::Task<void> {
    ++answered;
    auto op = ids->requestHandler(std::move(s));
    co_await std::move(op);
  });
  swarm::testing::Introduce(p.na, p.nb);
  auto c = cc::BlockOn(p.na.sw->DialPeer(cc::Background(), p.nb.id));
  ASSERT_TRUE(c);
  // The host's own connection handler identifies too; wait for it, then run two at once.
  auto first = p.a->IDService().IdentifyWait(**c);
  first.Recv();
  // The finished exchange's signal is made ready before its entry goes; a call in between would
  // return at once on the finished exchange, so wait until the entry has gone.
  ASSERT_TRUE(Eventually([&] { return !(p.a->IDService().IdentifyWait(**c) == first); }));
  const int before = answered.load();
  auto& svc = p.a->IDService();
  std::thread t1([&] { cc::BlockOn(svc.IdentifyConn(*c)); });
  std::thread t2([&] { cc::BlockOn(svc.IdentifyConn(*c)); });
  t1.join();
  t2.join();
  // Both returned after a consumed exchange; a third call after them starts a new one.
  EXPECT_GE(answered.load() - before, 1);
  EXPECT_LE(answered.load() - before, 2);
  EXPECT_FALSE(svc.IdentifyWait(**c).TryRecv()->ok);  // ready and closed at once
  EXPECT_EQ(std::any_cast<std::string>(*p.na.ps->Get(p.nb.id, "ProtocolVersion")), "ipfs/0.1.0");
}

TEST(IdentifyService, AddressesFallToTenMinutesAtTheLastDisconnection) {
  Pair p;
  ASSERT_TRUE(cc::BlockOn(p.a->Connect(cc::Background(), {p.nb.id, p.nb.sw->ListenAddresses()})));
  // Identify gave B's listen address the connected TTL (the larger one wins over Connect's
  // two minutes). After the last connection closes it must hold the ten-minute TTL: dropping
  // exactly the ten-minute entries then removes it, where a connected-TTL one would stay.
  const auto addr = p.nb.Addr();
  ASSERT_TRUE(p.na.sw->ClosePeer(p.nb.id));
  EXPECT_TRUE(Eventually([&] {
    p.na.ps->UpdateAddrs(p.nb.id, core::peerstore::RecentlyConnectedAddrTTL, core::peerstore::Duration(0));
    auto left = p.na.ps->Addrs(p.nb.id);
    return std::none_of(left.begin(), left.end(), [&](const multiaddr::Multiaddr& m) { return m == addr; });
  }));
}

}  // namespace
}  // namespace p2p::protocol::identify

// Port mappings against a gateway of the test's own, and the NAT-PMP client against a NAT-PMP
// responder on 127.0.0.2:5351 (the protocol's fixed port), reached as a forced gateway.
#include "p2p/nat/nat.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "p2p/nat/testing.h"
#include "platform/concurrency/executor.h"

namespace p2p::nat {
namespace {

namespace cc = platform::concurrency;
using namespace std::chrono_literals;

template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// A gateway whose answers the test sets; it records every request.
struct FakeGateway final : Gateway {
  cc::Mutex mu;
  bool refuseLifetime = false;  // refuses requests with a lifetime
  bool refuseAll = false;
  int portOffset = 1000;
  std::vector<std::string> adds, deletes;
  int externalAsks = 0;

  platform::Result<int> AddPortMapping(const std::string& proto, int intport, const std::string& desc,
                                       std::chrono::seconds lifetime) override {
    cc::ScopedLock l(mu);
    adds.push_back(proto + "/" + std::to_string(intport) + " " + desc + " " + std::to_string(lifetime.count()));
    if (refuseAll || (refuseLifetime && lifetime.count() != 0)) return platform::Err("ConflictInMappingEntry");
    return intport + portOffset;
  }
  platform::Result<void> DeletePortMapping(const std::string& proto, int intport) override {
    cc::ScopedLock l(mu);
    deletes.push_back(proto + "/" + std::to_string(intport));
    return {};
  }
  platform::Result<std::string> DeviceAddress() override { return std::string("192.168.1.1"); }
  platform::Result<std::string> ExternalIP() override {
    cc::ScopedLock l(mu);
    ++externalAsks;
    return std::string("203.0.113.9");
  }
  template <class F>
  auto Locked(F f) {
    cc::ScopedLock l(mu);
    return f();
  }
};

TEST(NatMapping, LifetimeRefusedFallsBackToZeroAndAddressIsCached) {
  auto gw = std::make_shared<FakeGateway>();
  gw->refuseLifetime = true;
  auto n = NAT::New(gw);
  auto m = cc::BlockOn(n->NewMapping("tcp", 4001));
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->ExternalPort(), 5001);
  EXPECT_EQ((*m)->InternalPort(), 4001);
  EXPECT_EQ((*m)->Protocol(), "tcp");
  EXPECT_EQ(gw->Locked([&] { return gw->adds; }),
            (std::vector<std::string>{"tcp/4001 libp2p 60", "tcp/4001 libp2p 0"}));
  auto a = (*m)->ExternalAddr();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->String(), "203.0.113.9:5001");
  EXPECT_EQ(a->Network, "tcp");
  ASSERT_TRUE((*m)->ExternalAddr());
  EXPECT_EQ(gw->Locked([&] { return gw->externalAsks; }), 1);  // within 15 s: one question
  EXPECT_TRUE(n->Close());
}

TEST(NatMapping, RefusalsAndInvalidProtocols) {
  auto gw = std::make_shared<FakeGateway>();
  gw->refuseAll = true;
  auto n = NAT::New(gw);
  for (const char* bad : {"TCP", "sctp", ""}) {
    auto m = cc::BlockOn(n->NewMapping(bad, 1));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Text(), std::string("invalid protocol: ") + bad);
  }
  // Refused twice: the mapping exists, unestablished.
  auto m = cc::BlockOn(n->NewMapping("udp", 4001));
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->ExternalPort(), 0);
  auto a = (*m)->ExternalAddr();
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Text(), "mapping not established");
  EXPECT_EQ(n->Mappings().size(), 1u);
  // The NAT and its mappings hold each other until it is closed.
  EXPECT_TRUE(n->Close());
}

TEST(NatMapping, RenewalsFollowTheGatewayAndFailuresUnestablish) {
  auto gw = std::make_shared<FakeGateway>();
  auto n = NAT::New(gw, platform::log::Logger(), 30ms);
  auto m = *cc::BlockOn(n->NewMapping("udp", 4001));
  ASSERT_TRUE(m->ExternalAddr());
  // The gateway grants another port on renewal: it is taken.
  gw->Locked([&] { return gw->portOffset = 2000; });
  EXPECT_TRUE(Eventually([&] { return m->ExternalPort() == 6001; }));
  // Renewals fail: the address is gone even though an IP is cached.
  gw->Locked([&] { return gw->refuseAll = true; });
  EXPECT_TRUE(Eventually([&] {
    auto a = m->ExternalAddr();
    return !a && a.error().Text() == "mapping not established";
  }));
  gw->Locked([&] { return gw->refuseAll = false; });
  EXPECT_TRUE(Eventually([&] { return m->ExternalAddr().has_value(); }));
  EXPECT_GE(gw->Locked([&] { return gw->adds.size(); }), 4u);
  EXPECT_TRUE(n->Close());
}

TEST(NatMapping, ClosingDeletesOnTheGateway) {
  auto gw = std::make_shared<FakeGateway>();
  auto n = NAT::New(gw);
  auto a = *cc::BlockOn(n->NewMapping("tcp", 1));
  auto b = *cc::BlockOn(n->NewMapping("udp", 2));
  auto c = *cc::BlockOn(n->NewMapping("tcp", 3));
  ASSERT_TRUE(b->Close());
  EXPECT_EQ(gw->Locked([&] { return gw->deletes; }), std::vector<std::string>{"udp/2"});
  EXPECT_EQ(n->Mappings().size(), 2u);
  ASSERT_TRUE(n->Close());
  auto deleted = gw->Locked([&] { return gw->deletes; });
  std::sort(deleted.begin(), deleted.end());
  EXPECT_EQ(deleted, (std::vector<std::string>{"tcp/1", "tcp/3", "udp/2"}));
  EXPECT_TRUE(n->Mappings().empty());
  // A NAT that is closing makes no more mappings.
  EXPECT_FALSE(cc::BlockOn(n->NewMapping("tcp", 4)));
}

TEST(NatPmp, MapRenewAndDeleteOnClose) {
  testing::NatPmpResponder responder;
  if (!responder.Start()) GTEST_SKIP() << "127.0.0.2:5351 is taken";
  DiscoverOptions o;
  o.upnp = false;
  o.natpmpGateway = "127.0.0.2";
  o.timeout = 5s;
  auto gw = DiscoverNATPMP(o);
  ASSERT_TRUE(gw) << gw.error().Text();
  EXPECT_EQ(*(*gw)->DeviceAddress(), "127.0.0.2");
  auto n = NAT::New(*gw, platform::log::Logger(), 100ms);
  auto m = *cc::BlockOn(n->NewMapping("tcp", 4001));
  EXPECT_EQ(m->ExternalPort(), 4002);
  auto a = m->ExternalAddr();
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->String(), "198.51.100.4:4002");
  EXPECT_TRUE(Eventually([&] { return responder.Requests().size() >= 2; }));  // renewed
  ASSERT_TRUE(n->Close());
  auto reqs = responder.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.front(), "tcp/4001 60");
  EXPECT_EQ(reqs.back(), "tcp/4001 0");  // the deletion
}

TEST(NatPmp, NoGatewayAnswersMeansNoNat) {
  DiscoverOptions o;
  o.upnp = false;
  o.natpmpGateway = "127.0.0.3";  // nothing listens there
  o.timeout = 600ms;
  auto gw = DiscoverGateway(o);
  ASSERT_FALSE(gw);
  EXPECT_EQ(gw.error().Text(), "no NAT found");
  o.natpmpGateway = "not-an-ip";
  EXPECT_EQ(DiscoverNATPMP(o).error().Text(), "invalid NAT-PMP gateway address: not-an-ip");
}

TEST(NatDiscovery, TheContextsEndEndsTheWaitWhileTheSearchGoesOn) {
  testing::SilentGateway silent;
  if (!silent.Start("127.0.0.5")) GTEST_SKIP() << "127.0.0.5:5351 is taken";
  DiscoverOptions o;
  o.upnp = false;
  o.natpmpGateway = "127.0.0.5";
  o.timeout = 8s;  // what the search alone would take
  auto [ctx, cancel] = cc::WithTimeout(cc::Background(), 200ms);
  const auto start = std::chrono::steady_clock::now();
  auto n = cc::BlockOn(DiscoverNAT(ctx, o));
  const auto took = std::chrono::steady_clock::now() - start;
  cancel();
  ASSERT_FALSE(n);
  ASSERT_TRUE(ctx.Err());
  EXPECT_EQ(n.error().Text(), ctx.Err()->Text());
  EXPECT_LT(took, 6s);
}

}  // namespace
}  // namespace p2p::nat

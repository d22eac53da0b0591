// The routed host over a basic host on loopback TCP, with a router of the test's own.
#include "p2p/host/routed/routed_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "p2p/core/peerstore/peerstore.h"
#include "p2p/host/basic/basic_host.h"
#include "p2p/swarm/testing.h"
#include "platform/concurrency/executor.h"

namespace p2p::host::routed {
namespace {

namespace cc = platform::concurrency;
namespace network = core::network;
using multiaddr::Multiaddr;

// Answers from a table; counts every lookup by peer.
struct TableRouter final : core::routing::PeerRouting {
  std::map<std::string, core::peer::AddrInfo> answers;
  cc::Mutex mu;
  std::map<std::string, int> asked;
  platform::Result<core::peer::AddrInfo> FindPeer(const cc::Context&, const core::peer::ID& id) override {
    cc::ScopedLock l(mu);
    ++asked[id.String()];
    auto it = answers.find(id.String());
    if (it == answers.end()) return platform::Err("routing: not found");
    return it->second;
  }
  int Asked(const core::peer::ID& id) {
    cc::ScopedLock l(mu);
    return asked[id.String()];
  }
};

struct Fixture {
  Fixture()
      : na(swarm::testing::MakeNode(swarm::testing::Security::Plaintext)),
        nb(swarm::testing::MakeNode(swarm::testing::Security::Plaintext)) {
    a = *basic::BasicHost::NewHost(cc::Background(), na.sw, {});
    b = *basic::BasicHost::NewHost(cc::Background(), nb.sw, {});
    rh = std::make_unique<RoutedHost>(a, router);
  }
  ~Fixture() {
    (void)rh->Close();
    (void)b->Close();
  }
  swarm::testing::Node na, nb;
  std::shared_ptr<basic::BasicHost> a, b;
  TableRouter router;
  std::unique_ptr<RoutedHost> rh;
};

TEST(RoutedHost, LooksUpOnlyWhenNoAddressIsKnown) {
  Fixture f;
  f.router.answers[f.nb.id.String()] = {f.nb.id, f.nb.sw->ListenAddresses()};
  ASSERT_TRUE(cc::BlockOn(f.rh->Connect(cc::Background(), {f.nb.id, {}})));
  EXPECT_EQ(f.router.Asked(f.nb.id), 1);
  EXPECT_EQ(f.a->Network().Connectedness(f.nb.id), network::Connected);
  // Connected: no lookup, nothing stored.
  auto extra = multiaddr::StringCast("/ip4/127.0.0.1/tcp/9");
  ASSERT_TRUE(cc::BlockOn(f.rh->Connect(cc::Background(), {f.nb.id, {extra}})));
  EXPECT_EQ(f.router.Asked(f.nb.id), 1);
  auto known = f.na.ps->Addrs(f.nb.id);
  EXPECT_TRUE(std::none_of(known.begin(), known.end(), [&](const Multiaddr& m) { return m == extra; }));
  // A stream goes through the existing connection.
  auto s = cc::BlockOn(f.rh->NewStream(cc::Background(), f.nb.id, {protocol::identify::ID}));
  ASSERT_TRUE(s) << s.error().Text();
  (void)(*s)->Reset();
}

TEST(RoutedHost, GivenAddressesAreUsedWithoutLookup) {
  Fixture f;
  ASSERT_TRUE(cc::BlockOn(f.rh->Connect(cc::Background(), {f.nb.id, f.nb.sw->ListenAddresses()})));
  EXPECT_EQ(f.router.Asked(f.nb.id), 0);
}

TEST(RoutedHost, RouterFailuresAndAnswersForAnotherPeer) {
  Fixture f;
  auto r = cc::BlockOn(f.rh->Connect(cc::Background(), {f.nb.id, {}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "routing: not found");

  f.router.answers[f.nb.id.String()] = {f.na.id, {multiaddr::StringCast("/ip4/127.0.0.1/tcp/1")}};
  r = cc::BlockOn(f.rh->Connect(cc::Background(), {f.nb.id, {}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "routing failure: provided addrs for different peer");
  EXPECT_TRUE(f.na.ps->Addrs(f.nb.id).empty());  // the answer's addresses are dropped

  // NewStream fails with the connect's error and tries no stream.
  auto s = cc::BlockOn(f.rh->NewStream(cc::Background(), f.nb.id, {"/x/1"}));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "routing failure: provided addrs for different peer");
}

TEST(RoutedHost, UnknownRelaysAreLookedUpAndTheirFailureIsNotFatal) {
  Fixture f;
  auto relay = swarm::testing::MakeNode(swarm::testing::Security::Plaintext, false);
  auto circuit = multiaddr::StringCast("/p2p/" + relay.id.String() + "/p2p-circuit");
  std::vector<Multiaddr> addrs{circuit};
  for (const auto& a : f.nb.sw->ListenAddresses()) addrs.push_back(a);
  ASSERT_TRUE(cc::BlockOn(f.rh->Connect(cc::Background(), {f.nb.id, addrs})));
  EXPECT_EQ(f.router.Asked(relay.id), 1);
  EXPECT_EQ(f.router.Asked(f.nb.id), 0);
}

TEST(RoutedHost, NoDialStreamsSkipTheConnect) {
  Fixture f;
  auto ctx = network::WithNoDial(cc::Background(), "test");
  auto s = cc::BlockOn(f.rh->NewStream(ctx, f.nb.id, {"/x/1"}));
  ASSERT_FALSE(s);
  EXPECT_EQ(f.router.Asked(f.nb.id), 0);
  EXPECT_EQ(f.a->Network().Connectedness(f.nb.id), network::NotConnected);
}

}  // namespace
}  // namespace p2p::host::routed

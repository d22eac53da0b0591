// Namespace discovery over a content routing of the test's own, the utilities, and the backoff
// strategies.
#include "p2p/discovery/discovery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace p2p::discovery {
namespace {

namespace cc = platform::concurrency;
using namespace std::chrono_literals;

// Records what it is asked; answers searches from a fixed list.
struct FakeRouting final : core::routing::ContentRouting {
  std::vector<core::peer::AddrInfo> providers;
  std::vector<std::string> provided;
  std::vector<int> counts;
  std::optional<std::chrono::steady_clock::duration> provideBudget;

  cc::Chan<core::peer::AddrInfo> FindProvidersAsync(const cc::Context&, const platform::cid::Cid& c,
                                                    int count) override {
    counts.push_back(count);
    auto ch = cc::Chan<core::peer::AddrInfo>::Make(providers.size());
    for (const auto& p : providers) ch.TrySend(p);
    ch.Close();
    return ch;
  }
  platform::Result<void> Provide(const cc::Context& ctx, const platform::cid::Cid& c, bool broadcast) override {
    EXPECT_TRUE(broadcast);
    provided.push_back(c.String());
    if (auto d = ctx.Deadline()) provideBudget = *d - std::chrono::steady_clock::now();
    return {};
  }
};

TEST(Discovery, NamespaceIdentifierIsRawSha256Cid) {
  auto c = nsToCid("/zuln/test");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->String(), "bafkreidnrk6huifw5n6omeqcshyyhaur3thrtei662ghlb25j322pl5n2i");
}

TEST(Discovery, RoutingDiscoveryCapsTheTtlAndAsksForAHundredProviders) {
  FakeRouting r;
  RoutingDiscovery d(r);
  struct Case {
    std::vector<Option> opts;
    Duration want;
  };
  for (const Case& c : {Case{{}, 3h}, Case{{TTL(5h)}, 3h}, Case{{TTL(30min)}, 30min}}) {
    auto ttl = d.Advertise(cc::Background(), "/zuln/test", c.opts);
    ASSERT_TRUE(ttl);
    EXPECT_EQ(*ttl, c.want);
  }
  ASSERT_EQ(r.provided.size(), 3u);
  EXPECT_EQ(r.provided[0], "bafkreidnrk6huifw5n6omeqcshyyhaur3thrtei662ghlb25j322pl5n2i");
  ASSERT_TRUE(r.provideBudget);
  EXPECT_LE(*r.provideBudget, 60s);
  EXPECT_GT(*r.provideBudget, 50s);

  r.providers = {{core::peer::ID::FromRaw("a"), {}}, {core::peer::ID::FromRaw("b"), {}}};
  auto all = FindPeers(cc::Background(), d, "/zuln/test");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[1].ID.raw(), "b");
  ASSERT_TRUE(FindPeers(cc::Background(), d, "/zuln/test", {Limit(7)}));
  EXPECT_EQ(r.counts, (std::vector<int>{100, 7}));

  // An option error is returned as is and nothing is asked.
  Option bad = [](Options&) -> platform::Result<void> { return platform::Err("bad option"); };
  auto e = d.Advertise(cc::Background(), "/zuln/test", {TTL(1h), bad});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "bad option");
  EXPECT_EQ(r.provided.size(), 3u);
}

// Fails the first `failures` times, then grants `ttl`; counts the calls.
struct ScriptedAdvertiser final : Advertiser {
  std::atomic<int> calls{0};
  int failures = 0;
  Duration ttl{0};
  platform::Result<Duration> Advertise(const cc::Context&, const std::string&, const std::vector<Option>&) override {
    if (calls++ < failures) return platform::Err("no route");
    return ttl;
  }
};

TEST(Discovery, AdvertiseRetriesFailuresAndRenewsBeforeTheTtl) {
  ScriptedAdvertiser a;
  a.failures = 1;
  a.ttl = 80ms;
  auto [ctx, cancel] = cc::WithCancel(cc::Background());
  {
    AdvertiseLoop loop(ctx, a, "/ns", {}, platform::log::Logger(), 20ms);
    for (int i = 0; i < 2000 && a.calls.load() < 4; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_GE(a.calls.load(), 4);  // a retry, then renewals at 70 ms
    cancel();
  }  // the loop ends with its context: leaving the scope joins it

  // A failure after the context ended stops at once.
  ScriptedAdvertiser b;
  b.failures = 5;
  auto [ended, stop] = cc::WithCancel(cc::Background());
  stop();
  { AdvertiseLoop loop(ended, b, "/ns", {}, platform::log::Logger(), 10min); }
  EXPECT_EQ(b.calls.load(), 1);
}

TEST(Discovery, FullJitterStaysWithinItsBounds) {
  Rand rng(1);
  EXPECT_EQ(FullJitter(1s, 2s, 10s, rng), 2s);
  EXPECT_EQ(FullJitter(2s, 2s, 10s, rng), 2s);
  for (int i = 0; i < 1000; ++i) {
    auto d = FullJitter(100s, 2s, 10s, rng);
    EXPECT_GE(d, 2s);
    EXPECT_LT(d, 10s);
    auto e = FullJitter(5s, 2s, 10s, rng);
    EXPECT_GE(e, 2s);
    EXPECT_LT(e, 5s);
  }
}

TEST(Discovery, ExponentialBackoffWithTheNodeValues) {
  auto factory = NewExponentialBackoff(60s, 1h, FullJitter, 1s, 5, 0s, std::make_shared<Rand>(42));
  auto s = factory();
  struct Range {
    Duration lo, hi;  // [lo, hi)
  };
  const Range want[] = {{60s, 61s}, {60s, 61s}, {60s, 61s}, {60s, 125s}, {60s, 625s}, {60s, 3125s}, {60s, 1h}};
  for (const auto& r : want) {
    auto d = s->Delay();
    EXPECT_GE(d, r.lo);
    EXPECT_LT(d, r.hi);
  }
  // Far past the largest duration the result still lies in [min, max).
  for (int i = 0; i < 200; ++i) {
    auto d = s->Delay();
    EXPECT_GE(d, 60s);
    EXPECT_LT(d, 1h);
  }
  s->Reset();
  EXPECT_EQ(s->Delay(), 60s);
  // An offset is added before the jitter.
  auto off = NewExponentialBackoff(1s, 10s, [](Duration d, Duration, Duration, Rand&) { return d; }, 1s, 2, 500ms,
                                   std::make_shared<Rand>(1))();
  EXPECT_EQ(off->Delay(), 1500ms);
  EXPECT_EQ(off->Delay(), 2500ms);
}

}  // namespace
}  // namespace p2p::discovery

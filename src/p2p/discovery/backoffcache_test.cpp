// The backoff discovery in front of a discovery the test drives record by record.
#include "p2p/discovery/backoffcache.h"

#include <gtest/gtest.h>

#include <thread>

namespace p2p::discovery {
namespace {

namespace cc = platform::concurrency;
using namespace std::chrono_literals;
using core::peer::AddrInfo;

// Each FindPeers opens a search whose records the test sends.
struct DrivenDiscovery final : Discovery {
  cc::Mutex mu;
  std::vector<cc::Chan<AddrInfo>> searches;
  std::vector<cc::Context> contexts;
  platform::Result<Duration> Advertise(const cc::Context&, const std::string&, const std::vector<Option>&) override {
    return Duration(1h);
  }
  platform::Result<cc::Chan<AddrInfo>> FindPeers(const cc::Context& ctx, const std::string&,
                                                 const std::vector<Option>&) override {
    cc::ScopedLock l(mu);
    searches.push_back(cc::Chan<AddrInfo>::Make(0));
    contexts.push_back(ctx);
    return searches.back();
  }
  size_t Count() {
    cc::ScopedLock l(mu);
    return searches.size();
  }
  cc::Chan<AddrInfo> Search(size_t i) {
    cc::ScopedLock l(mu);
    return searches.at(i);
  }
  cc::Context Ctx(size_t i) {
    cc::ScopedLock l(mu);
    return contexts.at(i);
  }
};

// A strategy with a delay the test sets; counts its resets.
struct Spy {
  std::atomic<int> resets{0};
  std::atomic<int64_t> delayNs{int64_t(1e12)};
  BackoffFactory Factory() {
    struct S final : BackoffStrategy {
      Spy* spy;
      explicit S(Spy* s) : spy(s) {}
      Duration Delay() override { return Duration(spy->delayNs.load()); }
      void Reset() override { ++spy->resets; }
    };
    return [this]() -> std::unique_ptr<BackoffStrategy> { return std::make_unique<S>(this); };
  }
};

AddrInfo Peer(const std::string& id, std::vector<std::string> addrs = {}) {
  AddrInfo pi{core::peer::ID::FromRaw(id), {}};
  for (const auto& a : addrs) pi.Addrs.push_back(multiaddr::StringCast(a));
  return pi;
}

std::vector<std::string> Drain(cc::Chan<AddrInfo> ch) {
  std::vector<std::string> out;
  for (auto r = ch.Recv(); r.ok; r = ch.Recv()) out.push_back(r.value.ID.raw());
  return out;
}

TEST(BackoffDiscovery, CallersDuringASearchShareItAndRestingCallsUseTheCache) {
  DrivenDiscovery inner;
  Spy spy;
  auto d = *BackoffDiscovery::New(inner, spy.Factory());
  auto first = *d->FindPeers(cc::Background(), "ns", {});
  ASSERT_EQ(inner.Count(), 1u);
  inner.Search(0).Send(Peer("a"));
  EXPECT_EQ(first.Recv().value.ID.raw(), "a");
  auto second = *d->FindPeers(cc::Background(), "ns", {});
  EXPECT_EQ(inner.Count(), 1u);  // attached, no second search
  EXPECT_EQ(second.Recv().value.ID.raw(), "a");  // found before it attached
  inner.Search(0).Send(Peer("b"));
  inner.Search(0).Send(Peer("b"));  // nothing new: reaches nobody
  for (const char* id : {"c", "d", "e"}) inner.Search(0).Send(Peer(id));
  inner.Search(0).Close();
  EXPECT_EQ(Drain(first), (std::vector<std::string>{"b", "c", "d", "e"}));
  EXPECT_EQ(Drain(second), (std::vector<std::string>{"b", "c", "d", "e"}));

  struct Case {
    std::vector<Option> opts;
    size_t want;
  };
  for (const Case& c : {Case{{Limit(2)}, 2}, Case{{}, 5}, Case{{Limit(9)}, 5}}) {
    EXPECT_EQ(Drain(*d->FindPeers(cc::Background(), "ns", c.opts)).size(), c.want);
  }
  EXPECT_EQ(inner.Count(), 1u);
}

TEST(BackoffDiscovery, TheDelayStartsOverOnlyWhenTheResultChanged) {
  DrivenDiscovery inner;
  Spy spy;
  spy.delayNs = 0;  // every call after a search is due
  auto d = *BackoffDiscovery::New(inner, spy.Factory());
  auto search = [&](std::vector<AddrInfo> found) {
    auto out = *d->FindPeers(cc::Background(), "ns", {});
    auto s = inner.Search(inner.Count() - 1);
    for (const auto& pi : found) s.Send(pi);
    s.Close();
    Drain(out);
    // The finish has run once a resting call answers from the cache.
  };
  search({Peer("a", {"/ip4/1.1.1.1/tcp/1"})});
  EXPECT_EQ(spy.resets.load(), 1);  // from nothing to one peer
  search({Peer("a", {"/ip4/1.1.1.1/tcp/1"})});
  EXPECT_EQ(spy.resets.load(), 1);  // the same
  search({Peer("a", {"/ip4/1.1.1.1/tcp/1", "/ip4/1.1.1.1/tcp/2"})});
  EXPECT_EQ(spy.resets.load(), 2);  // a new address
  search({Peer("a", {"/ip4/1.1.1.1/tcp/1"})});
  EXPECT_EQ(spy.resets.load(), 2);  // an address lost does not count
  search({Peer("a", {"/ip4/1.1.1.1/tcp/1"}), Peer("b")});
  EXPECT_EQ(spy.resets.load(), 3);  // one more peer
  EXPECT_EQ(inner.Count(), 5u);
}

TEST(BackoffDiscovery, ALimitOfOneClosesAfterTheFirstNewRecord) {
  DrivenDiscovery inner;
  Spy spy;
  auto d = *BackoffDiscovery::New(inner, spy.Factory());
  auto all = *d->FindPeers(cc::Background(), "ns", {});
  inner.Search(0).Send(Peer("a"));
  EXPECT_EQ(all.Recv().value.ID.raw(), "a");  // the search has taken it in
  auto one = *d->FindPeers(cc::Background(), "ns", {Limit(1)});
  inner.Search(0).Send(Peer("b"));
  EXPECT_EQ(Drain(one), (std::vector<std::string>{"a", "b"}));
  inner.Search(0).Send(Peer("c"));
  inner.Search(0).Close();
  EXPECT_EQ(Drain(all), (std::vector<std::string>{"b", "c"}));
}

TEST(BackoffDiscovery, ACallerThatLeftNeverHoldsTheSearch) {
  DrivenDiscovery inner;
  Spy spy;
  auto d = *BackoffDiscovery::New(inner, spy.Factory());
  auto [gone, leave] = cc::WithCancel(cc::Background());
  auto ignored = *d->FindPeers(gone, "ns", {});  // starts the search, never reads
  auto reader = *d->FindPeers(cc::Background(), "ns", {});
  leave();
  // Far more records than any queue holds: the search goes on for the reader.
  std::thread feed([&] {
    for (int i = 0; i < 200; ++i) inner.Search(0).Send(Peer("p" + std::to_string(i)));
    // The starter's leaving did not end the search.
    EXPECT_FALSE(inner.Ctx(0).Err().has_value());
    inner.Search(0).Close();
  });
  EXPECT_EQ(Drain(reader).size(), 200u);
  feed.join();

  // A search whose last caller leaves is ended (another namespace: "ns" is resting).
  auto [ctx, cancel] = cc::WithCancel(cc::Background());
  auto only = *d->FindPeers(ctx, "other", {});
  ASSERT_EQ(inner.Count(), 2u);
  cancel();
  EXPECT_FALSE(only.Recv().ok);
  for (int i = 0; i < 2000 && !inner.Ctx(1).Err(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(inner.Ctx(1).Err().has_value());
  d->Close();
}

TEST(BackoffDiscovery, MergingAndUpdateChecks) {
  auto a1 = Peer("a", {"/ip4/1.1.1.1/tcp/1"});
  auto a12 = Peer("a", {"/ip4/1.1.1.1/tcp/2", "/ip4/1.1.1.1/tcp/1"});
  auto m = mergeAddrInfos(a1, a12);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->Addrs.size(), 2u);
  EXPECT_EQ(m->Addrs[0].String(), "/ip4/1.1.1.1/tcp/1");
  EXPECT_FALSE(mergeAddrInfos(a12, a1));
  EXPECT_FALSE(checkUpdates({}, {}));
  EXPECT_TRUE(checkUpdates({{"a", a1}}, {{"a", a12}}));
  EXPECT_FALSE(checkUpdates({{"a", a12}}, {{"a", a1}}));
  EXPECT_TRUE(checkUpdates({{"a", a1}}, {{"b", a1}}));
}

}  // namespace
}  // namespace p2p::discovery

// Topic discovery of the router on real hosts over loopback TCP, with a stand-in discovery
// that records what it is asked and hands over the peers a test gives it: a joined topic is
// advertised under "floodsub:<topic>" and again when the granted time (or the retry wait after
// a failure) has passed, until it is left; a topic short of peers is searched and the peers
// found are connected, until the router has enough; a peer handed over again is not retried
// before its backoff delay; advertisements hanging in the routing take few threads, and Close
// ends them.
#include "p2p/pubsub/pubsub.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "p2p/host/basic/basic_host.h"
#include "p2p/swarm/testing.h"
#include "platform/concurrency/executor.h"
#include "platform/log/core.h"
#include "platform/log/formats.h"
#include "platform/log/sink.h"

namespace p2p::pubsub {
namespace {

namespace cc = platform::concurrency;
using namespace std::chrono_literals;
using core::peer::AddrInfo;

template <class F>
bool Eventually(F cond, std::chrono::seconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// Records every call; each search hands over `peers`; each advertisement grants `ttl`, fails
// with `failure`, or (with `hold`) waits for its context to end.
struct StandIn final : discovery::Discovery {
  cc::Mutex mu;
  std::map<std::string, int> advertised GUARDED_BY(mu);
  std::map<std::string, int> searched GUARDED_BY(mu);
  std::vector<cc::Context> adContexts GUARDED_BY(mu);
  std::vector<AddrInfo> peers GUARDED_BY(mu);
  std::optional<std::string> failure GUARDED_BY(mu);
  discovery::Duration ttl GUARDED_BY(mu) = 50ms;
  bool hold GUARDED_BY(mu) = false;

  platform::Result<discovery::Duration> Advertise(const cc::Context& ctx, const std::string& ns,
                                                  const std::vector<discovery::Option>&) override {
    bool wait;
    std::optional<std::string> fail;
    discovery::Duration t;
    {
      cc::ScopedLock l(mu);
      ++advertised[ns];
      adContexts.push_back(ctx);
      wait = hold;
      fail = failure;
      t = ttl;
    }
    if (wait) {
      cc::Select sel;
      sel.Done(ctx);
      sel.Run();
      return std::unexpected(*ctx.Err());
    }
    if (fail) return platform::Err(*fail);
    return t;
  }
  platform::Result<cc::Chan<AddrInfo>> FindPeers(const cc::Context&, const std::string& ns,
                                                 const std::vector<discovery::Option>&) override {
    cc::ScopedLock l(mu);
    ++searched[ns];
    auto ch = cc::Chan<AddrInfo>::Make(peers.size());
    for (const auto& p : peers) ch.TrySend(p);
    ch.Close();
    return ch;
  }

  int Advertised(const std::string& ns) {
    cc::ScopedLock l(mu);
    return advertised[ns];
  }
  int Searched(const std::string& ns) {
    cc::ScopedLock l(mu);
    return searched[ns];
  }
  bool LastAdvertisementEnded() {
    cc::ScopedLock l(mu);
    return !adContexts.empty() && adContexts.back().Err().has_value();
  }
};

enum class Kind { Flood, Gossip };

struct Node {
  explicit Node(Options opts = {}, Kind kind = Kind::Flood)
      : n(swarm::testing::MakeNode(swarm::testing::Security::Plaintext)) {
    host = *host::basic::BasicHost::NewHost(cc::Background(), n.sw, {});
    auto made = kind == Kind::Flood ? PubSub::NewFloodSub(host, opts) : PubSub::NewGossipSub(host, opts);
    EXPECT_TRUE(made.has_value()) << made.error().Text();
    ps = *made;
  }
  ~Node() {
    ps->Close();
    (void)host->Close();
  }
  AddrInfo Info() const { return {n.id, n.sw->ListenAddresses()}; }
  bool ConnectedTo(const Node& other) {
    return host->Network().Connectedness(other.n.id) == core::network::Connected;
  }
  swarm::testing::Node n;
  std::shared_ptr<host::basic::BasicHost> host;
  std::shared_ptr<PubSub> ps;
};

Options WithDiscovery(std::shared_ptr<StandIn> d) {
  Options o;
  o.Discovery.Discovery = std::move(d);
  o.Discovery.PollInterval = 20ms;
  o.Discovery.AdvertiseRetry = 50ms;
  return o;
}

// A strategy that always waits `d`.
discovery::BackoffFactory Fixed(discovery::Duration d) {
  struct S final : discovery::BackoffStrategy {
    discovery::Duration d;
    explicit S(discovery::Duration d) : d(d) {}
    discovery::Duration Delay() override { return d; }
    void Reset() override {}
  };
  return [d]() -> std::unique_ptr<discovery::BackoffStrategy> { return std::make_unique<S>(d); };
}

struct Lines {
  std::shared_ptr<platform::log::MemorySink> sink = std::make_shared<platform::log::MemorySink>();
  platform::log::Logger Logger() {
    platform::log::Core::Options o;
    o.outputs.push_back({sink,
                         std::make_shared<platform::log::KeyValueFormatter>(platform::log::KeyValueFormatter::Options{
                             .time_key = "", .level_key = "", .message_key = "msg", .logger_key = "", .time = nullptr}),
                         platform::log::Level::kTrace});
    return platform::log::Logger(std::make_shared<platform::log::Core>(std::move(o)),
                                 {.threshold = platform::log::Level::kDebug, .name = "discovery"});
  }
};

TEST(PubSubDiscovery, AdvertisesAJoinedTopicUntilItIsLeft) {
  struct Case {
    const char* name;
    std::optional<std::string> failure;
  };
  for (const Case& c : {Case{"granted time", std::nullopt}, Case{"failure, retried", "boom"}}) {
    SCOPED_TRACE(c.name);
    auto d = std::make_shared<StandIn>();
    {
      cc::ScopedLock l(d->mu);
      d->failure = c.failure;
    }
    Lines lines;
    Options o = WithDiscovery(d);
    o.Discovery.Log = lines.Logger();
    Node a(o);
    auto sub = *a.ps->Subscribe("news");
    // Again and again while joined: each time the granted time (or the retry wait) has passed.
    ASSERT_TRUE(Eventually([&] { return d->Advertised("floodsub:news") >= 3; }));
    EXPECT_EQ(d->Advertised("news"), 0);
    if (c.failure) {
      EXPECT_NE(lines.sink->Text().find("Error advertising floodsub:news: boom"), std::string::npos)
          << lines.sink->Text();
    } else {
      EXPECT_EQ(lines.sink->Text().find("Error advertising"), std::string::npos);
    }

    // Leaving ends the advertisement: its context ends and no further call comes.
    sub->Cancel();
    ASSERT_TRUE(Eventually([&] { return d->LastAdvertisementEnded(); }));
    const int after = d->Advertised("floodsub:news");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(d->Advertised("floodsub:news"), after);

    // Joining again starts it again; it goes on while one subscriber of the topic is left.
    auto again = *a.ps->Subscribe("news");
    auto second = *a.ps->Subscribe("news");
    ASSERT_TRUE(Eventually([&] { return d->Advertised("floodsub:news") >= after + 3; }));
    again->Cancel();
    const int stillJoined = d->Advertised("floodsub:news");
    ASSERT_TRUE(Eventually([&] { return d->Advertised("floodsub:news") >= stillJoined + 3; }));
    EXPECT_FALSE(d->LastAdvertisementEnded());
  }
}

TEST(PubSubDiscovery, SearchesATopicShortOfPeersAndConnectsWhatItFinds) {
  struct Case {
    const char* name;
    Kind kind;
    size_t Dlo;        // gossip only
    bool keepSearching;  // after the one peer found has joined
  };
  for (const Case& c : {Case{"flood, one peer is fewer than it wants", Kind::Flood, 0, true},
                        Case{"gossip, wanting one peer", Kind::Gossip, 1, false}}) {
    SCOPED_TRACE(c.name);
    Options quiet;
    quiet.Gossip.D = 1;
    quiet.Gossip.Dlo = 1;
    quiet.Gossip.Dhi = 2;
    quiet.Gossip.HeartbeatInterval = 100ms;
    Node b(quiet, c.kind);
    Node stranger(quiet, c.kind);
    auto bsub = *b.ps->Subscribe("news");

    auto d = std::make_shared<StandIn>();
    {
      cc::ScopedLock l(d->mu);
      d->peers = {b.Info()};
    }
    Options o = WithDiscovery(d);
    if (c.kind == Kind::Gossip) {
      o.Gossip = quiet.Gossip;
      o.Gossip.Dlo = c.Dlo;
    }
    Node a(o, c.kind);
    EXPECT_EQ(d->Searched("floodsub:news"), 0);  // nothing joined, nothing searched
    auto asub = *a.ps->Subscribe("news");
    ASSERT_TRUE(Eventually([&] {
      auto peers = a.ps->ListPeers("news");
      return std::find(peers.begin(), peers.end(), b.n.id) != peers.end() &&
             (c.kind == Kind::Flood || !a.ps->MeshPeers("news").empty());
    }));
    EXPECT_FALSE(a.ConnectedTo(stranger));
    EXPECT_EQ(d->Searched("floodsub:other"), 0);

    // The peer found is a real topic peer: what it publishes arrives.
    ASSERT_TRUE(Eventually([&] {
      if (!b.ps->Publish("news", platform::AsBytes("hello"))) return false;
      auto [ctx, cancel] = cc::WithTimeout(cc::Background(), 200ms);
      auto [m, ok] = asub->Next(ctx);
      cancel();
      return ok && m->Data() == "hello";
    }));

    // With enough peers the searches stop; short of them they go on.
    const int before = d->Searched("floodsub:news");
    if (c.keepSearching) {
      ASSERT_TRUE(Eventually([&] { return d->Searched("floodsub:news") >= before + 3; }));
    } else {
      std::this_thread::sleep_for(400ms);  // twenty polls
      EXPECT_LE(d->Searched("floodsub:news"), before + 1);
    }
  }
}

TEST(PubSubDiscovery, APeerHandedOverAgainWaitsForItsBackoff) {
  struct Case {
    const char* name;
    discovery::Duration delay;
    bool reconnects;
  };
  for (const Case& c : {Case{"within the delay", 1h, false}, Case{"after the delay", 1ms, true}}) {
    SCOPED_TRACE(c.name);
    Node b;
    auto bsub = *b.ps->Subscribe("news");
    auto d = std::make_shared<StandIn>();
    {
      cc::ScopedLock l(d->mu);
      d->peers = {b.Info()};
    }
    Options o = WithDiscovery(d);
    o.Discovery.ConnectorBackoff = Fixed(c.delay);
    Node a(o);
    auto asub = *a.ps->Subscribe("news");
    ASSERT_TRUE(Eventually([&] { return a.ConnectedTo(b); }));

    // The connection goes; the searches hand b over again and again. With the short delay a
    // new connection may come before a poll sees none, so it is the old ones that must go.
    const auto old = a.host->Network().ConnsToPeer(b.n.id);
    ASSERT_FALSE(old.empty());
    ASSERT_TRUE(a.host->Network().ClosePeer(b.n.id).has_value());
    ASSERT_TRUE(Eventually([&] {
      for (const auto& c : a.host->Network().ConnsToPeer(b.n.id)) {
        if (std::find(old.begin(), old.end(), c) != old.end()) return false;
      }
      return true;
    }));
    const int before = d->Searched("floodsub:news");
    if (c.reconnects) {
      ASSERT_TRUE(Eventually([&] { return a.ConnectedTo(b); }));
    } else {
      ASSERT_TRUE(Eventually([&] { return d->Searched("floodsub:news") >= before + 5; }));
      EXPECT_FALSE(a.ConnectedTo(b));
    }
  }
}

// Advertisements that hang in the routing hold at most four blocking threads between them, and
// Close ends them.
TEST(PubSubDiscovery, CloseEndsAdvertisementsStillRunning) {
  auto d = std::make_shared<StandIn>();
  {
    cc::ScopedLock l(d->mu);
    d->hold = true;
  }
  auto a = std::make_unique<Node>(WithDiscovery(d));
  std::vector<std::shared_ptr<Subscription>> subs;
  for (int i = 0; i < 6; ++i) subs.push_back(*a->ps->Subscribe("news" + std::to_string(i)));
  auto running = [&] {
    cc::ScopedLock l(d->mu);
    int n = 0;
    for (const auto& [ns, count] : d->advertised) n += count;
    return n;
  };
  ASSERT_TRUE(Eventually([&] { return running() == 4; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(running(), 4);
  EXPECT_FALSE(d->LastAdvertisementEnded());
  a->ps->Close();  // returns only once the advertisements have
  {
    cc::ScopedLock l(d->mu);
    for (const auto& ctx : d->adContexts) EXPECT_TRUE(ctx.Err().has_value());
  }
  EXPECT_EQ(running(), 4);
  EXPECT_FALSE(a->ps->Subscribe("late").has_value());
}

TEST(PubSubDiscovery, RefusesSettingsThatCannotWork) {
  struct Case {
    const char* name;
    std::function<void(DiscoveryOptions&)> set;
    std::string error;
  };
  for (const Case& c : {
           Case{"no poll interval", [](DiscoveryOptions& o) { o.PollInterval = 0s; },
                "pubsub: discovery intervals must be positive"},
           Case{"no retry wait", [](DiscoveryOptions& o) { o.AdvertiseRetry = -1s; },
                "pubsub: discovery intervals must be positive"},
           Case{"no connector cache", [](DiscoveryOptions& o) { o.ConnectorCacheSize = 0; }, "invalid size"},
       }) {
    SCOPED_TRACE(c.name);
    auto n = swarm::testing::MakeNode(swarm::testing::Security::Plaintext);
    auto h = *host::basic::BasicHost::NewHost(cc::Background(), n.sw, {});
    Options o = WithDiscovery(std::make_shared<StandIn>());
    c.set(o.Discovery);
    auto ps = PubSub::NewFloodSub(h, o);
    ASSERT_FALSE(ps.has_value());
    EXPECT_EQ(ps.error().Text(), c.error);
    (void)h->Close();
  }
}

}  // namespace
}  // namespace p2p::pubsub

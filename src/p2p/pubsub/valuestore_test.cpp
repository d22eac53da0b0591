// The value store over publish-subscribe on real hosts (loopback TCP, floodsub, each host also
// running a DHT): a read subscribes, later publications arrive validated and the better value
// wins, late subscribers learn values from the rebroadcast, and in a tiered routing the record
// published over pubsub resolves before the DHT is asked.
#include "p2p/pubsub/valuestore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <thread>

#include "p2p/host/basic/basic_host.h"
#include "p2p/kaddht/dht.h"
#include "p2p/routing/tiered.h"
#include "p2p/swarm/testing.h"
#include "platform/concurrency/executor.h"

namespace p2p::pubsub {
namespace {

namespace cc = platform::concurrency;
namespace rt = core::routing;
using namespace std::chrono_literals;

template <class F>
bool Eventually(F cond, std::chrono::seconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// "/v/<name>": decimal sequence numbers, the highest wins.
class SequenceValidator final : public record::Validator {
 public:
  static std::optional<uint64_t> Seq(platform::ByteView v) {
    uint64_t n = 0;
    auto s = std::string_view(reinterpret_cast<const char*>(v.data()), v.size());
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return n;
  }
  platform::Result<void> Validate(std::string_view, platform::ByteView value) override {
    if (!Seq(value)) return platform::Err("not a sequence number");
    return {};
  }
  platform::Result<int> Select(std::string_view, const std::vector<platform::Bytes>& values) override {
    int best = 0;
    for (size_t i = 1; i < values.size(); ++i)
      if (*Seq(values[i]) > *Seq(values[size_t(best)])) best = int(i);
    return best;
  }
};

std::shared_ptr<record::NamespacedValidator> Validators() {
  auto v = std::make_shared<record::NamespacedValidator>();
  v->namespaces["v"] = std::make_shared<SequenceValidator>();
  return v;
}

struct Node {
  Node() : n(swarm::testing::MakeNode(swarm::testing::Security::Plaintext)) {
    host = *host::basic::BasicHost::NewHost(cc::Background(), n.sw, {});
    ps = *PubSub::NewFloodSub(host, {});
    vs = *PubsubValueStore::New(ps, Validators(), 200ms);
    kaddht::Config cfg;
    cfg.AutoRefresh = false;
    cfg.Validator = Validators();
    dht = *kaddht::IpfsDHT::New(host, cfg);
  }
  ~Node() {
    vs->Close();
    dht->Close();
    ps->Close();
    (void)host->Close();
  }
  void Connect(Node& to) {
    auto r = cc::RunSync(cc::ExecutorPool::Network().Executor(),
                         host->Connect(cc::Background(), {to.n.id, to.n.sw->ListenAddresses()}));
    ASSERT_TRUE(r) << r.error().Text();
  }
  std::string Get(const std::string& key) {
    auto v = vs->GetValue(cc::Background(), key);
    return v ? std::string(v->begin(), v->end()) : v.error().Text();
  }
  swarm::testing::Node n;
  std::shared_ptr<host::basic::BasicHost> host;
  std::shared_ptr<PubSub> ps;
  std::shared_ptr<PubsubValueStore> vs;
  std::shared_ptr<kaddht::IpfsDHT> dht;
};

TEST(PubsubValueStore, TopicOfAKey) {
  EXPECT_EQ(KeyToTopic("/ipns/abc"), "/record/L2lwbnMvYWJj");
  EXPECT_EQ(KeyToTopic(std::string("\xfb\xff", 2)), "/record/-_8");
}

TEST(PubsubValueStore, ReadersLearnTheBestValueAndLateOnesFromTheRebroadcast) {
  Node a, b, c;
  b.Connect(a);
  c.Connect(b);
  EXPECT_EQ(b.Get("/v/name"), "routing: not found");
  EXPECT_EQ(c.Get("/v/name"), "routing: not found");
  EXPECT_TRUE(b.vs->Subscribed("/v/name"));
  ASSERT_TRUE(a.vs->PutValue(cc::Background(), "/v/name", platform::AsBytes("3")));
  EXPECT_TRUE(Eventually([&] { return b.Get("/v/name") == "3" && c.Get("/v/name") == "3"; }));

  // An older value is neither kept nor spread; an invalid one is refused.
  ASSERT_TRUE(c.vs->PutValue(cc::Background(), "/v/name", platform::AsBytes("2")));
  EXPECT_FALSE(c.vs->PutValue(cc::Background(), "/v/name", platform::AsBytes("x")));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(a.Get("/v/name"), "3");
  EXPECT_EQ(c.Get("/v/name"), "3");
  ASSERT_TRUE(b.vs->PutValue(cc::Background(), "/v/name", platform::AsBytes("5")));
  EXPECT_TRUE(Eventually([&] { return a.Get("/v/name") == "5" && c.Get("/v/name") == "5"; }));

  // A node that subscribes long after the put still learns the value.
  Node d;
  d.Connect(c);
  EXPECT_EQ(d.Get("/v/name"), "routing: not found");
  EXPECT_TRUE(Eventually([&] { return d.Get("/v/name") == "5"; }));
}

// Forwards to a router and counts the value reads it is asked.
class Counting final : public rt::Routing {
 public:
  explicit Counting(std::shared_ptr<rt::Routing> r) : r_(std::move(r)) {}
  std::atomic<int> reads{0};
  cc::Chan<core::peer::AddrInfo> FindProvidersAsync(const cc::Context& ctx, const platform::cid::Cid& c, int n) override {
    return r_->FindProvidersAsync(ctx, c, n);
  }
  platform::Result<void> Provide(const cc::Context& ctx, const platform::cid::Cid& c, bool b) override {
    return r_->Provide(ctx, c, b);
  }
  platform::Result<core::peer::AddrInfo> FindPeer(const cc::Context& ctx, const core::peer::ID& id) override {
    return r_->FindPeer(ctx, id);
  }
  platform::Result<platform::Bytes> GetValue(const cc::Context& ctx, std::string_view k,
                                             const std::vector<rt::Option>& o) override {
    ++reads;
    return r_->GetValue(ctx, k, o);
  }
  platform::Result<void> PutValue(const cc::Context& ctx, std::string_view k, platform::ByteView v,
                                  const std::vector<rt::Option>& o) override {
    return r_->PutValue(ctx, k, v, o);
  }
  platform::Result<cc::Chan<platform::Bytes>> SearchValue(const cc::Context& ctx, std::string_view k,
                                                          const std::vector<rt::Option>& o) override {
    ++reads;
    return r_->SearchValue(ctx, k, o);
  }
  platform::Result<void> Bootstrap(const cc::Context& ctx) override { return r_->Bootstrap(ctx); }

 private:
  std::shared_ptr<rt::Routing> r_;
};

std::shared_ptr<rt::Routing> PubsubTier(Node& n) {
  auto c = std::make_shared<routing::Compose>();
  c->ValueStore = std::make_shared<routing::LimitedValueStore>(n.vs, std::vector<std::string>{"v"});
  return c;
}

TEST(PubsubValueStore, TieredAsksPubsubBeforeTheDht) {
  Node a, b;
  b.Connect(a);
  auto dhtA = std::make_shared<Counting>(a.dht), dhtB = std::make_shared<Counting>(b.dht);
  routing::Tiered ta({{dhtA, 1000}, {PubsubTier(a), 100}}, Validators());
  routing::Tiered tb({{dhtB, 1000}, {PubsubTier(b), 100}}, Validators());

  // The first read finds nothing over pubsub and asks the DHT; it also subscribes.
  EXPECT_TRUE(tb.GetValue(cc::Background(), "/v/key").error().Is(rt::ErrNotFound()));
  EXPECT_EQ(dhtB->reads, 1);
  ASSERT_TRUE(Eventually([&] { return a.ps->ListPeers(KeyToTopic("/v/key")).size() == 1; }));
  ASSERT_TRUE(ta.PutValue(cc::Background(), "/v/key", platform::AsBytes("9")));
  ASSERT_TRUE(Eventually([&] { return b.Get("/v/key") == "9"; }));
  auto v = tb.GetValue(cc::Background(), "/v/key");
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(*v, platform::ToBytes("9"));
  EXPECT_EQ(dhtB->reads, 1) << "the pubsub tier answered; the DHT was not asked";
  // Keys outside the pubsub namespace go straight on to the DHT.
  EXPECT_FALSE(tb.GetValue(cc::Background(), "/pk/none"));
  EXPECT_EQ(dhtB->reads, 2);
}

}  // namespace
}  // namespace p2p::pubsub

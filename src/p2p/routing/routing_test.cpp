// The routing compositions over in-memory routers that count what they are asked: tiers in
// priority order, asked one after another until one answers, puts and provides to all, the
// namespace limit, composition from parts, and the nil routing's answers.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "p2p/routing/compose.h"
#include "p2p/routing/tiered.h"
#include "platform/multiformats/multihash.h"

namespace p2p::routing {
namespace {

namespace cc = platform::concurrency;
namespace rt = core::routing;
using core::peer::AddrInfo;
using core::peer::ID;
using platform::Bytes;

// A router holding values and providers in maps; `fail` makes every call fail with that error.
class MemRouter final : public rt::Routing {
 public:
  explicit MemRouter(std::string name) : name(std::move(name)) {}
  std::string name;
  std::optional<platform::Error> fail;
  std::map<std::string, Bytes> values;
  std::vector<AddrInfo> providers;
  std::atomic<int> asked{0};
  std::mutex mu;

  platform::Result<void> failure() {
    ++asked;
    if (fail) return std::unexpected(*fail);
    return {};
  }
  cc::Chan<AddrInfo> FindProvidersAsync(const cc::Context&, const platform::cid::Cid&, int) override {
    ++asked;
    auto ch = cc::Chan<AddrInfo>::Make(providers.size());
    for (const auto& p : providers) ch.TrySend(p);
    ch.Close();
    return ch;
  }
  platform::Result<void> Provide(const cc::Context&, const platform::cid::Cid&, bool) override { return failure(); }
  platform::Result<AddrInfo> FindPeer(const cc::Context&, const ID& id) override {
    if (auto f = failure(); !f) return std::unexpected(f.error());
    for (const auto& p : providers)
      if (p.ID == id) return p;
    return std::unexpected(rt::ErrNotFound());
  }
  platform::Result<Bytes> GetValue(const cc::Context&, std::string_view key, const std::vector<rt::Option>&) override {
    if (auto f = failure(); !f) return std::unexpected(f.error());
    std::lock_guard lock(mu);
    auto it = values.find(std::string(key));
    if (it == values.end()) return std::unexpected(rt::ErrNotFound());
    return it->second;
  }
  platform::Result<void> PutValue(const cc::Context&, std::string_view key, platform::ByteView v,
                                  const std::vector<rt::Option>&) override {
    if (auto f = failure(); !f) return f;
    std::lock_guard lock(mu);
    values[std::string(key)] = Bytes(v.begin(), v.end());
    return {};
  }
  platform::Result<cc::Chan<Bytes>> SearchValue(const cc::Context& ctx, std::string_view key,
                                                const std::vector<rt::Option>& opts) override {
    auto v = GetValue(ctx, key, opts);
    if (!v && !v.error().Is(rt::ErrNotFound())) return std::unexpected(v.error());
    auto ch = cc::Chan<Bytes>::Make(1);
    if (v) ch.TrySend(*v);
    ch.Close();
    return ch;
  }
  platform::Result<void> Bootstrap(const cc::Context&) override { return failure(); }
};

// Accepts values that do not start with "bad".
class PrefixValidator final : public record::Validator {
 public:
  platform::Result<void> Validate(std::string_view, platform::ByteView v) override {
    if (v.size() >= 3 && std::string_view(reinterpret_cast<const char*>(v.data()), 3) == "bad")
      return platform::Err("bad value");
    return {};
  }
  platform::Result<int> Select(std::string_view, const std::vector<Bytes>&) override { return 0; }
};

AddrInfo Peer(int i) { return AddrInfo{ID::FromRaw(std::string{char(0), char(1), char(i)}), {}}; }

platform::cid::Cid SomeCid() {
  return *platform::cid::Cid::NewV1(0x55, *platform::multiformats::Sum(platform::AsBytes("x"), platform::multiformats::kSha2_256));
}

struct Tiers {
  // Priorities 1000, 100, 100: asked b, c, a.
  std::shared_ptr<MemRouter> a = std::make_shared<MemRouter>("a"), b = std::make_shared<MemRouter>("b"),
                             c = std::make_shared<MemRouter>("c");
  Tiered Make(std::shared_ptr<record::Validator> v = std::make_shared<PrefixValidator>()) {
    return Tiered({{a, 1000}, {b, 100}, {c, 100}}, std::move(v));
  }
};

TEST(Tiered, SortsByPriorityStably) {
  Tiers t;
  auto tiered = t.Make();
  std::vector<rt::Routing*> order;
  for (const auto& r : tiered.Routers()) order.push_back(r.Routing.get());
  EXPECT_EQ(order, (std::vector<rt::Routing*>{t.b.get(), t.c.get(), t.a.get()}));
}

TEST(Tiered, AsksTierByTierUntilOneAnswers) {
  cc::Context bg = cc::Background();
  struct Case {
    const char* name;
    std::function<void(Tiers&)> setup;
    std::string want;        // the value, or the error text
    std::vector<int> asked;  // a, b, c
  } cases[] = {
      {"first tier answers", [](Tiers& t) { t.b->values["/k/x"] = platform::ToBytes("from b"); }, "from b", {0, 1, 0}},
      {"not found passes on", [](Tiers& t) { t.a->values["/k/x"] = platform::ToBytes("from a"); }, "from a", {1, 1, 1}},
      {"unsupported passes on",
       [](Tiers& t) {
         t.b->fail = rt::ErrNotSupported();
         t.c->values["/k/x"] = platform::ToBytes("from c");
       },
       "from c",
       {0, 1, 1}},
      {"other failures are remembered, the next tier still asked",
       [](Tiers& t) {
         t.b->fail = platform::Error("b broke");
         t.a->values["/k/x"] = platform::ToBytes("from a");
       },
       "from a",
       {1, 1, 1}},
      {"an invalid value is that tier's failure",
       [](Tiers& t) {
         t.b->values["/k/x"] = platform::ToBytes("bad one");
         t.c->values["/k/x"] = platform::ToBytes("good");
       },
       "good",
       {0, 1, 1}},
      {"nobody has it", [](Tiers&) {}, "routing: not found", {1, 1, 1}},
      {"one failure is returned as it is", [](Tiers& t) { t.c->fail = platform::Error("c broke"); }, "c broke", {1, 1, 1}},
      {"several failures are joined",
       [](Tiers& t) {
         t.b->fail = platform::Error("b broke");
         t.c->fail = platform::Error("c broke");
       },
       "2 errors occurred:\n\t* b broke\n\t* c broke\n\n",
       {1, 1, 1}},
  };
  for (const auto& c : cases) {
    Tiers t;
    c.setup(t);
    auto tiered = t.Make();
    auto v = tiered.GetValue(bg, "/k/x");
    std::string got = v ? std::string(v->begin(), v->end()) : v.error().Text();
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ((std::vector<int>{t.a->asked, t.b->asked, t.c->asked}), c.asked) << c.name;
  }
}

TEST(Tiered, PutsAndProvidesGoToAll) {
  cc::Context bg = cc::Background();
  {
    Tiers t;
    t.c->fail = rt::ErrNotSupported();
    auto tiered = t.Make();
    ASSERT_TRUE(tiered.PutValue(bg, "/k/x", platform::AsBytes("v")));
    EXPECT_EQ(t.a->values.count("/k/x") + t.b->values.count("/k/x"), 2u);
    EXPECT_EQ(t.c->asked, 1);
    EXPECT_TRUE(tiered.Provide(bg, SomeCid(), true));
    EXPECT_EQ(t.a->asked, 2);
  }
  {
    Tiers t;
    t.a->fail = t.b->fail = t.c->fail = rt::ErrNotSupported();
    auto tiered = t.Make();
    EXPECT_TRUE(tiered.PutValue(bg, "/k/x", platform::AsBytes("v")).error().Is(rt::ErrNotSupported()));
    t.a->fail = platform::Error("a broke");
    EXPECT_EQ(tiered.Provide(bg, SomeCid(), true).error().Text(), "a broke");
    t.b->fail = platform::Error("b broke");
    EXPECT_EQ(tiered.Bootstrap(bg).error().Text(),
              "3 errors occurred:\n\t* b broke\n\t* routing: operation or key not supported\n\t* a broke\n\n");
  }
}

TEST(Tiered, SearchesForwardTheFirstTierThatFinds) {
  cc::Context bg = cc::Background();
  Tiers t;
  t.b->providers = {Peer(1)};
  t.c->providers = {Peer(2)};
  t.a->providers = {Peer(1), Peer(3)};
  auto tiered = t.Make();
  auto collect = [&](int count) {
    std::vector<ID> got;
    auto ch = tiered.FindProvidersAsync(bg, SomeCid(), count);
    for (;;) {
      auto [p, ok] = ch.Recv();
      if (!ok) break;
      got.push_back(p.ID);
    }
    return got;
  };
  EXPECT_EQ(collect(5), std::vector<ID>{Peer(1).ID}) << "b found someone; later tiers are not needed";
  t.b->providers.clear();
  t.c->providers.clear();
  EXPECT_EQ(collect(5), (std::vector<ID>{Peer(1).ID, Peer(3).ID}));
  EXPECT_EQ(collect(1), std::vector<ID>{Peer(1).ID});

  t.c->values["/k/x"] = platform::ToBytes("from c");
  t.a->values["/k/x"] = platform::ToBytes("from a");
  auto ch = tiered.SearchValue(bg, "/k/x");
  ASSERT_TRUE(ch);
  auto [v, ok] = ch->Recv();
  ASSERT_TRUE(ok);
  EXPECT_EQ(v, platform::ToBytes("from c"));
  EXPECT_FALSE(ch->Recv().ok);
}

TEST(Compose, LimitedValueStoreAndMissingParts) {
  cc::Context bg = cc::Background();
  auto mem = std::make_shared<MemRouter>("mem");
  auto limited = std::make_shared<LimitedValueStore>(mem, std::vector<std::string>{"ipns"});
  Compose c;
  c.ValueStore = limited;

  ASSERT_TRUE(c.PutValue(bg, "/ipns/name", platform::AsBytes("v")));
  EXPECT_EQ(*c.GetValue(bg, "/ipns/name"), platform::ToBytes("v"));
  EXPECT_TRUE(c.PutValue(bg, "/pk/x", platform::AsBytes("v")).error().Is(rt::ErrNotSupported()));
  EXPECT_TRUE(c.GetValue(bg, "/pk/x").error().Is(rt::ErrNotFound()));
  EXPECT_TRUE(c.GetValue(bg, "no-namespace").error().Is(rt::ErrNotFound()));
  auto closed = c.SearchValue(bg, "/ipnsx/a");
  ASSERT_TRUE(closed);
  EXPECT_FALSE(closed->Recv().ok);
  EXPECT_EQ(mem->values.size(), 1u);

  EXPECT_TRUE(c.FindPeer(bg, Peer(1).ID).error().Is(rt::ErrNotSupported()));
  EXPECT_TRUE(c.Provide(bg, SomeCid(), true).error().Is(rt::ErrNotSupported()));
  EXPECT_FALSE(c.FindProvidersAsync(bg, SomeCid(), 1).Recv().ok);
  EXPECT_TRUE(c.Bootstrap(bg));

  // A tier built this way stands before the others only for its namespace.
  auto other = std::make_shared<MemRouter>("dht");
  other->values["/pk/x"] = platform::ToBytes("pk");
  auto composed = std::make_shared<Compose>(c);
  Tiered tiered({{other, 1000}, {composed, 100}}, nullptr);
  EXPECT_EQ(*tiered.GetValue(bg, "/pk/x"), platform::ToBytes("pk"));
  EXPECT_EQ(*tiered.GetValue(bg, "/ipns/name"), platform::ToBytes("v"));
  EXPECT_EQ(other->asked, 1);
}

TEST(NilRouting, AnswersNothing) {
  cc::Context bg = cc::Background();
  NilRouting nil;
  EXPECT_TRUE(nil.PutValue(bg, "/k/x", platform::AsBytes("v")));
  EXPECT_TRUE(nil.Provide(bg, SomeCid(), true));
  EXPECT_TRUE(nil.Bootstrap(bg));
  auto p = nil.FindPeer(bg, Peer(1).ID);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->ID.empty());
  EXPECT_FALSE(nil.FindProvidersAsync(bg, SomeCid(), 1).Recv().ok);
  EXPECT_EQ(nil.GetValue(bg, "/k/x").error().Text(), "tried GetValue from nil routing");
  EXPECT_EQ(nil.SearchValue(bg, "/k/x").error().Text(), "tried SearchValue from nil routing");
}

}  // namespace
}  // namespace p2p::routing

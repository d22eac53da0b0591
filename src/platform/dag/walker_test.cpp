#include "platform/dag/walker.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

#include "platform/blockstore/blockstore.h"
#include "platform/datastore/datastore.h"
#include "platform/ipld/protobuf.h"
#include "platform/ipld/raw.h"

namespace platform::dag {
namespace {

using blockstore::BlockService;
using blockstore::DAGService;

// An exchange that serves blocks of a "remote" map and counts what it was asked for, so a test
// sees every node that had to come from elsewhere.
class CountingExchange final : public blockstore::Exchange {
 public:
  std::map<cid::Cid, ipld::Block> remote;
  std::map<cid::Cid, int> asked;
  Result<ipld::Block> GetBlock(const concurrency::Context&, const cid::Cid& c) override {
    std::lock_guard lk(mu_);
    ++asked[c];
    auto it = remote.find(c);
    if (it == remote.end()) return std::unexpected(blockstore::ErrNotFound());
    return it->second;
  }
  Result<std::vector<ipld::Block>> GetBlocks(const concurrency::Context& ctx,
                                             const std::vector<cid::Cid>& cids) override {
    std::vector<ipld::Block> out;
    for (const auto& c : cids) {
      if (auto b = GetBlock(ctx, c)) out.push_back(*b);
    }
    return out;
  }
  Result<void> HasBlock(const ipld::Block&) override { return {}; }
  bool IsOnline() const override { return true; }
  Result<void> Close() override { return {}; }

 private:
  std::mutex mu_;
};

struct Fixture {
  std::shared_ptr<CountingExchange> ex = std::make_shared<CountingExchange>();
  std::shared_ptr<blockstore::Blockstore> local =
      blockstore::NewBlockstore(std::make_shared<datastore::MapDatastore>());
  std::shared_ptr<DAGService> dag =
      std::make_shared<DAGService>(std::make_shared<BlockService>(local, ex));

  void Local(const ipld::Node& n) { ASSERT_TRUE(local->Put(n.AsBlock()).has_value()); }
  void Remote(const ipld::Node& n) { ex->remote.emplace(n.Cid(), n.AsBlock()); }
};

std::shared_ptr<ipld::RawNode> Leaf(const std::string& s) {
  return std::make_shared<ipld::RawNode>(ToBytes(s));
}

std::shared_ptr<ipld::ProtoNode> Inner(
    const std::vector<std::pair<std::string, std::shared_ptr<ipld::Node>>>& kids) {
  auto n = std::make_shared<ipld::ProtoNode>();
  for (const auto& [name, k] : kids) EXPECT_TRUE(n->AddNodeLink(name, *k).has_value());
  return n;
}

std::string Name(const ipld::Node& n) {
  auto raw = n.RawData();
  if (n.Links().empty()) return std::string(raw.begin(), raw.end());
  return "(" + std::to_string(n.Links().size()) + ")";
}

// root -> {a -> {x, y}, b, c -> {z}}: depth first, parents first.
struct Tree {
  std::shared_ptr<ipld::RawNode> x = Leaf("x"), y = Leaf("y"), b = Leaf("b"), z = Leaf("z");
  std::shared_ptr<ipld::ProtoNode> a = Inner({{"x", x}, {"y", y}});
  std::shared_ptr<ipld::ProtoNode> c = Inner({{"z", z}});
  std::shared_ptr<ipld::ProtoNode> root = Inner({{"a", a}, {"b", b}, {"c", c}});
  void StoreIn(Fixture& f) {
    for (std::shared_ptr<ipld::Node> n : {std::shared_ptr<ipld::Node>(x), std::shared_ptr<ipld::Node>(y),
                                          std::shared_ptr<ipld::Node>(b), std::shared_ptr<ipld::Node>(z),
                                          std::shared_ptr<ipld::Node>(a), std::shared_ptr<ipld::Node>(c)}) {
      f.Local(*n);
    }
  }
};

TEST(DagWalker, IteratesPausesResumesAndEnds) {
  Fixture f;
  Tree t;
  t.StoreIn(f);
  Walker w(t.root, f.dag, concurrency::Background());
  std::vector<std::string> seen;
  // Pause after every leaf: each Iterate goes on after the node it stopped at.
  for (int i = 0; i < 4; ++i) {
    auto r = w.Iterate([&](const ipld::Node& n) -> Result<void> {
      seen.push_back(Name(n));
      if (n.Links().empty()) w.Pause();
      return {};
    });
    ASSERT_TRUE(r.has_value()) << i;
    seen.push_back("|");
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"(3)", "(2)", "x", "|", "y", "|", "b", "|", "(1)",
                                            "z", "|"}));
  // Nothing is left: the end is its own answer, also when asked again.
  for (int i = 0; i < 2; ++i) {
    auto r = w.Iterate([&](const ipld::Node&) -> Result<void> { return Err("no visit"); });
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrEndOfDag()));
  }
  // A visitor's error ends the walk with that error.
  Walker w2(t.root, f.dag, concurrency::Background());
  int visits = 0;
  auto r = w2.Iterate([&](const ipld::Node&) -> Result<void> {
    return ++visits == 3 ? Err("stop here") : Result<void>{};
  });
  EXPECT_EQ(r.error().Text(), "stop here");
  EXPECT_EQ(visits, 3);
}

TEST(DagWalker, SeekChoosesChildrenAndNextChildEnds) {
  Fixture f;
  Tree t;
  t.StoreIn(f);
  Walker w(t.root, f.dag, concurrency::Background());
  std::vector<std::string> seen;
  // Descend to the third child of the root, then the first below it.
  ASSERT_TRUE(w.Seek([&](const ipld::Node& n) -> Result<void> {
                 seen.push_back(Name(n));
                 if (n.Links().size() == 3) {
                   EXPECT_TRUE(w.NextChild());
                   EXPECT_TRUE(w.NextChild());
                   EXPECT_EQ(w.ActiveChildIndex(), 2u);
                 }
                 return {};
               }).has_value());
  EXPECT_EQ(seen, (std::vector<std::string>{"(3)", "(1)", "z"}));
  // Iterating on continues after the sought leaf.
  seen.clear();
  auto r = w.Iterate([&](const ipld::Node& n) -> Result<void> {
    seen.push_back(Name(n));
    return {};
  });
  EXPECT_TRUE(r.error().Is(ErrEndOfDag()));
  EXPECT_TRUE(seen.empty());

  // Turning past the last child stops the descent without error.
  Walker w2(t.root, f.dag, concurrency::Background());
  seen.clear();
  ASSERT_TRUE(w2.Seek([&](const ipld::Node& n) -> Result<void> {
                  seen.push_back(Name(n));
                  while (w2.NextChild()) {
                  }
                  return {};
                }).has_value());
  EXPECT_EQ(seen, (std::vector<std::string>{"(3)"}));
}

// A child the take hook deals with is passed without a fetch or a visit and counts as entered
// (the upcoming links move past it); a Pause from the hook stops Iterate right after it; a child
// it declines, and every node of Seek, is fetched and visited as before.
TEST(DagWalker, TakenChildrenArePassedWithoutAFetch) {
  Fixture f;
  Tree t;
  t.StoreIn(f);
  // Leaves asked for come only from the exchange, so a fetch of one shows.
  for (const auto& n : {t.x, t.y, t.b, t.z}) {
    ASSERT_TRUE(f.local->DeleteBlock(n->Cid()).has_value());
    f.Remote(*n);
  }
  struct Case {
    std::string name;
    std::set<std::string> take;  // link names the hook takes
    std::string pauseAt;         // the hook pauses after taking this one
    std::vector<std::string> seen;
    std::vector<std::string> fetched;  // leaves fetched from the exchange
  };
  const Case cases[] = {
      {"every leaf taken", {"x", "y", "b", "z"}, "", {"(3)", "(2)", "+x", "+y", "+b", "(1)", "+z"}, {}},
      {"some taken", {"y", "z"}, "", {"(3)", "(2)", "x", "+y", "b", "(1)", "+z"}, {"x", "b"}},
      {"none taken", {}, "", {"(3)", "(2)", "x", "y", "b", "(1)", "z"}, {"x", "y", "b", "z"}},
      {"a pause from the hook", {"x", "y", "b", "z"}, "y",
       {"(3)", "(2)", "+x", "+y", "|", "+b", "(1)", "+z"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.ex->asked.clear();
    Walker w(t.root, f.dag, concurrency::Background());
    std::vector<std::string> seen;
    w.SetTake([&](const ipld::Link& l) {
      if (!c.take.contains(l.Name)) return false;
      seen.push_back("+" + l.Name);
      if (l.Name == c.pauseAt) w.Pause();
      return true;
    });
    for (;;) {
      auto r = w.Iterate([&](const ipld::Node& n) -> Result<void> {
        seen.push_back(Name(n));
        return {};
      });
      if (!r) {
        EXPECT_TRUE(r.error().Is(ErrEndOfDag())) << r.error().Text();
        break;
      }
      seen.push_back("|");
      if (c.pauseAt == "y") {
        // Paused right after y: only b and c's link are left.
        std::vector<std::string> upcoming;
        w.ForEachUpcoming([&](const ipld::Link& l) {
          upcoming.push_back(l.Name);
          return true;
        });
        EXPECT_EQ(upcoming, (std::vector<std::string>{"b", "c"}));
      }
    }
    EXPECT_EQ(seen, c.seen);
    std::vector<std::string> fetched;
    for (const auto& n : {t.x, t.y, t.b, t.z}) {
      if (f.ex->asked.contains(n->Cid())) fetched.push_back(Name(*n));
    }
    EXPECT_EQ(fetched, c.fetched);
  }
  // Seek never asks the hook: it lands in a leaf it fetched.
  f.ex->asked.clear();
  Walker w(t.root, f.dag, concurrency::Background());
  w.SetTake([](const ipld::Link&) { return true; });
  std::vector<std::string> seen;
  ASSERT_TRUE(w.Seek([&](const ipld::Node& n) -> Result<void> {
                 seen.push_back(Name(n));
                 return {};
               }).has_value());
  EXPECT_EQ(seen, (std::vector<std::string>{"(3)", "(2)", "x"}));
  EXPECT_EQ(f.ex->asked.count(t.x->Cid()), 1u);
}

TEST(DagWalker, FetchesUnderItsContext) {
  Fixture f;
  Tree t;
  t.StoreIn(f);
  ASSERT_TRUE(f.local->DeleteBlock(t.a->Cid()).has_value());
  f.Remote(*t.a);
  Walker w(t.root, f.dag, concurrency::Background());
  auto [ctx, cancel] = concurrency::WithCancel(concurrency::Background());
  cancel();
  w.SetContext(ctx);
  auto r = w.Iterate([](const ipld::Node&) -> Result<void> { return {}; });
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().Is(ErrEndOfDag()));
  EXPECT_EQ(f.ex->asked.count(t.a->Cid()), 0u);  // the cancelled context stopped the fetch
  // A live context again: the walk continues where it failed.
  w.SetContext(concurrency::Background());
  std::vector<std::string> seen;
  r = w.Iterate([&](const ipld::Node& n) -> Result<void> {
    seen.push_back(Name(n));
    return {};
  });
  EXPECT_TRUE(r.error().Is(ErrEndOfDag()));
  EXPECT_EQ(seen, (std::vector<std::string>{"(2)", "x", "y", "b", "(1)", "z"}));
}

// The diff walk fetches only the nodes of `to` that `from` does not already hold; nodes under
// a shared link are never asked for.
TEST(DagDiffWalk, FetchesOnlyWhatFromLacks) {
  Fixture f;
  Tree from;
  from.StoreIn(f);
  f.Local(*from.root);
  // to: a unchanged (shared, with its leaves kept only remotely so a fetch would show), b
  // replaced, c changed below (z replaced), and a new big subtree d under a renamed link.
  auto b2 = Leaf("b2");
  auto z2 = Leaf("z2");
  auto c2 = Inner({{"z", z2}});
  auto d1 = Leaf("d1"), d2 = Leaf("d2");
  auto d = Inner({{"1", d1}, {"2", d2}});
  auto to = Inner({{"a", from.a}, {"b", b2}, {"c", c2}, {"d", d}, {"moved-b", from.b}});
  for (std::shared_ptr<ipld::Node> n : std::vector<std::shared_ptr<ipld::Node>>{to, b2, z2, c2, d, d1, d2}) {
    f.Remote(*n);
  }
  ASSERT_TRUE(f.local->DeleteBlock(from.x->Cid()).has_value());
  f.Remote(*from.x);

  std::vector<cid::Cid> fetched;
  auto r = DiffEnumerate(concurrency::Background(), *f.dag, from.root->Cid(), to->Cid(),
                         [&](const ipld::Node& n) { fetched.push_back(n.Cid()); });
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  std::map<cid::Cid, int> want;
  for (std::shared_ptr<ipld::Node> n : std::vector<std::shared_ptr<ipld::Node>>{to, b2, z2, c2, d, d1, d2}) {
    want[n->Cid()] = 1;
  }
  EXPECT_EQ(f.ex->asked, want);  // each new node asked once, nothing else
  std::sort(fetched.begin(), fetched.end());
  std::vector<cid::Cid> wantFetched;
  for (auto& [c, n] : want) wantFetched.push_back(c);
  EXPECT_EQ(fetched, wantFetched);
  // The same CID on both sides fetches nothing.
  f.ex->asked.clear();
  ASSERT_TRUE(DiffEnumerate(concurrency::Background(), *f.dag, to->Cid(), to->Cid()).has_value());
  EXPECT_TRUE(f.ex->asked.empty());
  // A node nowhere to be had names itself.
  auto missing = Leaf("nowhere");
  auto bad = DiffEnumerate(concurrency::Background(), *f.dag, from.root->Cid(), missing->Cid());
  EXPECT_TRUE(bad.error().Text().starts_with("get " + missing->Cid().String() + ": "))
      << bad.error().Text();
}

}  // namespace
}  // namespace platform::dag

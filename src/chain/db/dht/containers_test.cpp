#include "chain/db/dht/containers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace chain::db::dht {
namespace {

using namespace std::chrono_literals;

TEST(KeyedDequeTest, KeysAndElementsStayInStep) {
  keyedDeque<std::string, int> q;
  q.Push("a", 1);
  auto firstA = q.Get("a");
  q.Push("b", 2);
  q.Push("a", 3);  // a moves to the back with its new value
  EXPECT_EQ(q.Len(), 2u);
  std::vector<int> order;
  q.Iter([&](const auto& e) { order.push_back(e->Value); });
  EXPECT_EQ(order, (std::vector<int>{2, 3}));
  // The replaced element has no key any more: removing it changes nothing.
  EXPECT_EQ(q.Remove(firstA), std::nullopt);
  EXPECT_EQ(q.Len(), 2u);
  EXPECT_EQ(q.Remove(q.Front()), 2);
  EXPECT_EQ(q.Len(), 1u);
  EXPECT_EQ(q.IndexSizes(), (std::pair<size_t, size_t>{1, 1}));
  EXPECT_FALSE(q.HasKey("b"));
  EXPECT_EQ(q.Delete("zz"), std::nullopt);
  EXPECT_EQ(q.Delete("a"), 3);
  q.Push("c", 4);
  q.Clear();
  EXPECT_EQ(q.Len(), 0u);
  EXPECT_EQ(q.IndexSizes(), (std::pair<size_t, size_t>{0, 0}));
}

// A key pushed again takes its place at the back in one step; pushes of the same few keys
// from several threads at once, with removals by element between them, must leave exactly one
// element per key, both tables naming the same pairs, and every element removable by itself.
TEST(KeyedDequeTest, PushesAgainFromManyThreadsKeepOneElementPerKey) {
  keyedDeque<std::string, int> q;
  q.Push("a", 1);
  q.Push("b", 2);
  q.Push("a", 3);
  auto a = q.Get("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(q.Back(), a);
  EXPECT_EQ(q.Remove(a), 3);  // the element put in by the second push is the key's own
  EXPECT_EQ(q.IndexSizes(), (std::pair<size_t, size_t>{1, 1}));

  constexpr int kThreads = 8, kRounds = 2000, kKeys = 5;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::string key(1, char('k' + (i + t) % kKeys));
        q.Push(key, t * kRounds + i);
        if (i % 7 == 0)
          if (auto e = q.Get(key)) q.Remove(e);
      }
    });
  for (auto& t : ts) t.join();
  std::vector<int> values;
  q.Iter([&](const auto& e) { values.push_back(e->Value); });
  EXPECT_EQ(values.size(), q.Len());
  EXPECT_LE(q.Len(), size_t(kKeys + 1));
  EXPECT_EQ(q.IndexSizes(), (std::pair<size_t, size_t>{q.Len(), q.Len()}));
  while (auto f = q.Front()) ASSERT_TRUE(q.Remove(f)) << "an element without its key";
  EXPECT_EQ(q.IndexSizes(), (std::pair<size_t, size_t>{0, 0}));
}

TEST(SyncedListTest, PositionsAndWalks) {
  syncedList<int> l, other;
  int walked = 0;
  l.Iter([&](const auto&) { ++walked; });
  EXPECT_EQ(walked, 0);
  auto two = l.PushBack(2);
  l.PushFront(1);
  l.InsertAfter(3, two);
  auto foreign = other.PushBack(9);
  EXPECT_EQ(l.InsertBefore(7, foreign), nullptr);
  EXPECT_EQ(l.InsertAfter(7, nullptr), nullptr);
  EXPECT_EQ(l.Remove(foreign), std::nullopt);
  std::vector<int> seen;
  l.Iter([&](const auto& e) { seen.push_back(e->Value); });
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(l.Remove(two), 2);
  EXPECT_EQ(l.Remove(two), std::nullopt);  // already out
  EXPECT_EQ(l.InsertBefore(5, two), nullptr);
  EXPECT_EQ(l.Len(), 2u);
  EXPECT_EQ(other.Len(), 1u);
}

TEST(SyncedMapTest, WalkHoldsTheReadLockUntilItEnds) {
  syncedMap<std::string, int> m;
  m.Set("a", 1);
  m.Set("b", 2);
  std::atomic<bool> written{false};
  std::thread writer;
  m.Iter([&](const auto&) {
    if (!writer.joinable()) writer = std::thread([&] {
        m.Set("c", 3);
        written = true;
      });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(written.load());  // the writer waits for the walk
  });
  writer.join();
  EXPECT_TRUE(written.load());
  EXPECT_EQ(m.Len(), 3u);
  m.DeleteMulti({"a", "c", "zz"});
  EXPECT_EQ(m.Get("b"), 2);
  EXPECT_FALSE(m.Has("a"));
}

TEST(BlackListTest, Table) {
  blackList bl(8, 1h);
  bl.insert("10.0.0.1", -1);
  EXPECT_TRUE(bl.in("10.0.0.1", 1));
  EXPECT_TRUE(bl.in("10.0.0.1", 6881));
  bl.insert("10.0.0.2", 6881);
  EXPECT_TRUE(bl.in("10.0.0.2", 6881));
  EXPECT_FALSE(bl.in("10.0.0.2", 6882));
  bl.delete_("10.0.0.1", -1);
  EXPECT_FALSE(bl.in("10.0.0.1", 1));
  EXPECT_EQ(blackList::genKey("1.2.3.4", -1), "1.2.3.4");
  EXPECT_EQ(blackList::genKey("1.2.3.4", 80), "1.2.3.4:80");

  blackList one(1, 1h);
  one.insert("10.0.0.1", 1);
  one.insert("10.0.0.2", 2);  // full: ignored
  EXPECT_FALSE(one.in("10.0.0.2", 2));
  EXPECT_EQ(one.Len(), 1u);
}

TEST(BlackListTest, ExpiredEntriesGo) {
  blackList bl(100, 0s);  // every address-and-port entry is expired at once
  bl.insert("10.0.0.3", 1);
  EXPECT_EQ(bl.Len(), 1u);
  EXPECT_FALSE(bl.in("10.0.0.3", 1));
  EXPECT_EQ(bl.Len(), 0u);  // removed by that look-up
  bl.insert("10.0.0.4", -1);
  EXPECT_TRUE(bl.in("10.0.0.4", 5));  // a whole-IP entry blocks whatever its age
  bl.insert("10.0.0.5", 5);
  // The sweeper removes both, on its own thread, and stops with the list.
  bl.StartSweeper(10ms);
  for (int i = 0; i < 1000 && bl.Len() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(bl.Len(), 0u);
  bl.StopSweeper();
}

}  // namespace
}  // namespace chain::db::dht

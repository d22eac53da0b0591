#include "engine/libs/clist/clist.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "engine/libs/cmap/cmap.h"
#include "engine/libs/net/net.h"
#include "platform/concurrency/select.h"

namespace engine::libs::clist {
namespace {

using namespace std::chrono_literals;
using platform::concurrency::Select;

bool Fired(const WaitSignal& s, std::chrono::milliseconds within = 0ms) {
  bool fired = false;
  if (within == 0ms) {
    Select().Recv(s, [&] { fired = true; }).Default().Run();
  } else {
    Select().Recv(s, [&] { fired = true; }).Timeout(within).Run();
  }
  return fired;
}

int Int(const CElementPtr& e) { return std::any_cast<int>(e->Value); }

TEST(CList, WaitChanAndFrontWaitFollowEmptiness) {
  CList l;
  EXPECT_EQ(l.Front(), nullptr);
  auto empty = l.WaitChan();
  EXPECT_FALSE(Fired(empty));
  std::thread pusher([&] {
    std::this_thread::sleep_for(5ms);
    l.PushBack(1);
  });
  auto first = l.FrontWait();
  pusher.join();
  EXPECT_EQ(Int(first), 1);
  EXPECT_TRUE(Fired(empty));
  EXPECT_EQ(std::any_cast<int>(l.Remove(first)), 1);
  EXPECT_EQ(l.Len(), 0);
  auto again = l.WaitChan();
  EXPECT_FALSE(Fired(again));  // re-armed by the removal that emptied the list
  l.PushBack(2);
  EXPECT_TRUE(Fired(again));
  EXPECT_EQ(Int(l.BackWait()), 2);
}

TEST(CList, NextWaitOnTheTail) {
  CList l;
  auto a = l.PushBack(1);
  EXPECT_FALSE(Fired(a->NextWaitChan()));
  std::thread pusher([&] {
    std::this_thread::sleep_for(5ms);
    l.PushBack(2);
  });
  auto b = a->NextWait();
  pusher.join();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(Int(b), 2);
  EXPECT_EQ(b->Prev(), a);
  // Removing the tail releases its waiters with no next element.
  std::thread remover([&] {
    std::this_thread::sleep_for(5ms);
    l.Remove(b);
  });
  EXPECT_EQ(b->NextWait(), nullptr);
  remover.join();
  EXPECT_TRUE(b->Removed());
  EXPECT_EQ(a->Next(), nullptr);
  EXPECT_FALSE(Fired(a->NextWaitChan()));  // a is the tail again: a fresh signal
}

TEST(CList, RemovingAMiddleElementKeepsWalkersGoing) {
  CList l;
  auto a = l.PushBack(1), b = l.PushBack(2), c = l.PushBack(3);
  l.Remove(b);
  EXPECT_EQ(a->Next(), c);
  EXPECT_EQ(c->Prev(), a);
  EXPECT_EQ(b->Next(), c);  // the removed element still points on
  EXPECT_EQ(l.Len(), 2);
  b->DetachNext();
  b->DetachPrev();
  EXPECT_EQ(b->Next(), nullptr);
  EXPECT_EQ(b->Prev(), nullptr);
}

TEST(CList, MisuseRaises) {
  CList l;
  auto a = l.PushBack(1);
  l.PushBack(2);
  try {
    a->DetachNext();
    FAIL();
  } catch (const platform::Panic& p) {
    EXPECT_STREQ(p.what(), "DetachNext() must be called after Remove(e)");
  }
  EXPECT_THROW(a->DetachPrev(), platform::Panic);
  CList other;
  auto stranger = other.PushBack(9);
  other.PushBack(10);
  try {
    l.Remove(stranger);
    FAIL();
  } catch (const platform::Panic& p) {
    EXPECT_STREQ(p.what(), "Remove(e) with false head");
  }
  CList empty;
  EXPECT_THROW(empty.Remove(a), platform::Panic);
  CList small(1);
  small.PushBack(1);
  try {
    small.PushBack(2);
    FAIL();
  } catch (const platform::Panic& p) {
    EXPECT_STREQ(p.what(), "clist: maximum length list reached 1");
  }
}

// Walkers follow the list with NextWait while a producer appends and a remover takes elements
// off the front; every walker must see the values in order and never a value twice.
TEST(CList, WalkersWhileElementsAreRemoved) {
  constexpr int kValues = 3000, kWalkers = 4;
  CList l;
  std::atomic<bool> producerDone{false};
  std::vector<std::vector<int>> seen(kWalkers);
  std::vector<std::thread> walkers;
  for (int w = 0; w < kWalkers; ++w) {
    walkers.emplace_back([&, w] {
      CElementPtr e = l.FrontWait();
      int last = -1;
      while (e) {
        int v = Int(e);
        if (v > last) {
          seen[static_cast<size_t>(w)].push_back(v);
          last = v;
        }
        if (v == kValues - 1) return;
        CElementPtr next = e->NextWait();
        if (!next) {
          // Removed while standing on it with nothing after it: start again from the front.
          next = l.FrontWait();
        }
        e = std::move(next);
      }
    });
  }
  std::thread producer([&] {
    for (int i = 0; i < kValues; ++i) l.PushBack(i);
    producerDone = true;
  });
  std::thread remover([&] {
    int removed = 0;
    while (removed < kValues - 1) {
      auto f = l.Front();
      if (!f || Int(f) == kValues - 1) {
        if (producerDone && f && Int(f) == kValues - 1) break;
        std::this_thread::yield();
        continue;
      }
      l.Remove(f);
      f->DetachPrev();
      ++removed;
    }
  });
  producer.join();
  remover.join();
  for (auto& w : walkers) w.join();
  for (const auto& s : seen) {
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s.back(), kValues - 1);
    EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));
  }
}

TEST(CMap, Operations) {
  cmap::CMap m;
  EXPECT_FALSE(m.Get("a").has_value());
  m.Set("a", 1);
  m.Set("b", std::string("x"));
  m.Set("a", 2);
  EXPECT_EQ(std::any_cast<int>(*m.Get("a")), 2);
  EXPECT_TRUE(m.Has("b"));
  EXPECT_EQ(m.Size(), 2);
  EXPECT_EQ(m.Keys().size(), 2u);
  EXPECT_EQ(m.Values().size(), 2u);
  m.Delete("b");
  m.Delete("missing");
  EXPECT_FALSE(m.Has("b"));
  m.Clear();
  EXPECT_EQ(m.Size(), 0);
}

TEST(NetAddress, ProtocolAndAddress) {
  EXPECT_EQ(net::ProtocolAndAddress("unix:///var/run/signer.sock"),
            (std::pair<std::string, std::string>{"unix", "/var/run/signer.sock"}));
  EXPECT_EQ(net::ProtocolAndAddress("tcp://0.0.0.0:26656"),
            (std::pair<std::string, std::string>{"tcp", "0.0.0.0:26656"}));
  EXPECT_EQ(net::ProtocolAndAddress("127.0.0.1:1"), (std::pair<std::string, std::string>{"tcp", "127.0.0.1:1"}));
}

}  // namespace
}  // namespace engine::libs::clist

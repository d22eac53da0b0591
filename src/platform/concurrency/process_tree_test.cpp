// Process trees, the topic hub and the buffer pool.
#include "platform/concurrency/process_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/concurrency/buffer_pool.h"
#include "platform/concurrency/executor.h"
#include "platform/concurrency/topic_hub.h"

namespace platform::concurrency {
namespace {

using namespace std::chrono_literals;

TEST(ProcessTree, ClosesChildrenNewestFirstThenTasksThenTeardown) {
  std::vector<std::string> log;
  Mutex mu;
  auto note = [&](std::string s) {
    ScopedLock lock(mu);
    log.push_back(std::move(s));
  };
  auto root = Process::New([&]() -> Result<void> {
    note("root teardown");
    return Err("root failed");
  });
  auto a = root->NewChild([&]() -> Result<void> {
    note("a teardown");
    return {};
  });
  auto b = root->NewChild([&]() -> Result<void> {
    note("b teardown");
    return {};
  });
  auto grandchild = b->NewChild([&]() -> Result<void> {
    note("b.1 teardown");
    return {};
  });
  // A task that ends only with the context, and notes when it does.
  ASSERT_TRUE(root->Go([&](Context ctx) -> Task<void> {
    co_await AsyncDone(ctx);
    co_await AsyncSleep(10ms);
    note("root task");
  }));
  ASSERT_TRUE(a->GoThread("a-loop", [&](Context ctx) {
    ctx.Done().Recv();
    note("a thread");
  }));

  auto r = root->Close();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "root failed");
  // Children close newest first (each after its own children and tasks); the root's task
  // ends with the root's context, so it may finish while the children close, but always
  // before the root's teardown, which comes last.
  auto at = [&](const std::string& what) {
    return std::find(log.begin(), log.end(), what) - log.begin();
  };
  ASSERT_EQ(log.size(), 6u);
  EXPECT_LT(at("b.1 teardown"), at("b teardown"));
  // (a's thread ends with the root's context, which ends first of all: it may note its end
  // before b is closed, but always before a's own teardown.)
  EXPECT_LT(at("b teardown"), at("a teardown"));
  EXPECT_LT(at("a thread"), at("a teardown"));
  EXPECT_LT(at("root task"), at("root teardown"));
  EXPECT_EQ(log.back(), "root teardown");
  const std::vector<std::string> want = log;

  // A second close is harmless and reports the same.
  auto again = root->Close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "root failed");
  EXPECT_EQ(log.size(), want.size());
  // Nothing new starts on a closed process.
  EXPECT_EQ(root->NewChild(), nullptr);
  EXPECT_FALSE(root->Go([](Context) -> Task<void> { co_return; }));
  EXPECT_TRUE(a->Closing());
}

TEST(ProcessTree, PeriodicChildRunsUntilClose) {
  auto p = Process::New();
  std::atomic<int> runs{0};
  ASSERT_TRUE(p->Every(5ms, [&](Context) -> Task<void> {
    runs++;
    co_return;
  }));
  for (int i = 0; i < 1000 && runs < 3; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_GE(runs.load(), 3);
  ASSERT_TRUE(p->Close());
  const int after = runs.load();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(runs.load(), after);
}

TEST(ProcessTree, ClosesWhenContextEndsAndConcurrentClosesAgree) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> teardowns{0};
  auto p = Process::New([&]() -> Result<void> {
    teardowns++;
    std::this_thread::sleep_for(10ms);
    return {};
  });
  p->CloseAfter(ctx);
  cancel();
  for (int i = 0; i < 1000 && !p->Closing(); ++i) std::this_thread::sleep_for(5ms);
  std::vector<std::thread> closers;
  for (int i = 0; i < 4; ++i) closers.emplace_back([&] { EXPECT_TRUE(p->Close()); });
  for (auto& t : closers) t.join();
  EXPECT_EQ(teardowns.load(), 1);
}

// A long-lived parent that makes and closes a child per connection keeps only the open ones:
// a closed child is let go of by its parent and freed once its last user drops it.
TEST(ProcessTree, ClosedChildrenLeaveTheirParent) {
  auto root = Process::New();
  std::vector<std::weak_ptr<Process>> closed;
  auto open = root->NewChild();
  for (int i = 0; i < 1000; ++i) {
    auto child = root->NewChild();
    ASSERT_TRUE(child);
    auto grandchild = child->NewChild();
    EXPECT_TRUE(child->Close());
    EXPECT_TRUE(grandchild->Closing());
    closed.push_back(child);
  }
  for (auto& w : closed) EXPECT_TRUE(w.expired());
  // The open child is still the parent's: it closes with it.
  EXPECT_FALSE(open->Closing());
  EXPECT_TRUE(root->Close());
  EXPECT_TRUE(open->Closing());
}

TEST(TopicHub, OnceEachRules) {
  TopicHub<int> hub;
  auto q = Chan<int>::Make(4);
  // A repeated topic counts once.
  hub.SubOnceEach(q, {"a", "b", "a"});
  hub.Publish("a", 1);
  hub.Publish("a", 2);  // q has left "a": not delivered
  hub.Publish("c", 3);  // nobody's topic
  EXPECT_EQ(q.Recv().value, 1);
  EXPECT_FALSE(q.TryRecv().has_value());
  hub.Publish("b", 4);
  EXPECT_EQ(q.Recv().value, 4);
  // Left its last topic: closed by the hub.
  EXPECT_FALSE(q.Recv().ok);

  // Unsubscribe takes the queue off every topic (and closes it).
  auto u = Chan<int>::Make(4);
  hub.SubOnceEach(u, {"x", "y"});
  hub.Unsub(u);
  hub.Publish("x", 9);
  EXPECT_FALSE(u.Recv().ok);

  // Shutdown closes every queue; later calls do nothing.
  auto s1 = Chan<int>::Make(1);
  auto s2 = Chan<int>::Make(1);
  hub.SubOnceEach(s1, {"p"});
  hub.Sub(s2, {"p"});
  hub.Shutdown();
  EXPECT_FALSE(s1.Recv().ok);
  EXPECT_FALSE(s2.Recv().ok);
  hub.Publish("p", 1);
}

TEST(TopicHub, WaitingAndDropOldestDelivery) {
  TopicHub<int> hub;
  // A waiting queue gets every message, in order, however slow its reader.
  auto slow = Chan<int>::Make(1);
  auto lossy = Chan<int>::Make(2);
  // Delivery follows the order of subscription: the lossy queue has each message before the
  // slow one gets it.
  hub.Sub(lossy, {"t"}, TopicHub<int>::Delivery::kDropOldest);
  hub.Sub(slow, {"t"});
  std::thread publisher([&] {
    for (int i = 0; i < 5; ++i) hub.Publish("t", i);
  });
  std::vector<int> got;
  for (int i = 0; i < 5; ++i) got.push_back(slow.Recv().value);
  publisher.join();
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
  // The drop-oldest queue kept the newest two.
  EXPECT_EQ(lossy.Recv().value, 3);
  EXPECT_EQ(lossy.Recv().value, 4);

  // Coroutines publish and subscribe without blocking a thread.
  auto q = Chan<int>::Make(1);
  RunSync(ExecutorPool::Network().Executor(), [](TopicHub<int>& hub, Chan<int> q) -> Task<void> {
    // (g++ 12 mishandles string literals as co_await arguments; named values instead.)
    std::vector<std::string> topics = {"k"};
    std::string topic = "k";
    co_await hub.AsyncSubOnceEach(q, topics);
    co_await hub.AsyncPublish(topic, 42);
  }(hub, q));
  EXPECT_EQ(q.Recv().value, 42);
  EXPECT_FALSE(q.Recv().ok);
}

// Subscribers that misbehave cost only themselves: a reader that never reads, a queue
// without a buffer under drop-oldest, a queue its subscriber closed.
TEST(TopicHub, StalledOrClosedSubscribersDoNotHoldUpTheHub) {
  TopicHub<int> hub;
  auto stalled = Chan<int>::Make(1);
  auto unbuffered = Chan<int>::Make();
  auto selfClosed = Chan<int>::Make(1);
  auto reader = Chan<int>::Make(8);
  hub.Sub(stalled, {"t"});
  hub.Sub(unbuffered, {"t"}, TopicHub<int>::Delivery::kDropOldest);
  hub.Sub(selfClosed, {"t"});
  selfClosed.Close();
  hub.Publish("t", 1);  // fills the stalled queue
  hub.Publish("t", 2);  // the hub now waits for room in it
  // Unsubscribing the stalled queue ends that wait and drops the message it was for.
  hub.Unsub(stalled);
  EXPECT_EQ(stalled.Recv().value, 1);
  EXPECT_FALSE(stalled.Recv().ok);
  // The hub goes on: nobody ever waited on the unbuffered queue, so it got nothing.
  hub.Sub(reader, {"t"});
  hub.Publish("t", 3);
  EXPECT_EQ(reader.Recv().value, 3);
  EXPECT_FALSE(unbuffered.TryRecv().has_value());

  // Shutdown gets through while the hub waits on a queue nobody reads.
  auto stalled2 = Chan<int>::Make(1);
  hub.Sub(stalled2, {"u"});
  hub.Publish("u", 1);
  hub.Publish("u", 2);
  hub.Shutdown();
  EXPECT_EQ(stalled2.Recv().value, 1);
  EXPECT_FALSE(stalled2.Recv().ok);
  EXPECT_FALSE(reader.Recv().ok);
}

TEST(BufferPool, SizeClassesAndReuse) {
  BufferPool pool(2);
  struct Case {
    size_t n;
    size_t capacity;
  };
  for (Case c : {Case{0, 64}, Case{1, 64}, Case{64, 64}, Case{65, 128}, Case{1000, 1024},
                 Case{4 << 20, 4 << 20}}) {
    Bytes b = pool.Get(c.n);
    EXPECT_EQ(b.size(), c.n);
    EXPECT_EQ(b.capacity(), c.capacity) << c.n;
  }
  // Above the largest class: a plain buffer, not kept.
  Bytes huge = pool.Get((4 << 20) + 1);
  pool.Put(std::move(huge));
  EXPECT_EQ(pool.Idle(), 0u);

  Bytes a = pool.Get(100);
  const uint8_t* where = a.data();
  pool.Put(std::move(a));
  Bytes again = pool.Get(120);
  EXPECT_EQ(again.data(), where);
  EXPECT_EQ(again.size(), 120u);
  // Foreign capacities are not kept; each class keeps a bounded number.
  BufferPool small(2);
  small.Put(Bytes(100));
  EXPECT_EQ(small.Idle(), 0u);
  Bytes x = small.Get(10), y = small.Get(10), z = small.Get(10);
  small.Put(std::move(x));
  small.Put(std::move(y));
  small.Put(std::move(z));
  EXPECT_EQ(small.Idle(), 2u);

  // Concurrent use.
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&pool, t] {
      for (int i = 0; i < 2000; ++i) {
        Bytes b = pool.Get(static_cast<size_t>((i * 37 + t) % 5000));
        if (!b.empty()) b[0] = static_cast<uint8_t>(i);
        pool.Put(std::move(b));
      }
    });
  }
  for (auto& th : ts) th.join();
}

}  // namespace
}  // namespace platform::concurrency

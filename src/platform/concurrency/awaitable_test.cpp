// The awaitable forms of channels, Select and timers, mirroring the blocking forms' cases,
// and the executors, serial queues and the blocking pool they run on.
#include "platform/concurrency/awaitable.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/concurrency/executor.h"
#include "platform/concurrency/serial_queue.h"
#include "platform/concurrency/thread.h"
#include "platform/concurrency/timer.h"
#include "platform/error.h"

namespace platform::concurrency {
namespace {

using namespace std::chrono_literals;

AnyExecutor Net() { return ExecutorPool::Network().Executor(); }

template <class T>
T Await(Task<T> t) {
  return RunSync(Net(), std::move(t));
}

std::string ThreadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(AwaitableChan, SendRecvBetweenCoroutineAndThread) {
  struct Case {
    const char* name;
    size_t cap;
  };
  for (Case c : {Case{"unbuffered", 0}, Case{"buffered", 3}}) {
    SCOPED_TRACE(c.name);
    auto ch = Chan<int>::Make(c.cap);
    // A thread sends, a coroutine receives.
    Thread sender("send", [&] {
      for (int i = 0; i < 100; ++i) ch.Send(i);
      ch.Close();
    });
    std::vector<int> got = Await([](Chan<int> ch) -> Task<std::vector<int>> {
      std::vector<int> v;
      for (;;) {
        auto [x, ok] = co_await AsyncRecv(ch);
        if (!ok) break;
        v.push_back(x);
      }
      co_return v;
    }(ch));
    sender.Join();
    ASSERT_EQ(got.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);

    // A coroutine sends, a thread receives.
    auto back = Chan<std::string>::Make(c.cap);
    Spawn(Net(), [](Chan<std::string> back) -> Task<void> {
      co_await AsyncSend(back, std::string("a"));
      co_await AsyncSend(back, std::string("b"));
      back.Close();
    }(back));
    EXPECT_EQ(back.Recv().value, "a");
    EXPECT_EQ(back.Recv().value, "b");
    EXPECT_FALSE(back.Recv().ok);
  }
}

TEST(AwaitableChan, ClosedAndNilChannels) {
  auto ch = Chan<int>::Make(1);
  ch.Send(7);
  ch.Close();
  // Drains the buffer, then reports the close at once.
  auto r1 = Await(AsyncRecv(ch));
  auto r2 = Await(AsyncRecv(ch));
  EXPECT_TRUE(r1.ok);
  EXPECT_EQ(r1.value, 7);
  EXPECT_FALSE(r2.ok);
  EXPECT_THROW(Await(AsyncSend(ch, 1)), Panic);
  EXPECT_THROW(Await(AsyncRecv(Chan<int>())), Panic);

  // A coroutine waiting to send when the channel closes is raised into.
  auto un = Chan<int>::Make();
  Thread closer("close", [&] {
    std::this_thread::sleep_for(20ms);
    un.Close();
  });
  EXPECT_THROW(Await(AsyncSend(un, 1)), Panic);
}

TEST(AwaitableSelect, CasesFireAsTheBlockingOnesDo) {
  auto a = Chan<int>::Make();
  auto b = Chan<int>::Make();
  auto [ctx, cancel] = WithCancel(Background());

  // A case completed later by a thread.
  Thread t("send-b", [&] {
    std::this_thread::sleep_for(10ms);
    b.Send(5);
  });
  int got = 0;
  Select s1;
  s1.Recv(a, [&](int v) { got = -v; }).Recv(b, [&](int v) { got = v; }).Done(ctx);
  EXPECT_EQ(Await(AsyncRun(s1)), 1u);
  EXPECT_EQ(got, 5);
  t.Join();

  // Timeout fires when nothing else does; Default when nothing is ready.
  bool timedOut = false;
  Select s2;
  s2.Recv(a).Timeout(20ms, [&] { timedOut = true; });
  EXPECT_EQ(Await(AsyncRun(s2)), 1u);
  EXPECT_TRUE(timedOut);
  Select s3;
  s3.Recv(a).Default();
  EXPECT_EQ(Await(AsyncRun(s3)), 1u);

  // The context's end.
  Thread c("cancel", [&] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  Select s4;
  s4.Recv(a).Done(ctx);
  EXPECT_EQ(Await(AsyncRun(s4)), 1u);
  c.Join();

  // Nothing that could ever fire raises instead of hanging.
  Select s5;
  s5.Recv(Chan<int>());
  EXPECT_THROW(Await(AsyncRun(s5)), Panic);
}

TEST(AwaitableSelect, OnlyOneCaseOfManyWaitersCompletes) {
  // Many coroutines select over the same two channels; each value is taken exactly once,
  // and the losers' queue entries leave no trace behind (a later send still blocks).
  auto a = Chan<int>::Make();
  auto b = Chan<int>::Make();
  auto results = Chan<int>::Make(64);
  for (int i = 0; i < 32; ++i) {
    Spawn(Net(), [](Chan<int> a, Chan<int> b, Chan<int> results) -> Task<void> {
      int got = 0;
      Select sel;
      sel.Recv(a, [&](int v) { got = v; }).Recv(b, [&](int v) { got = v; });
      co_await AsyncRun(sel);
      co_await AsyncSend(results, got);
    }(a, b, results));
  }
  long sum = 0;
  for (int i = 0; i < 32; ++i) (i % 2 ? a : b).Send(i + 1);
  for (int i = 0; i < 32; ++i) sum += results.Recv().value;
  EXPECT_EQ(sum, 32 * 33 / 2);
  EXPECT_FALSE(a.TrySend(1));
}

TEST(AwaitableTimers, SleepAndContext) {
  auto start = std::chrono::steady_clock::now();
  Await(AsyncSleep(30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);

  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_FALSE(Await(AsyncSleep(ctx, 10s)));
  EXPECT_TRUE(Await(AsyncSleep(Background(), 1ms)));
  auto [dctx, dcancel] = WithTimeout(Background(), 20ms);
  Await(AsyncDone(dctx));
  EXPECT_TRUE(dctx.Err()->Is(DeadlineExceeded()));
  dcancel();

  // A Timer's channel is awaited like any other.
  Timer t(10ms);
  EXPECT_TRUE(Await(AsyncRecv(t.C())).ok);
}

TEST(AwaitableSemaphore, BoundsHoldersAndEndsWithContext) {
  AsyncSemaphore sem(2);
  EXPECT_TRUE(sem.TryAcquire());
  EXPECT_TRUE(sem.TryAcquire());
  EXPECT_FALSE(sem.TryAcquire());
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  EXPECT_FALSE(Await(sem.Acquire(ctx)));
  cancel();
  sem.Release();
  EXPECT_TRUE(Await(sem.Acquire(Background())));
  EXPECT_EQ(sem.InUse(), 2u);
}

TEST(ExecutorPools, BlockingWorkLeavesTheNetworkPool) {
  auto names = Await([]() -> Task<std::pair<std::string, std::string>> {
    std::string inside = co_await RunBlocking([] { return ThreadName(); });
    co_return std::make_pair(inside, ThreadName());
  }());
  EXPECT_EQ(names.first.rfind("blocking-", 0), 0u) << names.first;
  EXPECT_EQ(names.second.rfind("net-", 0), 0u) << names.second;
  // Failures come back to the caller.
  EXPECT_THROW(Await(RunBlocking([]() -> int { throw Panic("boom"); })), Panic);
  // The shared pools are sized once.
  EXPECT_FALSE(ExecutorPool::SetNetworkThreads(3));
}

// A process that exits while a blocking job is still queued for a coroutine of the network
// pool, the blocking pool having started first (so its static goes last): the job, and with
// it the coroutine awaiting it, that coroutine's timer and its hold on the network loop, is
// dropped while both pools' loops still exist. Under ASan a loop destroyed first is reported
// and the process does not exit cleanly.
TEST(ExecutorPools, TheProcessExitsWithABlockingJobStillQueued) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ExecutorPool::SetBlockingThreads(1);
        ExecutorPool::Blocking();
        auto running = Chan<Empty>::Make(1);
        auto start = [running](int i) {
          Spawn(Net(), [](int i, Chan<Empty> running) -> Task<void> {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
            timer.expires_after(1h);
            auto job = RunBlocking([i, running] {
              if (i > 0) return;
              running.TrySend(Empty{});
              std::this_thread::sleep_for(300ms);
            });
            co_await std::move(job);
          }(i, running));
        };
        // The first job holds the only blocking thread past the exit; the second waits
        // behind it.
        start(0);
        running.Recv();
        start(1);
        for (int i = 0; i < 5000 && ExecutorPool::Blocking().Admission()->InUse() < 2; ++i) {
          std::this_thread::sleep_for(1ms);
        }
        std::this_thread::sleep_for(20ms);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A network task still cancelling contexts while the process exits: the cancellation's error
// value was a function-local static made after the pools, so it was destroyed first and the
// task copied a freed string (found by the address sanitizer in the block exchange's tests).
TEST(ExecutorPools, ATaskCancellingContextsWhileTheProcessExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto started = Chan<Empty>::Make(1);
        Spawn(Net(), [](Chan<Empty> started) -> Task<void> {
          boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
          started.TrySend(Empty{});
          for (;;) {
            auto [ctx, cancel] = WithCancel(Background());
            cancel();
            (void)ctx.Err();
            timer.expires_after(std::chrono::microseconds(50));
            co_await timer.async_wait(boost::asio::use_awaitable);
          }
        }(started));
        started.Recv();
        std::this_thread::sleep_for(20ms);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ExecutorPools, BlockingQueueIsBoundedCallersWaitOrAreRefused) {
  ExecutorPool pool("blk", 1, /*queueLimit=*/2);
  auto gate = Chan<Empty>::Make();
  auto finished = Chan<int>::Make(8);
  // One job runs (holding the pool's only thread), one waits in the queue.
  for (int i = 0; i < 2; ++i) {
    Spawn(Net(), [](ExecutorPool& pool, Chan<Empty> gate, Chan<int> finished, int i) -> Task<void> {
      auto op = RunBlocking([gate] { gate.Recv(); }, pool);
      co_await std::move(op);
      co_await AsyncSend(finished, i);
    }(pool, gate, finished, i));
  }
  for (int i = 0; i < 1000 && pool.Admission()->InUse() < 2; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(pool.Admission()->InUse(), 2u);
  // Refused when asked not to wait.
  auto refused = Await(TryRunBlocking([] { return 1; }, pool));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrBlockingPoolFull()));
  // A caller that waits gets in once the queue has room.
  Spawn(Net(), [](ExecutorPool& pool, Chan<int> finished) -> Task<void> {
    auto op = RunBlocking([] { return 7; }, pool);
    int v = co_await std::move(op);
    co_await AsyncSend(finished, v);
  }(pool, finished));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(finished.Len(), 0u);
  gate.Close();
  std::vector<int> got;
  for (int i = 0; i < 3; ++i) got.push_back(finished.Recv().value);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int>{0, 1, 7}));
  EXPECT_EQ(*Await(TryRunBlocking([] { return 2; }, pool)), 2);
  for (int i = 0; i < 1000 && pool.Admission()->InUse() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(pool.Admission()->InUse(), 0u);
}

// Serial queues: ordering and cancellation cases.
TEST(SerialQueue, OrderingAndCancellation) {
  ExecutorPool pool("sq", 4);

  {
    SCOPED_TRACE("two owners interleave, each keeps its own order, none runs two at once");
    SerialQueue q1(Background(), 100000, pool);
    SerialQueue q2(Background(), 100000, pool);
    // Close drops what has not started: wait for the queues to run dry first.
    auto drain = [](SerialQueue& q) {
      for (int i = 0; i < 3000 && q.Pending() > 0; ++i) std::this_thread::sleep_for(5ms);
    };
    std::vector<int> seen1, seen2;
    std::atomic<int> inside1{0}, inside2{0};
    std::atomic<bool> overlap{false};
    for (int i = 0; i < 2000; ++i) {
      ASSERT_TRUE(q1.TryPost([&, i] {
        if (inside1.fetch_add(1)) overlap = true;
        seen1.push_back(i);
        inside1.fetch_sub(1);
      }));
      ASSERT_TRUE(q2.TryPost([&, i] {
        if (inside2.fetch_add(1)) overlap = true;
        seen2.push_back(i);
        inside2.fetch_sub(1);
      }));
    }
    drain(q1);
    drain(q2);
    q1.Close();
    q2.Close();
    EXPECT_FALSE(overlap);
    ASSERT_EQ(seen1.size(), 2000u);
    ASSERT_EQ(seen2.size(), 2000u);
    for (int i = 0; i < 2000; ++i) {
      EXPECT_EQ(seen1[i], i);
      EXPECT_EQ(seen2[i], i);
    }
  }
  {
    SCOPED_TRACE("a coroutine and functions of one owner never run at once");
    SerialQueue q(Background(), 100, pool);
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    auto enter = [&] {
      if (inside.fetch_add(1)) overlap = true;
      std::this_thread::sleep_for(100us);
      inside.fetch_sub(1);
    };
    ASSERT_TRUE(q.TrySpawn([](std::function<void()> enter) -> Task<void> {
      for (int i = 0; i < 20; ++i) {
        enter();
        co_await AsyncSleep(100us);
      }
    }(enter)));
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(q.TryPost(enter));
    for (int i = 0; i < 3000 && q.Pending() > 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(q.Pending(), 0u);
    q.Close();
    EXPECT_FALSE(overlap);
  }
  {
    // The owner ends while a task of the same batch runs: the rest never start, with no
    // Close to help.
    SCOPED_TRACE("a cancelled owner's queued tasks never run");
    auto [owner, cancel] = WithCancel(Background());
    SerialQueue q(owner, 100, pool);
    auto gate = Chan<Empty>::Make();
    auto started = Chan<Empty>::Make(1);
    std::atomic<int> ran{0};
    ASSERT_TRUE(q.TryPost([&] {
      started.Send(Empty{});
      gate.Recv();
    }));
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(q.TryPost([&] { ran++; }));
    started.Recv();
    cancel();
    gate.Close();
    for (int i = 0; i < 1000 && q.Pending() > 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(q.Pending(), 0u);
    EXPECT_EQ(ran.load(), 0);
    EXPECT_FALSE(q.TryPost([&] { ran++; }));
    EXPECT_FALSE(q.TrySpawn([]() -> Task<void> { co_return; }()));
    q.Close();
    EXPECT_EQ(ran.load(), 0);
  }
  {
    SCOPED_TRACE("a full queue refuses, or makes the caller wait");
    SerialQueue q(Background(), 2, pool);
    auto gate = Chan<Empty>::Make();
    ASSERT_TRUE(q.TryPost([&] { gate.Recv(); }));
    ASSERT_TRUE(q.TryPost([] {}));
    EXPECT_FALSE(q.TryPost([] {}));
    std::atomic<bool> posted{false};
    Spawn(pool.Executor(), [](SerialQueue& q, std::atomic<bool>& posted) -> Task<void> {
      posted = co_await q.Post([] {});
    }(q, posted));
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(posted.load());
    gate.Close();
    for (int i = 0; i < 500 && !posted; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(posted.load());
    q.Close();
  }
}

// Several threads post at once, across many blocks of slots: each poster's tasks run in its
// order, none is lost or run twice, and no two run at once.
TEST(SerialQueue, ManyPostersAtOnce) {
  ExecutorPool pool("sq", 4);
  SerialQueue q(Background(), 1 << 20, pool);
  constexpr int kPosters = 4;
  constexpr int kEach = 20000;
  std::vector<std::vector<int>> seen(kPosters);
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::vector<Thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back("post", [&, p] {
      for (int i = 0; i < kEach; ++i) {
        ASSERT_TRUE(q.TryPost([&, p, i] {
          if (inside.fetch_add(1)) overlap = true;
          seen[p].push_back(i);
          inside.fetch_sub(1);
        }));
      }
    });
  }
  for (auto& t : posters) t.Join();
  for (int i = 0; i < 6000 && q.Pending() > 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(q.Pending(), 0u);
  q.Close();
  EXPECT_FALSE(overlap);
  for (int p = 0; p < kPosters; ++p) {
    ASSERT_EQ(seen[p].size(), size_t{kEach}) << p;
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[p][i], i) << p;
  }
}

// A queue that runs dry between posts must be started again by the next post, every time:
// one task at a time, each posted once the one before has run.
TEST(SerialQueue, StartsAgainAfterEveryIdleSpell) {
  ExecutorPool pool("sq", 2);
  SerialQueue q(Background(), 4, pool);
  auto ran = Chan<int>::Make(1);
  for (int i = 0; i < 20000; ++i) {
    ASSERT_TRUE(q.TryPost([ran, i] { ran.TrySend(i); }));
    bool timedOut = false;
    int got = -1;
    Select sel;
    sel.Recv(ran, [&](int v, bool) { got = v; }).Timeout(60s, [&] { timedOut = true; });
    sel.Run();
    ASSERT_FALSE(timedOut) << "task " << i << " never ran";
    ASSERT_EQ(got, i);
  }
  q.Close();
}

// Tasks are stored in the queue as they are: move-only ones, small and large ones. Each is
// destroyed once, whether it ran or was dropped unrun when the queue closed.
TEST(SerialQueue, KeepsAndDestroysEveryKindOfTask) {
  ExecutorPool pool("sq", 2);
  struct Case {
    const char* name;
    bool drop;
  };
  for (Case c : {Case{"run", false}, Case{"dropped at close", true}}) {
    SCOPED_TRACE(c.name);
    auto token = std::make_shared<int>(0);
    std::atomic<int> ran{0};
    {
      SerialQueue q(Background(), 1000, pool);
      auto gate = Chan<Empty>::Make();
      auto started = Chan<Empty>::Make(1);
      ASSERT_TRUE(q.TryPost([&] {
        started.Send(Empty{});
        gate.Recv();
      }));
      std::array<char, 200> big{};
      for (int i = 0; i < 100; ++i) {
        // Move-only, small enough to sit in its slot.
        ASSERT_TRUE(q.TryPost([t = std::make_unique<std::shared_ptr<int>>(token), &ran] { ran++; }));
        // Too large for a slot: kept on the heap.
        ASSERT_TRUE(q.TryPost([token, big, &ran] { ran += big[0] + 1; }));
        // A std::function, as callers holding one pass it.
        std::function<void()> f = [token, &ran] { ran++; };
        ASSERT_TRUE(q.TryPost(f));
      }
      // A waiting post holds its task on the heap until there is room.
      ASSERT_TRUE(Await(q.Post([t = std::make_unique<std::shared_ptr<int>>(token), &ran] { ran++; })));
      started.Recv();
      if (c.drop) {
        Thread closer("close", [&] { q.Close(); });
        // Close ends the context first; only then may the running task return.
        for (int i = 0; i < 1000 && !q.Context().Err(); ++i) std::this_thread::sleep_for(1ms);
        gate.Close();
        closer.Join();
      } else {
        gate.Close();
        for (int i = 0; i < 3000 && q.Pending() > 0; ++i) std::this_thread::sleep_for(5ms);
      }
    }
    EXPECT_EQ(ran.load(), c.drop ? 0 : 301);
    EXPECT_EQ(token.use_count(), 1);
  }
}

// Every caller waiting for room gets in once there is room, however many wait.
TEST(SerialQueue, EveryWaitingPosterGetsIn) {
  ExecutorPool pool("sq", 4);
  for (size_t capacity : {size_t{1}, size_t{2}, size_t{3}}) {
    SCOPED_TRACE(capacity);
    SerialQueue q(Background(), capacity, pool);
    auto gate = Chan<Empty>::Make();
    ASSERT_TRUE(q.TryPost([&] { gate.Recv(); }));
    for (size_t i = 1; i < capacity; ++i) ASSERT_TRUE(q.TryPost([] {}));
    constexpr int kWaiters = 5;
    std::atomic<int> posted{0}, ran{0};
    for (int i = 0; i < kWaiters; ++i) {
      Spawn(pool.Executor(),
            [](SerialQueue& q, std::atomic<int>& posted, std::atomic<int>& ran) -> Task<void> {
              auto op = q.Post([&ran] { ran++; });
              if (co_await std::move(op)) posted++;
            }(q, posted, ran));
    }
    gate.Close();
    // A task can run before its poster's wait has returned: wait for both counts.
    for (int i = 0; i < 1000 && (ran < kWaiters || posted < kWaiters); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(posted.load(), kWaiters);
    EXPECT_EQ(ran.load(), kWaiters);
    q.Close();
  }
}

// A poster waiting for room gets in when a task ends, not when the batch that task was in
// ends: here the second task of the batch waits for the task that the waiting poster brings.
TEST(SerialQueue, AWaitingPosterGetsInWhenATaskEnds) {
  ExecutorPool pool("sq", 4);
  for (int round = 0; round < 20; ++round) {
    SerialQueue q(Background(), 2, pool);
    auto gate = Chan<Empty>::Make();
    auto brought = Chan<Empty>::Make(1);
    std::atomic<bool> waited{false};
    ASSERT_TRUE(q.TryPost([&] { gate.Recv(); }));
    // Runs after the first; ends only once the waiting poster's task is queued.
    ASSERT_TRUE(q.TryPost([&] { waited = brought.Recv().ok; }));
    auto posted = Chan<bool>::Make(1);
    Spawn(pool.Executor(), [](SerialQueue& q, Chan<Empty> brought, Chan<bool> posted) -> Task<void> {
      auto op = q.Post([] {});
      bool ok = co_await std::move(op);
      brought.TrySend(Empty{});
      co_await AsyncSend(posted, ok);
    }(q, brought, posted));
    gate.Close();
    std::optional<RecvResult<bool>> r;
    for (int i = 0; i < 3000 && !(r = posted.TryRecv()); ++i) std::this_thread::sleep_for(10ms);
    if (!r) {
      // Let the queue drain so that it can close: the second task waits for this.
      brought.TrySend(Empty{});
      FAIL() << "the waiting poster got in only after the batch ended";
    }
    EXPECT_TRUE(r->value);
    // The second task may not have started yet (the waiter got in as the first one ended):
    // Close would drop it.
    for (int i = 0; i < 3000 && q.Pending() > 0; ++i) std::this_thread::sleep_for(5ms);
    q.Close();
    EXPECT_TRUE(waited.load());
  }
}

// Waiters in Post or Spawn when the queue is destroyed are answered false and never touch
// the queue afterwards (under ASan, a waiter resuming on the freed queue is reported).
TEST(SerialQueue, WaitersOutliveTheQueue) {
  ExecutorPool pool("sq", 4);
  for (int round = 0; round < 100; ++round) {
    auto q = std::make_unique<SerialQueue>(Background(), 1, pool);
    auto gate = Chan<Empty>::Make();
    ASSERT_TRUE(q->TryPost([&] { gate.Recv(); }));
    auto answers = Chan<bool>::Make(4);
    // Each waiter signals once it has made its call (the queue must exist for the call
    // itself); from then on it must not need the queue.
    auto called = Chan<Empty>::Make(4);
    for (int i = 0; i < 2; ++i) {
      Spawn(pool.Executor(), [](SerialQueue* q, Chan<bool> answers, Chan<Empty> called) -> Task<void> {
        auto op = q->Post([] {});
        called.TrySend(Empty{});
        bool ok = co_await std::move(op);
        co_await AsyncSend(answers, ok);
      }(q.get(), answers, called));
      Spawn(pool.Executor(), [](SerialQueue* q, Chan<bool> answers, Chan<Empty> called) -> Task<void> {
        auto op = q->Spawn([]() -> Task<void> { co_return; }());
        called.TrySend(Empty{});
        bool ok = co_await std::move(op);
        co_await AsyncSend(answers, ok);
      }(q.get(), answers, called));
    }
    for (int i = 0; i < 4; ++i) called.Recv();
    // Let the waiters reach their wait, then free the slot and destroy the queue at once.
    std::this_thread::sleep_for(1ms);
    Thread opener("open", [&] { gate.Close(); });
    q.reset();
    opener.Join();
    for (int i = 0; i < 4; ++i) answers.Recv();
  }
}

TEST(SerialQueue, CoroutinesCountAgainstTheCapacity) {
  ExecutorPool pool("sq", 2);
  SerialQueue q(Background(), 2, pool);
  auto gate = Chan<Empty>::Make();
  auto hold = [](Chan<Empty> gate) -> Task<void> { co_await AsyncRecv(gate); };
  ASSERT_TRUE(q.TrySpawn(hold(gate)));
  ASSERT_TRUE(q.TrySpawn(hold(gate)));
  EXPECT_EQ(q.Pending(), 2u);
  EXPECT_FALSE(q.TrySpawn(hold(gate)));
  EXPECT_FALSE(q.TryPost([] {}));
  // A caller that chose to wait gets in once a coroutine ends.
  std::atomic<bool> spawned{false};
  Spawn(pool.Executor(), [](SerialQueue& q, std::atomic<bool>& spawned) -> Task<void> {
    auto op = q.Spawn([]() -> Task<void> { co_return; }());
    spawned = co_await std::move(op);
  }(q, spawned));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(spawned.load());
  gate.Close();
  for (int i = 0; i < 1000 && !spawned; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(spawned.load());
  q.Close();
  EXPECT_EQ(q.Pending(), 0u);
}

// An owner whose last reference goes inside one of its queue's own tasks takes the queue with
// it there: the queue must not wait for the task that runs its destructor.
TEST(SerialQueue, GoesFromInsideItsOwnTaskWithoutWaitingForIt) {
  ExecutorPool pool("sq", 2);
  struct Owner {
    explicit Owner(ExecutorPool& pool) : q(Background(), 4, pool) {}
    SerialQueue q;
  };
  for (bool coroutine : {false, true}) {
    auto owner = std::make_shared<Owner>(pool);
    auto gone = Chan<Empty>::Make(1);
    auto gate = Chan<Empty>::Make();
    if (coroutine) {
      ASSERT_TRUE(owner->q.TrySpawn([](std::shared_ptr<Owner> self, Chan<Empty> gate,
                                       Chan<Empty> gone) -> Task<void> {
        co_await AsyncRecv(gate);
        self.reset();
        gone.Close();
      }(owner, gate, gone)));
    } else {
      ASSERT_TRUE(owner->q.TryPost([self = owner, gate, gone]() mutable {
        gate.Recv();
        self.reset();
        gone.Close();
      }));
    }
    owner.reset();
    gate.Close();
    // A destructor waiting for its own task would never let `gone` close.
    bool timedOut = false;
    Select sel;
    sel.Recv(gone).Timeout(60s, [&] { timedOut = true; });
    sel.Run();
    EXPECT_FALSE(timedOut) << (coroutine ? "coroutine" : "function");
  }
}

}  // namespace
}  // namespace platform::concurrency

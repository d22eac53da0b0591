// Serial queues at their edges: a queue's end while its pool stops or on a pool's own thread,
// callers waiting for room, what a coroutine holds, a task that cannot be stored.
#include "platform/concurrency/serial_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "platform/concurrency/awaitable.h"
#include "platform/concurrency/executor.h"
#include "platform/concurrency/mutex.h"
#include "platform/concurrency/select.h"
#include "platform/concurrency/thread.h"

namespace platform::concurrency {
namespace {

using namespace std::chrono_literals;

// Waits (up to a generous limit) for `ch` to yield a value or close; false on the limit.
template <class T>
bool RecvWithin(const Chan<T>& ch, std::chrono::seconds limit = 60s) {
  bool timedOut = false;
  Select sel;
  sel.Recv(ch).Timeout(limit, [&] { timedOut = true; });
  sel.Run();
  return !timedOut;
}

template <class F>
bool Eventually(F cond, std::chrono::seconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The pool stops (as it does when it goes, or at exit) while a task of the queue still runs on
// one of its threads; the queue's end, on another thread, must not return before that task
// has.
TEST(SerialQueue, EndingWhileThePoolStopsWaitsForTheTaskStillRunning) {
  struct Case {
    const char* name;
    bool coroutine;
    bool destroy;  // the destructor, else Close
  };
  for (Case c : {Case{"function, Close", false, false}, Case{"function, destroyed", false, true},
                 Case{"coroutine, Close", true, false}, Case{"coroutine, destroyed", true, true}}) {
    SCOPED_TRACE(c.name);
    ExecutorPool pool("sq", 2);
    boost::asio::io_context& io = pool.IoContext();
    auto q = std::make_unique<SerialQueue>(Background(), 4, pool);
    auto started = Chan<Empty>::Make(1);
    auto gate = Chan<Empty>::Make();
    std::atomic<bool> ended{false};
    std::atomic<bool> endedBeforeTheTask{false};
    // Holds its thread until the gate opens (so the pool's join waits for it), then looks
    // whether the queue's end has already returned.
    auto body = [started, gate, &ended, &endedBeforeTheTask] {
      started.Send(Empty{});
      gate.Recv();
      std::this_thread::sleep_for(20ms);
      endedBeforeTheTask = ended.load();
    };
    if (c.coroutine) {
      ASSERT_TRUE(q->TrySpawn([](std::function<void()> body) -> Task<void> {
        body();
        co_return;
      }(body)));
    } else {
      ASSERT_TRUE(q->TryPost(body));
    }
    started.Recv();
    io.stop();
    Thread ender("end", [&] {
      if (c.destroy) {
        q.reset();
      } else {
        q->Close();
      }
      ended = true;
    });
    // Time for an end that does not wait to return before the task looks.
    std::this_thread::sleep_for(50ms);
    gate.Close();
    ender.Join();
    EXPECT_FALSE(endedBeforeTheTask.load());
    q.reset();
  }
}

// Callers tell whether they run inside one of the queue's tasks from its executor, which is
// the queue's Strand: true inside a function or a coroutine of the queue, false elsewhere.
TEST(SerialQueue, ItsExecutorTellsWhetherOneOfItsTasksIsRunningHere) {
  ExecutorPool pool("sq", 2);
  SerialQueue q(Background(), 4, pool);
  auto inside = [&q] {
    const AnyExecutor ex = q.Executor();
    const auto* strand = ex.target<SerialQueue::Strand>();
    return strand && strand->running_in_this_thread();
  };
  auto seen = Chan<bool>::Make(3);
  ASSERT_TRUE(q.TryPost([&] { seen.TrySend(inside()); }));
  ASSERT_TRUE(q.TrySpawn([](std::function<bool()> inside, Chan<bool> seen) -> Task<void> {
    co_await AsyncSleep(1ms);
    seen.TrySend(inside());
  }(inside, seen)));
  boost::asio::post(pool.Executor(), [&] { seen.TrySend(inside()); });
  int in = 0;
  for (int i = 0; i < 3; ++i) in += seen.Recv().value ? 1 : 0;
  EXPECT_EQ(in, 2);
  EXPECT_FALSE(inside());
  q.Close();
}

// A queue whose owner goes inside a task of another queue, on a pool's thread, must not wait
// there for work that needs that same thread: with one thread per pool here, what the
// destroyed queue holds (a suspended coroutine, queued functions) can only run on it. What it
// held is dropped or ends there afterwards, and nothing of it runs after its end but the
// coroutine seeing that end.
TEST(SerialQueue, GoesOnAPoolThreadWithoutWaitingForWorkThatNeedsIt) {
  for (auto loops : {ExecutorPool::Loops::kPerThread, ExecutorPool::Loops::kShared}) {
    SCOPED_TRACE(loops == ExecutorPool::Loops::kPerThread ? "a loop per thread" : "one shared loop");
    ExecutorPool pool("sq", 1, 0, loops);
    auto victim = std::make_unique<SerialQueue>(Background(), 8, pool);
    SerialQueue killer(Background(), 8, pool);
    auto token = std::make_shared<int>(0);
    auto sawEnd = Chan<bool>::Make(1);
    ASSERT_TRUE(victim->TrySpawn(
        [](Context ctx, Chan<bool> sawEnd, std::shared_ptr<int>) -> Task<void> {
          co_await AsyncDone(ctx);
          sawEnd.TrySend(ctx.Err().has_value());
        }(victim->Context(), sawEnd, token)));
    std::atomic<int> ran{0};
    auto gone = Chan<Empty>::Make();
    ASSERT_TRUE(killer.TryPost([&victim, &ran, token, gone] {
      for (int i = 0; i < 3; ++i) EXPECT_TRUE(victim->TryPost([&ran, token] { ran++; }));
      victim.reset();
      gone.Close();
    }));
    ASSERT_TRUE(RecvWithin(gone)) << "the queue's end waited on the thread its work needs";
    auto r = sawEnd.Recv();
    EXPECT_TRUE(r.ok && r.value);
    // The functions are dropped unrun and destroyed, the coroutine's frame is gone.
    EXPECT_TRUE(Eventually([&] { return token.use_count() == 1; }));
    EXPECT_EQ(ran.load(), 0);
    killer.Close();
  }
}

// Callers that wait for room get in in the order they started waiting, and a caller that
// does not wait takes no room before them, however fast it tries.
TEST(SerialQueue, WaitersGetInFirstComeFirstServed) {
  ExecutorPool pool("sq", 2);
  // One thread runs the waiters: each reaches its wait before the next starts.
  ExecutorPool waiters("wait", 1, 0, ExecutorPool::Loops::kPerThread);
  for (bool coroutines : {false, true}) {
    SCOPED_TRACE(coroutines ? "Spawn and TrySpawn" : "Post and TryPost");
    SerialQueue q(Background(), 2, pool);
    auto gate = Chan<Empty>::Make();
    ASSERT_TRUE(q.TryPost([gate] { gate.Recv(); }));
    ASSERT_TRUE(q.TryPost([] {}));
    Mutex mu;
    std::vector<int> order;
    auto record = [&mu, &order](int i) {
      ScopedLock lock(mu);
      order.push_back(i);
    };
    constexpr int kWaiters = 5;
    for (int i = 0; i < kWaiters; ++i) {
      Spawn(waiters.Executor(), [](SerialQueue& q, bool coroutines, std::function<void()> f) -> Task<void> {
        if (coroutines) {
          auto op = q.Spawn([](std::function<void()> f) -> Task<void> {
            f();
            co_return;
          }(f));
          EXPECT_TRUE(co_await std::move(op));
        } else {
          auto op = q.Post(f);
          EXPECT_TRUE(co_await std::move(op));
        }
      }(q, coroutines, [record, i] { record(i); }));
    }
    auto waiting = Chan<Empty>::Make(1);
    boost::asio::post(waiters.Executor(), [waiting] { waiting.TrySend(Empty{}); });
    waiting.Recv();
    auto tryOnce = [&] {
      if (coroutines) {
        return q.TrySpawn([](std::function<void()> f) -> Task<void> {
          f();
          co_return;
        }([record] { record(-1); }));
      }
      return q.TryPost([record] { record(-1); });
    };
    // Tries without a pause from before the room frees until it gets in.
    std::atomic<bool> in{false};
    Thread trier("try", [&] {
      const auto end = std::chrono::steady_clock::now() + 60s;
      while (!(in = tryOnce()) && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    });
    std::this_thread::sleep_for(5ms);
    gate.Close();
    trier.Join();
    ASSERT_TRUE(in.load());
    ASSERT_TRUE(Eventually([&] {
      ScopedLock lock(mu);
      return order.size() == kWaiters + 1;
    }));
    ScopedLock lock(mu);
    if (!coroutines) {
      EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, -1}));
      continue;
    }
    // A coroutine is started on the strand only after its caller got in, so the last
    // waiter, let in just before the trier, may start after the trier's coroutine once the
    // one before it has ended: the waiters keep their order, and the trier comes after all
    // but the last of them.
    std::vector<int> waitersOnly;
    for (int i : order) {
      if (i >= 0) waitersOnly.push_back(i);
    }
    EXPECT_EQ(waitersOnly, (std::vector<int>{0, 1, 2, 3, 4}));
    const auto trierAt = std::find(order.begin(), order.end(), -1) - order.begin();
    EXPECT_GE(trierAt, kWaiters - 1) << "the trier's coroutine ran before a waiter that got in first";
  }
}

// A waiting caller whose coroutine is destroyed before its turn comes (its pool stopped with
// its wake-up still queued) gives its turn up: the queue does not keep refusing everyone
// else for it.
TEST(SerialQueue, AWaiterThatIsDestroyedGivesUpItsTurn) {
  ExecutorPool pool("sq", 2);
  SerialQueue q(Background(), 1, pool);
  auto gate = Chan<Empty>::Make();
  ASSERT_TRUE(q.TryPost([gate] { gate.Recv(); }));
  auto waiters = std::make_unique<ExecutorPool>("wait", 1);
  boost::asio::io_context& io = waiters->IoContext();
  Spawn(waiters->Executor(), [](SerialQueue& q) -> Task<void> {
    auto op = q.Post([] {});
    co_await std::move(op);
    ADD_FAILURE() << "the waiter resumed on a stopped pool";
  }(q));
  // Once the waiter waits, its pool's only thread is held, so that its wake-up stays queued.
  auto block = Chan<Empty>::Make();
  auto blocked = Chan<Empty>::Make(1);
  boost::asio::post(waiters->Executor(), [block, blocked] {
    blocked.TrySend(Empty{});
    block.Recv();
  });
  blocked.Recv();
  gate.Close();
  ASSERT_TRUE(Eventually([&] { return q.Pending() == 0; }));
  io.stop();
  block.Close();
  waiters.reset();
  EXPECT_TRUE(Eventually([&] { return q.TryPost([] {}); }));
  q.Close();
}

// Close returns only once a coroutine's frame, with the arguments it keeps, is gone: whether
// the coroutine ran to its end or was dropped unstarted.
TEST(SerialQueue, CloseReturnsOnceACoroutinesArgumentsAreGone) {
  // Slow to destroy, so that a Close that does not wait for it returns first.
  struct Held {
    explicit Held(std::atomic<bool>* gone) : gone(gone) {}
    Held(Held&& o) noexcept : gone(std::exchange(o.gone, nullptr)) {}
    ~Held() {
      if (!gone) return;
      std::this_thread::sleep_for(20ms);
      gone->store(true);
    }
    std::atomic<bool>* gone;
  };
  ExecutorPool pool("sq", 2);
  for (bool started : {true, false}) {
    SCOPED_TRACE(started ? "ran to its end" : "dropped unstarted");
    std::atomic<bool> gone{false};
    SerialQueue q(Background(), 4, pool);
    auto gate = Chan<Empty>::Make();
    if (!started) {
      ASSERT_TRUE(q.TryPost([gate] { gate.Recv(); }));
    }
    auto ran = Chan<Empty>::Make(1);
    ASSERT_TRUE(q.TrySpawn([](Held, Chan<Empty> ran) -> Task<void> {
      ran.TrySend(Empty{});
      co_return;
    }(Held(&gone), ran)));
    if (started) {
      ran.Recv();
      q.Close();
    } else {
      Thread closer("close", [&] { q.Close(); });
      ASSERT_TRUE(Eventually([&] { return q.Context().Err().has_value(); }));
      gate.Close();
      closer.Join();
      EXPECT_FALSE(ran.TryRecv());
    }
    EXPECT_TRUE(gone.load());
  }
}

// A function whose copy raises part way through, having written over the slot after its own,
// is refused with its failure and leaves the queue as it was: the tasks after it run, and
// nothing it wrote is taken for a task.
TEST(SerialQueue, AFunctionWhoseCopyRaisesLeavesNoTrace) {
  // As large as a function kept in its slot can be.
  struct Raising {
    Raising() = default;
    Raising(const Raising&) {
      volatile unsigned char* p = bytes;
      for (size_t i = 0; i < sizeof bytes; ++i) p[i] = 0x01;
      throw std::runtime_error("copy failed");
    }
    void operator()() const {}
    unsigned char bytes[48] = {};
  };
  static_assert(sizeof(Raising) == 48);
  ExecutorPool pool("sq", 2);
  SerialQueue q(Background(), 8, pool);
  const Raising raising;
  EXPECT_THROW(q.TryPost(raising), std::runtime_error);
  auto ran = Chan<int>::Make(2);
  ASSERT_TRUE(q.TryPost([ran] { ran.TrySend(1); }));
  ASSERT_TRUE(RecvWithin(ran));
  // The drainer now waits at the slot the failed copy wrote over.
  std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(q.TryPost([ran] { ran.TrySend(2); }));
  auto r = ran.Recv();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, 2);
  EXPECT_TRUE(Eventually([&] { return q.Pending() == 0; }));
  q.Close();
}

}  // namespace
}  // namespace platform::concurrency

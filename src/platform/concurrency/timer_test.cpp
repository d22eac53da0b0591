#include "platform/concurrency/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/concurrency/select.h"
#include "platform/concurrency/timer_queue.h"
#include "platform/error.h"

namespace platform::concurrency {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Waits at most `limit` for a value on `c`.
bool Receives(const Chan<WallTime>& c, Steady::duration limit) {
  bool got = false;
  Select().Recv(c, [&](WallTime, bool ok) { got = ok; }).Timeout(limit).Run();
  return got;
}

TEST(TimerQueue, RunsInTimeOrderAndCancels) {
  TimerQueue q;
  auto order = Chan<int>::Make(8);
  auto now = TimerQueue::Clock::now();
  q.Schedule(now + 20ms, [&] { order.Send(3); });
  auto cancelled = q.Schedule(now + 10ms, [&] { order.Send(99); });
  q.Schedule(now + 5ms, [&] { order.Send(2); });
  q.Schedule(now - 1s, [&] { order.Send(1); });  // already due
  EXPECT_TRUE(q.Cancel(cancelled));
  EXPECT_FALSE(q.Cancel(cancelled)) << "a second cancel finds nothing";
  EXPECT_FALSE(q.Cancel(TimerQueue::Handle{}));
  for (int want : {1, 2, 3}) EXPECT_EQ(order.Recv().value, want);
  EXPECT_EQ(q.Pending(), 0u);
  EXPECT_FALSE(order.TryRecv().has_value());
}

TEST(TimerQueue, CallbacksMayScheduleMore) {
  TimerQueue q;
  auto done = Chan<int>::Make(1);
  std::function<void(int)> step = [&](int n) {
    if (n == 5) {
      done.Send(n);
      return;
    }
    q.Schedule(TimerQueue::Clock::now(), [&, n] { step(n + 1); });
  };
  q.Schedule(TimerQueue::Clock::now(), [&] { step(0); });
  EXPECT_EQ(done.Recv().value, 5);
}

// A callback may own objects whose destructors use the queue (a context's node dropping its own
// timer, a timer re-arming): the queue lets such a callback go without holding its lock, whether
// it was cancelled or has run.
TEST(TimerQueue, CallbacksAreDestroyedWithoutTheLock) {
  TimerQueue q;
  auto destroyed = Chan<int>::Make(4);
  struct UsesQueue {
    TimerQueue* q;
    Chan<int> destroyed;
    int which;
    ~UsesQueue() {
      // Both would wait for the lock for good if it were held here.
      q->Cancel(q->Schedule(TimerQueue::Clock::now() + 1h, [] {}));
      destroyed.Send(which);
    }
  };
  auto owning = [&](int which) {
    std::shared_ptr<UsesQueue> held(new UsesQueue{&q, destroyed, which});
    return [held] {};
  };
  const auto now = TimerQueue::Clock::now();
  auto cancelled = q.Schedule(now + 1h, owning(1));
  EXPECT_TRUE(q.Cancel(cancelled));
  EXPECT_EQ(destroyed.Recv().value, 1);
  q.Schedule(now, owning(2));
  EXPECT_EQ(destroyed.Recv().value, 2);
  EXPECT_EQ(q.Pending(), 0u);
}

// Cancel and the queue's thread race for entries that are due: each entry is either run or
// cancelled (Cancel then answers true), never both and never neither, with several threads
// scheduling and cancelling at once.
TEST(TimerQueue, CancelAndRunClaimEachEntryOnce) {
  TimerQueue q;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 3000;
  std::vector<std::atomic<int>> ran(kThreads * kPerThread);
  std::vector<int> cancelled(kThreads * kPerThread, 0);
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::vector<TimerQueue::Handle> hs;
        for (int i = 0; i < kPerThread; ++i) {
          int k = t * kPerThread + i;
          // Half are due already, half a little later: both kinds meet the thread mid-run.
          auto when = TimerQueue::Clock::now() + (i % 2 ? 0us : 50us);
          hs.push_back(q.Schedule(when, [&ran, k] { ran[k].fetch_add(1); }));
          if (i % 3 == 0) cancelled[k] += q.Cancel(hs.back()) ? 1 : 0;
        }
        for (int i = 0; i < kPerThread; ++i) {
          int k = t * kPerThread + i;
          cancelled[k] += q.Cancel(hs[i]) ? 1 : 0;
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  // Scheduled after every other entry and no earlier: it runs last.
  auto done = Chan<int>::Make(1);
  q.Schedule(TimerQueue::Clock::now() + 1ms, [&] { done.Send(1); });
  EXPECT_EQ(done.Recv().value, 1);
  int runs = 0, cancels = 0;
  for (size_t k = 0; k < ran.size(); ++k) {
    ASSERT_EQ(ran[k].load() + cancelled[k], 1) << "entry " << k;
    runs += ran[k].load();
    cancels += cancelled[k];
  }
  EXPECT_EQ(runs + cancels, kThreads * kPerThread);
  EXPECT_EQ(q.Pending(), 0u);
}

// Deadlines are mostly cancelled long before they are due; the queue drops those from its
// order as they pile up, and what is left still runs in time order and is counted right.
TEST(TimerQueue, ManyCancelledLeaveTheRestInOrder) {
  TimerQueue q;
  auto release = Chan<int>::Make(1);
  auto order = Chan<int>::Make(64);
  const auto now = TimerQueue::Clock::now();
  // Holds the queue's thread until every entry is in, so that time order alone decides.
  auto holding = Chan<int>::Make(1);
  q.Schedule(now - 1h, [&] {
    holding.Send(1);
    release.Recv();
  });
  EXPECT_EQ(holding.Recv().value, 1);
  constexpr int kLive = 40;
  for (int i = 0; i < 5000; ++i) {
    auto far = q.Schedule(now + 1h + std::chrono::microseconds(i), [] { ADD_FAILURE() << "cancelled"; });
    if (i % 125 == 0) {
      // Due in the past, in an order the scheduling does not follow.
      int k = (i / 125 * 17) % kLive;
      q.Schedule(now - 30min + std::chrono::milliseconds(k), [&order, k] { order.Send(k); });
    }
    EXPECT_TRUE(q.Cancel(far));
  }
  EXPECT_EQ(q.Pending(), size_t{kLive});
  release.Send(1);
  for (int want = 0; want < kLive; ++want) EXPECT_EQ(order.Recv().value, want);
  auto done = Chan<int>::Make(1);
  q.Schedule(now, [&] { done.Send(1); });
  EXPECT_EQ(done.Recv().value, 1);
  EXPECT_EQ(q.Pending(), 0u);
}

// A callback that owns the handle of its own entry (a timer's state keeps its handle) is let
// go when it has run, and when the queue goes with it still waiting; neither keeps the other.
TEST(TimerQueue, CallbacksHoldingTheirOwnHandleAreLetGo) {
  struct Holder {
    TimerQueue::Handle h;
  };
  std::weak_ptr<Holder> ranWeak, waitingWeak;
  {
    TimerQueue q;
    auto ran = Chan<int>::Make(1);
    {
      auto holder = std::make_shared<Holder>();
      ranWeak = holder;
      holder->h = q.Schedule(TimerQueue::Clock::now(), [holder, ran] { ran.Send(1); });
    }
    EXPECT_EQ(ran.Recv().value, 1);
    // The callback has returned once the next entry runs.
    auto next = Chan<int>::Make(1);
    q.Schedule(TimerQueue::Clock::now(), [&] { next.Send(1); });
    EXPECT_EQ(next.Recv().value, 1);
    EXPECT_TRUE(ranWeak.expired()) << "a run callback stayed with its handle";
    auto holder = std::make_shared<Holder>();
    waitingWeak = holder;
    holder->h = q.Schedule(TimerQueue::Clock::now() + 1h, [holder] {});
  }
  EXPECT_TRUE(waitingWeak.expired()) << "a waiting callback outlived its queue";
}

TEST(Timer, FiresOnce) {
  auto start = Steady::now();
  Timer t(10ms);
  auto [when, ok] = t.C().Recv();
  EXPECT_TRUE(ok);
  EXPECT_GE(Steady::now() - start, 10ms);
  EXPECT_FALSE(Receives(t.C(), 30ms)) << "a timer fires once";
  EXPECT_FALSE(t.Stop()) << "Stop after firing reports false";
}

TEST(Timer, StopAndResetReturnValues) {
  // Stopped before firing: true, and nothing is ever delivered afterwards, also when the
  // stop races with the firing.
  Timer a(1h);
  EXPECT_TRUE(a.Stop());
  EXPECT_FALSE(a.Stop());
  int stoppedInTime = 0;
  for (int i = 0; i < 50; ++i) {
    Timer x(std::chrono::microseconds(i * 20));
    if (x.Stop()) {
      ++stoppedInTime;
      std::this_thread::sleep_for(2ms);
      ASSERT_FALSE(x.C().TryRecv().has_value()) << "delivered after Stop returned true";
    } else {
      ASSERT_TRUE(Receives(x.C(), 10s)) << "Stop returned false but nothing was delivered";
    }
  }
  EXPECT_GT(stoppedInTime, 0);

  // Reset of an armed timer reports true; of a stopped one false; it fires after re-arming.
  Timer b(1h);
  EXPECT_TRUE(b.Reset(5ms));
  EXPECT_TRUE(Receives(b.C(), 10s));
  EXPECT_FALSE(b.Reset(5ms)) << "it had fired";
  EXPECT_TRUE(Receives(b.C(), 10s));

  // Fired but not received: Stop is false and the value waits in C.
  Timer c(0ms);
  while (c.C().Len() == 0) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(c.Stop());
  EXPECT_TRUE(c.C().TryRecv().has_value());
}

// The usual drain-and-reset pattern never blocks and never leaves a stale value behind.
TEST(Timer, StopDrainResetPattern) {
  Timer t(1ms);
  for (int i = 0; i < 200; ++i) {
    if (!t.Stop()) t.C().TryRecv();
    t.Reset(i % 2 ? 0ms : 1ms);
    if (i % 3 == 0) {
      EXPECT_TRUE(Receives(t.C(), 10s));
    }
  }
  t.Stop();
  t.C().TryRecv();
  EXPECT_FALSE(Receives(t.C(), 5ms));
}

TEST(Ticker, TicksAndDropsForSlowReaders) {
  Ticker tk(2ms);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Receives(tk.C(), 10s));
  std::this_thread::sleep_for(20ms);  // about ten ticks pass unread
  EXPECT_LE(tk.C().Len(), 1u) << "the channel holds one tick";
  while (tk.C().Len() == 0) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(tk.C().TryRecv().has_value());
  tk.Stop();
  tk.C().TryRecv();  // a tick may have landed between the read and the Stop
  EXPECT_FALSE(Receives(tk.C(), 10ms)) << "no tick after Stop";
  tk.Reset(1ms);
  EXPECT_TRUE(Receives(tk.C(), 10s)) << "Reset starts it again";
}

TEST(Ticker, NonPositivePeriodRaises) {
  auto text = [](auto fn) -> std::string {
    try {
      fn();
    } catch (const Panic& p) {
      return p.what();
    }
    return "";
  };
  EXPECT_EQ(text([] { Ticker t(0ms); }), "non-positive interval for NewTicker");
  EXPECT_EQ(text([] { Ticker t(-1ms); }), "non-positive interval for NewTicker");
  Ticker t(1h);
  EXPECT_EQ(text([&] { t.Reset(0ms); }), "non-positive interval for Ticker.Reset");
}

TEST(Timer, DestroyedTimersLeaveNothingQueued) {
  size_t before = TimerQueue::Shared().Pending();
  {
    Timer t(1h);
    Ticker k(1h);
    EXPECT_EQ(TimerQueue::Shared().Pending(), before + 2);
  }
  EXPECT_EQ(TimerQueue::Shared().Pending(), before);
}

}  // namespace
}  // namespace platform::concurrency

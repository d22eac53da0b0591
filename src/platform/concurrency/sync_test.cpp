#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/concurrency/after_unlock.h"
#include "platform/concurrency/chan.h"
#include "platform/concurrency/mutex.h"
#include "platform/concurrency/once.h"
#include "platform/concurrency/thread.h"
#include "platform/concurrency/waitgroup.h"
#include "platform/concurrency/word_mutex.h"
#include "platform/error.h"

namespace platform::concurrency {
namespace {

using namespace std::chrono_literals;

TEST(WaitGroup, WaitsForEveryTask) {
  WaitGroup wg;
  std::atomic<int> finished{0};
  ThreadGroup threads;
  wg.Add(8);
  for (int i = 0; i < 8; ++i) {
    threads.Go("wg-task", [&] {
      std::this_thread::sleep_for(1ms);
      ++finished;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(finished.load(), 8);
  wg.Wait();  // at zero, Wait returns at once
}

TEST(WaitGroup, NegativeCountRaises) {
  WaitGroup wg;
  wg.Add(1);
  wg.Done();
  try {
    wg.Done();
    FAIL();
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "sync: negative WaitGroup counter");
  }
  wg.Wait();  // the failed call left the count at zero
}

TEST(Once, RunsOnceAmongConcurrentCallers) {
  Once once;
  std::atomic<int> runs{0};
  std::atomic<int> sawDone{0};
  std::atomic<bool> ready{false};
  {
    ThreadGroup g;
    for (int i = 0; i < 8; ++i) {
      g.Go("once", [&] {
        once.Do([&] {
          std::this_thread::sleep_for(5ms);
          ready = true;
          ++runs;
        });
        // Every caller returns only after the function has finished.
        if (ready.load()) ++sawDone;
      });
    }
  }
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(sawDone.load(), 8);
}

TEST(Once, FailureCountsAsDone) {
  Once once;
  EXPECT_THROW(once.Do([] { throw std::runtime_error("set-up failed"); }), std::runtime_error);
  bool ranAgain = false;
  once.Do([&] { ranAgain = true; });
  EXPECT_FALSE(ranAgain);
}

std::string CurrentThreadName() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

TEST(Thread, NamedAndJoinedByOwner) {
  std::string name;
  std::atomic<bool> finished{false};
  {
    Thread t("a-rather-long-thread-name", [&] {
      name = CurrentThreadName();
      std::this_thread::sleep_for(5ms);
      finished = true;
    });
    EXPECT_TRUE(t.Joinable());
  }
  EXPECT_TRUE(finished.load()) << "the destructor joins";
  EXPECT_EQ(name, "a-rather-long-t") << "names are cut to what the system keeps";

  Thread moved;
  EXPECT_FALSE(moved.Joinable());
  auto stop = Chan<Empty>::Make(0);
  moved = Thread("worker", [stop] { stop.Recv(); });
  stop.Close();
  moved.Join();
  EXPECT_FALSE(moved.Joinable());
}

TEST(ThreadGroup, JoinsAllIncludingNestedAndForgetsFinished) {
  std::atomic<int> count{0};
  ThreadGroup g;
  for (int i = 0; i < 4; ++i) {
    g.Go("outer", [&] {
      ++count;
      g.Go("inner", [&] { ++count; });
    });
  }
  g.JoinAll();
  EXPECT_EQ(count.load(), 8);
  EXPECT_EQ(g.Size(), 0u);

  // Many short threads one after another: the group does not keep them all.
  auto release = Chan<Empty>::Make(0);
  for (int i = 0; i < 100; ++i) {
    g.Go("short", [] {});
    std::this_thread::sleep_for(100us);
  }
  g.Go("held", [release] { release.Recv(); });
  EXPECT_LT(g.Size(), 100u);
  release.Close();
}

TEST(ThreadDeathTest, EscapedFailureEndsProcessWithItsText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      { Thread t("doomed", [] { throw Panic("boom"); }); }, "panic: boom");
}

// Threads that find the lock held sleep on its word: every one of them must be woken and get
// in, one at a time. Holders that stay inside a while make sure threads do sleep; a lost
// wake-up leaves the run unfinished and fails it at the limit.
TEST(WordMutex, ExcludesAndWakesEverySleeper) {
  WordMutex mu;
  EXPECT_TRUE(mu.try_lock());
  EXPECT_FALSE(mu.try_lock());
  mu.unlock();

  constexpr int kThreads = 8, kRounds = 4000;
  uint64_t counter = 0;  // plain: only the lock orders its updates
  int inside = 0;
  std::atomic<bool> overlapped{false};
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        WordLock l(mu);
        if (++inside != 1) overlapped = true;
        ++counter;
        if ((i + t) % 500 == 0) std::this_thread::sleep_for(200us);
        --inside;
      }
      finished.fetch_add(1);
    });
  }
  auto limit = std::chrono::steady_clock::now() + 120s;
  while (finished.load() < kThreads && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(10ms);
  }
  if (finished.load() < kThreads) {
    // The stuck threads cannot be joined: end here with the reason.
    std::fprintf(stderr, "WordMutex: %d of %d threads still waiting after 120 s\n",
                 kThreads - finished.load(), kThreads);
    std::abort();
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(counter, uint64_t{kThreads} * kRounds);
}

TEST(CondVar, WaitUntilReportsTimeoutAndPredicate) {
  Mutex mu;
  CondVar cv;
  bool flag = false;
  ScopedLock lock(mu);
  auto deadline = std::chrono::steady_clock::now() + 5ms;
  EXPECT_FALSE(cv.WaitUntil(mu, deadline, [&]() REQUIRES(mu) { return flag; }));
  EXPECT_GE(std::chrono::steady_clock::now(), deadline);
  Thread setter("setter", [&] {
    ScopedLock l(mu);
    flag = true;
    cv.NotifyAll();
  });
  EXPECT_TRUE(cv.WaitUntil(mu, std::chrono::steady_clock::now() + 10s,
                           [&]() REQUIRES(mu) { return flag; }));
  setter.Join();  // the setter has let go of the mutex already
}

TEST(AfterUnlock, WorkWaitsForTheInnermostScopeAndRunsAtOnceWithoutOne) {
  std::vector<std::string> done;
  RunAfterUnlock([&] { done.push_back("no scope"); });
  EXPECT_EQ(done, std::vector<std::string>{"no scope"});
  done.clear();
  {
    AfterUnlock outer;
    RunAfterUnlock([&] { done.push_back("outer 1"); });
    {
      AfterUnlock inner;
      RunAfterUnlock([&] { throw std::runtime_error("dropped"); });
      RunAfterUnlock([&] { done.push_back("inner"); });
      EXPECT_TRUE(done.empty());
    }
    EXPECT_EQ(done, std::vector<std::string>{"inner"});
    RunAfterUnlock([&] { done.push_back("outer 2"); });
    // Work of another thread is not this scope's.
    std::thread([&] { RunAfterUnlock([&] { done.push_back("other thread"); }); }).join();
  }
  EXPECT_EQ(done, (std::vector<std::string>{"inner", "other thread", "outer 1", "outer 2"}));
}

}  // namespace
}  // namespace platform::concurrency

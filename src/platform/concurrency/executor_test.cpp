// The job pool behind the blocking work: every job posted runs once, on a pool thread, with no
// wake-up lost whether the threads are busy or asleep; a post to idle threads wakes one of
// them; a stopping pool finishes the jobs running and drops the ones queued.
#include "platform/concurrency/executor.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/concurrency/chan.h"

namespace platform::concurrency {
namespace {

using namespace std::chrono_literals;

// Polls `done` every millisecond for up to a minute: long enough for any loaded machine, and
// a hang (a lost wake-up) still ends the test with a failure instead of a time-out.
template <class F>
bool Eventually(F done) {
  for (int i = 0; i < 60000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

struct TaskState {
  char state = '?';
  long voluntarySwitches = 0;
};

// The threads of this process whose names start with `prefix`, by thread id.
std::vector<std::string> ThreadsNamed(const std::string& prefix) {
  std::vector<std::string> tids;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind(prefix, 0) == 0) tids.push_back(e.path().filename().string());
  }
  return tids;
}

TaskState ReadTask(const std::string& tid) {
  TaskState t;
  std::ifstream stat("/proc/self/task/" + tid + "/stat");
  std::string line;
  std::getline(stat, line);
  // The state follows the parenthesised name, which may itself hold spaces.
  auto close = line.rfind(')');
  if (close != std::string::npos && close + 2 < line.size()) t.state = line[close + 2];
  std::ifstream status("/proc/self/task/" + tid + "/status");
  while (std::getline(status, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) t.voluntarySwitches = std::atol(line.c_str() + 24);
  }
  return t;
}

TEST(JobPool, EveryJobRunsOnceOnAPoolThreadWhateverPostsIt) {
  struct Case {
    size_t threads;
    int posters;
    int jobsEach;
  };
  for (Case c : {Case{1, 8, 2000}, Case{4, 8, 2000}, Case{16, 4, 4000}}) {
    SCOPED_TRACE("threads " + std::to_string(c.threads) + ", posters " + std::to_string(c.posters));
    ExecutorPool pool("jobs", c.threads, 0, ExecutorPool::Loops::kJobs);
    const int total = c.posters * c.jobsEach;
    std::vector<std::atomic<int>> runs(static_cast<size_t>(total));
    std::atomic<int> done{0}, outside{0}, inside{0}, most{0};
    std::vector<std::thread> posters;
    for (int p = 0; p < c.posters; ++p) {
      posters.emplace_back([&, p] {
        for (int j = 0; j < c.jobsEach; ++j) {
          const int id = p * c.jobsEach + j;
          boost::asio::post(pool.Executor(), [&, id] {
            int now = inside.fetch_add(1) + 1;
            for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
            }
            if (!pool.InPool()) outside.fetch_add(1);
            runs[static_cast<size_t>(id)].fetch_add(1);
            inside.fetch_sub(1);
            done.fetch_add(1);
          });
          // Pauses now and then let the threads run dry and fall asleep between posts.
          if (j % 64 == 0) std::this_thread::sleep_for(100us);
        }
      });
    }
    for (auto& t : posters) t.join();
    ASSERT_TRUE(Eventually([&] { return done.load() == total; }))
        << done.load() << " of " << total << " jobs ran: a wake-up was lost";
    for (int id = 0; id < total; ++id) ASSERT_EQ(runs[static_cast<size_t>(id)].load(), 1) << "job " << id;
    EXPECT_EQ(outside.load(), 0);
    EXPECT_LE(most.load(), static_cast<int>(c.threads));
    EXPECT_FALSE(pool.InPool());
  }
}

// Jobs posted to threads that have all fallen asleep, one burst at a time: each burst must
// wake a thread by itself (nothing else is running that would pick its jobs up).
TEST(JobPool, EachBurstToSleepingThreadsIsRun) {
  ExecutorPool pool("jobs", 4, 0, ExecutorPool::Loops::kJobs);
  std::atomic<int> done{0};
  int expected = 0;
  for (int round = 0; round < 200; ++round) {
    const int burst = 1 + round % 7;
    for (int i = 0; i < burst; ++i) boost::asio::post(pool.Executor(), [&] { done.fetch_add(1); });
    expected += burst;
    ASSERT_TRUE(Eventually([&] { return done.load() == expected; }))
        << "round " << round << ": " << done.load() << " of " << expected << " jobs ran";
    if (round % 20 == 0) std::this_thread::sleep_for(2ms);
  }
}

// Each job posted the moment the previous one has run, so that it lands while the pool's only
// thread is on its way to sleep: a post in that moment must still be run.
TEST(JobPool, APostAsTheThreadGoesIdleIsRun) {
  ExecutorPool pool("jobs", 1, 0, ExecutorPool::Loops::kJobs);
  std::atomic<int> done{0};
  constexpr int kRounds = 20000;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (int round = 1; round <= kRounds; ++round) {
    boost::asio::post(pool.Executor(), [&done, round] { done.store(round, std::memory_order_release); });
    for (int spins = 0; done.load(std::memory_order_acquire) != round; ++spins) {
      if (spins % 1024 == 0 && std::chrono::steady_clock::now() > deadline) {
        FAIL() << "job " << round << " of " << kRounds << " never ran: its wake-up was lost";
      }
      std::this_thread::yield();
    }
  }
}

// With every thread held, queued jobs wait; the first thread let go runs all of them in the
// order they were posted while the others stay held.
TEST(JobPool, JobsQueuedWhileAllThreadsAreBusyRunInOrderOnTheFirstFreeThread) {
  constexpr int kThreads = 4, kQueued = 100;
  ExecutorPool pool("jobs", kThreads, 0, ExecutorPool::Loops::kJobs);
  std::vector<Chan<Empty>> gates;
  // Lets every held thread go however the test ends, so the pool can join them.
  bool firstOpen = false;
  struct OpenAll {
    std::vector<Chan<Empty>>& gates;
    bool& firstOpen;
    ~OpenAll() {
      for (size_t i = firstOpen ? 1 : 0; i < gates.size(); ++i) gates[i].Close();
    }
  } openAll{gates, firstOpen};
  std::atomic<int> holding{0};
  for (int i = 0; i < kThreads; ++i) {
    gates.push_back(Chan<Empty>::Make());
    boost::asio::post(pool.Executor(), [&holding, gate = gates.back()] {
      holding.fetch_add(1);
      gate.Recv();
    });
  }
  ASSERT_TRUE(Eventually([&] { return holding.load() == kThreads; }));
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread::id> ranOn;
  for (int i = 0; i < kQueued; ++i) {
    boost::asio::post(pool.Executor(), [&, i] {
      std::scoped_lock l(mu);
      order.push_back(i);
      ranOn.push_back(std::this_thread::get_id());
    });
  }
  std::this_thread::sleep_for(20ms);
  {
    std::scoped_lock l(mu);
    EXPECT_TRUE(order.empty()) << "a job ran while every thread was held";
  }
  gates[0].Close();
  firstOpen = true;
  ASSERT_TRUE(Eventually([&] {
    std::scoped_lock l(mu);
    return order.size() == kQueued;
  }));
  std::vector<int> want(kQueued);
  for (int i = 0; i < kQueued; ++i) want[static_cast<size_t>(i)] = i;
  EXPECT_EQ(order, want);
  for (auto& id : ranOn) EXPECT_EQ(id, ranOn.front());
}

// A post to a pool whose threads are all asleep wakes one of them, not all: each round adds
// one sleep (the woken thread's, once it is idle again) to the pool threads' count.
TEST(JobPool, APostToIdleThreadsWakesOneOfThem) {
  constexpr int kThreads = 8, kRounds = 20;
  ExecutorPool pool("wake1", kThreads, 0, ExecutorPool::Loops::kJobs);
  std::vector<std::string> tids;
  ASSERT_TRUE(Eventually([&] { return (tids = ThreadsNamed("wake1-")).size() == kThreads; }));
  // Waits until every pool thread sleeps and returns their sleeps so far.
  auto settled = [&] {
    long sum = 0;
    EXPECT_TRUE(Eventually([&] {
      sum = 0;
      for (auto& tid : tids) {
        TaskState t = ReadTask(tid);
        if (t.state != 'S') return false;
        sum += t.voluntarySwitches;
      }
      return true;
    }));
    return sum;
  };
  std::atomic<int> done{0};
  long before = settled();
  for (int round = 1; round <= kRounds; ++round) {
    boost::asio::post(pool.Executor(), [&] { done.fetch_add(1); });
    ASSERT_TRUE(Eventually([&] { return done.load() == round; }));
    settled();
  }
  long woken = settled() - before;
  EXPECT_GE(woken, kRounds);
  EXPECT_LE(woken, kRounds + 2) << "posts to idle threads woke more than one thread each";
}

// Stopping with jobs queued behind busy threads: the running jobs finish before the pool is
// gone, the queued ones are destroyed without running, each exactly once.
TEST(JobPool, StoppingFinishesRunningJobsAndDropsQueuedOnes) {
  constexpr int kThreads = 2, kQueued = 50;
  auto pool = std::make_unique<ExecutorPool>("jobs", kThreads, 0, ExecutorPool::Loops::kJobs);
  auto gate = Chan<Empty>::Make();
  std::atomic<int> holding{0}, finished{0}, ran{0}, destroyed{0};
  for (int i = 0; i < kThreads; ++i) {
    boost::asio::post(pool->Executor(), [&, gate] {
      holding.fetch_add(1);
      gate.Recv();
      finished.fetch_add(1);
    });
  }
  ASSERT_TRUE(Eventually([&] { return holding.load() == kThreads; }));
  struct Counted {
    explicit Counted(std::atomic<int>* d) : destroyed(d) {}
    ~Counted() { destroyed->fetch_add(1); }
    std::atomic<int>* destroyed;
  };
  for (int i = 0; i < kQueued; ++i) {
    auto c = std::make_shared<Counted>(&destroyed);
    boost::asio::post(pool->Executor(), [&ran, c] { ran.fetch_add(1); });
  }
  std::atomic<pid_t> stopperTid{0};
  std::thread stopper([&] {
    stopperTid = static_cast<pid_t>(::syscall(SYS_gettid));
    pool.reset();
  });
  // The stopper waits in the join, past the stop, once it sleeps.
  bool joining = Eventually([&] {
    return stopperTid.load() != 0 && ReadTask(std::to_string(stopperTid.load())).state == 'S';
  });
  gate.Close();
  stopper.join();
  ASSERT_TRUE(joining);
  EXPECT_EQ(finished.load(), kThreads);
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(destroyed.load(), kQueued);
}

pid_t Tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Work posted once the pool is stopping (by a job still running, or by a queued job as it is
// destroyed, as an object whose last reference a dropped job held may do) never runs and is
// destroyed exactly once, before the pool is gone.
TEST(JobPool, JobsPostedWhileThePoolStopsAreDroppedOnce) {
  struct Counted {
    explicit Counted(std::atomic<int>* d) : destroyed(d) {}
    ~Counted() { destroyed->fetch_add(1); }
    std::atomic<int>* destroyed;
  };
  // A job whose destruction posts another, `depth` more times.
  struct Reposts {
    Reposts(AnyExecutor e, int d, std::atomic<int>* r, std::atomic<int>* n) : ex(e), depth(d), ran(r), destroyed(n) {}
    Reposts(Reposts&& o) noexcept : ex(o.ex), depth(std::exchange(o.depth, -1)), ran(o.ran), destroyed(o.destroyed) {}
    ~Reposts() {
      if (depth < 0) return;  // moved from
      destroyed->fetch_add(1);
      if (depth > 0) boost::asio::post(ex, Reposts(ex, depth - 1, ran, destroyed));
    }
    void operator()() { ran->fetch_add(1); }
    AnyExecutor ex;
    int depth;
    std::atomic<int>* ran;
    std::atomic<int>* destroyed;
  };
  std::atomic<int> ran{0}, destroyed{0};
  auto pool = std::make_unique<ExecutorPool>("jobs", 1, 0, ExecutorPool::Loops::kJobs);
  AnyExecutor ex = pool->Executor();
  auto gate = Chan<Empty>::Make();
  std::atomic<bool> holding{false};
  // Holds the only thread; once let go (the pool is stopping by then) it posts one more job.
  boost::asio::post(ex, [&, gate, ex] {
    holding = true;
    gate.Recv();
    auto c = std::make_shared<Counted>(&destroyed);
    boost::asio::post(ex, [&ran, c] { ran.fetch_add(1); });
  });
  ASSERT_TRUE(Eventually([&] { return holding.load(); }));
  constexpr int kQueued = 10, kDepth = 3;
  for (int i = 0; i < kQueued; ++i) boost::asio::post(ex, Reposts(ex, kDepth - 1, &ran, &destroyed));
  std::atomic<pid_t> stopperTid{0};
  std::thread stopper([&] {
    stopperTid = Tid();
    pool.reset();
  });
  // The stopper waits in the join, past the stop, once it sleeps.
  const bool joining = Eventually([&] {
    return stopperTid.load() != 0 && ReadTask(std::to_string(stopperTid.load())).state == 'S';
  });
  gate.Close();
  stopper.join();
  ASSERT_TRUE(joining);
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(destroyed.load(), 1 + kQueued * kDepth);
}

// A signal handled on a sleeping pool thread ends its wait in the kernel without any post: the
// thread must sleep on, still listed idle exactly once. Afterwards each post must still wake
// a thread of its own (all of them held at once) and the pool must stop.
TEST(JobPool, SignalsToSleepingThreadsWakeNothing) {
  struct sigaction act {};
  act.sa_handler = [](int) {};
  sigemptyset(&act.sa_mask);
  act.sa_flags = 0;  // no restart: the kernel's wait returns early
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGUSR2, &act, &old), 0);
  struct Restore {
    struct sigaction old;
    ~Restore() { ::sigaction(SIGUSR2, &old, nullptr); }
  } restore{old};

  constexpr int kThreads = 4;
  auto pool = std::make_unique<ExecutorPool>("sigs", kThreads, 0, ExecutorPool::Loops::kJobs);
  std::vector<std::string> tids;
  ASSERT_TRUE(Eventually([&] { return (tids = ThreadsNamed("sigs-")).size() == kThreads; }));
  auto allAsleep = [&] {
    return Eventually([&] {
      for (auto& tid : tids) {
        if (ReadTask(tid).state != 'S') return false;
      }
      return true;
    });
  };
  ASSERT_TRUE(allAsleep());
  for (int round = 0; round < 20; ++round) {
    for (auto& tid : tids) ::syscall(SYS_tgkill, ::getpid(), std::stoi(tid), SIGUSR2);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(allAsleep());

  auto gate = Chan<Empty>::Make();
  std::atomic<int> held{0};
  for (int i = 0; i < kThreads; ++i) {
    boost::asio::post(pool->Executor(), [&held, gate] {
      held.fetch_add(1);
      gate.Recv();
    });
  }
  const bool each = Eventually([&] { return held.load() == kThreads; });
  gate.Close();
  EXPECT_TRUE(each) << held.load() << " of " << kThreads << " posts found a thread of their own";
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    pool.reset();
    stopped = true;
  });
  if (!Eventually([&] { return stopped.load(); })) {
    // A stop that hangs cannot be joined: end the run with the failure said.
    std::fflush(stdout);
    std::fprintf(stderr, "JobPool.SignalsToSleepingThreadsWakeNothing: the pool did not stop\n");
    std::_Exit(1);
  }
  stopper.join();
}

// A pool that cannot start all its threads (the system refuses one) fails with the system's
// error, having stopped and joined the threads it did start: none is left serving a pool
// that does not exist, and the failure is not a hang in their join. Run in a child whose
// address space has room for the stacks of a few threads only; a hang there ends by an alarm.
TEST(ExecutorPool, APoolThatCannotStartAllItsThreadsFailsAndEndsTheOnesItStarted) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' own mappings do not fit a tight address-space limit";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  pthread_attr_t attr;
  size_t stack = 0;
  ASSERT_EQ(::pthread_getattr_default_np(&attr), 0);
  ASSERT_EQ(::pthread_attr_getstacksize(&attr, &stack), 0);
  ::pthread_attr_destroy(&attr);
  for (auto loops : {ExecutorPool::Loops::kShared, ExecutorPool::Loops::kPerThread, ExecutorPool::Loops::kJobs}) {
    SCOPED_TRACE("loops " + std::to_string(static_cast<int>(loops)));
    auto start = [&] {
      ::alarm(60);
      long pages = 0;
      std::ifstream("/proc/self/statm") >> pages;
      const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) +
                           4 * static_cast<rlim_t>(stack) + (rlim_t{16} << 20);
      const rlimit rl{limit, limit};
      if (::setrlimit(RLIMIT_AS, &rl) != 0) std::_Exit(2);
      try {
        ExecutorPool pool("nomem", 256, 0, loops);
        std::fprintf(stderr, "every thread started: the limit did not bite\n");
        std::_Exit(3);
      } catch (const std::system_error&) {
        std::_Exit(0);
      }
    };
    EXPECT_EXIT(start(), ::testing::ExitedWithCode(0), "");
  }
}

// The shared blocking pool at exit, its threads asleep: the exit wakes and joins them.
TEST(JobPool, TheProcessExitsWhileTheBlockingThreadsSleep) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ExecutorPool::SetBlockingThreads(8);
        auto ran = Chan<Empty>::Make(1);
        PostBlocking([ran] { ran.TrySend(Empty{}); });
        ran.Recv();
        std::this_thread::sleep_for(20ms);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace platform::concurrency

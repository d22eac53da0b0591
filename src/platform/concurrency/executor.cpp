#include "platform/concurrency/executor.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/execution.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "platform/concurrency/cpu_relax.h"
#include "platform/concurrency/futex.h"
#include "platform/concurrency/timer_queue.h"

namespace platform::concurrency {

namespace {

std::atomic<size_t> networkThreads{0};
std::atomic<size_t> blockingThreads{0};
std::atomic<size_t> blockingQueue{0};
std::atomic<bool> networkStarted{false};
std::atomic<bool> blockingStarted{false};

thread_local bool onPoolThread = false;
// The job queue this thread serves, if it is a thread of a kJobs pool.
thread_local const void* onJobQueue = nullptr;

size_t Cores() {
  size_t n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

// The network pool's default size: one loop per core up to this many. Owners are spread over
// the loops in turn, so the owners one datagram passes through (socket, session, stream,
// reader) sit on different loops, and each hand-over to an idle loop is a cross-CPU wake-up
// of a sleeping thread. With a loop per core on a large machine a fetch paid about one such
// wake-up per datagram; with four, more hand-overs find their loop busy or are its own, and a
// fetch took about half the CPU per MiB at a higher rate.
constexpr size_t kMaxDefaultNetworkThreads = 4;

}  // namespace

// One FIFO of jobs served by the pool's threads. An idle thread waits on a word of its own:
// a post hands the wake-up to exactly one idle thread (the one that went idle last, whose
// cache is warmest), so no post sleeps on a lock that other sleepers share, and a thread that
// takes a job never wakes another. A job posted while every thread is busy waits in the queue
// for the next thread that finishes; a woken thread that finds the queue empty (a busy thread
// took the job first) goes back to idle.
class ExecutorPool::JobQueue {
 public:
  JobQueue(boost::asio::execution_context& context, size_t threads) : context_(context), waiters_(threads) {}
  ~JobQueue() { Drop(); }

  // A job of the queue, freed once run or dropped.
  struct Job {
    virtual ~Job() = default;
    virtual void Run() = 0;
    Job* next = nullptr;
  };
  template <class F>
  struct JobOf final : Job {
    explicit JobOf(F&& fn) : f(std::move(fn)) {}
    void Run() override { std::move(f)(); }
    F f;
  };

  // The executor the pool hands out: every handler becomes a job of this queue.
  class Executor {
   public:
    explicit Executor(JobQueue* q) noexcept : q_(q) {}
    boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept { return q_->context_; }
    static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
      return boost::asio::execution::blocking.never;
    }
    Executor require(boost::asio::execution::blocking_t::never_t) const noexcept { return *this; }
    template <class F>
    void execute(F f) const {
      q_->Push(new JobOf<F>(std::move(f)));
    }
    friend bool operator==(const Executor& a, const Executor& b) noexcept { return a.q_ == b.q_; }
    friend bool operator!=(const Executor& a, const Executor& b) noexcept { return a.q_ != b.q_; }

   private:
    JobQueue* q_;
  };

  void Push(Job* job) {
    Waiter* w = nullptr;
    {
      std::unique_lock l(mu_, std::defer_lock);
      Lock(l);
      if (tail_) {
        tail_->next = job;
      } else {
        head_ = job;
      }
      tail_ = job;
      if (idle_) {
        w = idle_;
        idle_ = w->next;
      }
    }
    if (w) Wake(*w);
  }

  // The body of pool thread `index`: runs jobs until Stop, sleeping while there are none.
  void Work(size_t index) {
    Waiter& self = waiters_[index];
    std::unique_lock l(mu_, std::defer_lock);
    Lock(l);
    while (!stopped_) {
      if (Job* job = head_) {
        head_ = job->next;
        if (!head_) tail_ = nullptr;
        l.unlock();
        job->Run();
        delete job;
        Lock(l);
        continue;
      }
      self.word.store(kIdle, std::memory_order_relaxed);
      self.next = idle_;
      idle_ = &self;
      l.unlock();
      Sleep(self);
      Lock(l);
    }
  }

  // No thread takes another job; the idle ones wake and end.
  void Stop() {
    Waiter* idle;
    {
      std::unique_lock l(mu_, std::defer_lock);
      Lock(l);
      stopped_ = true;
      idle = std::exchange(idle_, nullptr);
    }
    while (idle) {
      Waiter* next = idle->next;
      Wake(*idle);
      idle = next;
    }
  }

  // Destroys the jobs not run (outside the lock: destroying one may post another).
  void Drop() {
    for (;;) {
      Job* list;
      {
        std::unique_lock l(mu_, std::defer_lock);
        Lock(l);
        list = std::exchange(head_, nullptr);
        tail_ = nullptr;
      }
      if (!list) return;
      while (list) {
        Job* next = list->next;
        delete list;
        list = next;
      }
    }
  }

 private:
  static constexpr uint32_t kIdle = 0;      // on the idle list, not yet asleep
  static constexpr uint32_t kSleeping = 1;  // asleep on its word: a waker must call the kernel
  static constexpr uint32_t kWoken = 2;     // taken off the idle list by a poster or Stop

  struct alignas(64) Waiter {
    std::atomic<uint32_t> word{kIdle};
    Waiter* next = nullptr;
  };

  // The lock is held for a few pointer moves: a short spin before sleeping on it keeps a
  // poster from paying a sleep and a wake-up for it.
  static void Lock(std::unique_lock<std::mutex>& l) {
    for (int i = 0; i < 64; ++i) {
      if (l.try_lock()) return;
      CpuRelax();
    }
    l.lock();
  }

  static void Wake(Waiter& w) {
    if (w.word.exchange(kWoken, std::memory_order_acq_rel) == kSleeping) FutexWakeOne(&w.word);
  }

  // Returns once a poster or Stop has taken this thread off the idle list. No spin first: a
  // post rarely comes within the few microseconds a spin could wait, so it only burned CPU.
  static void Sleep(Waiter& w) {
    uint32_t expected = kIdle;
    if (!w.word.compare_exchange_strong(expected, kSleeping, std::memory_order_acq_rel)) return;
    while (w.word.load(std::memory_order_acquire) != kWoken) FutexWait(&w.word, kSleeping);
  }

  boost::asio::execution_context& context_;
  std::mutex mu_;
  Job* head_ = nullptr;  // guarded by mu_, as are tail_, idle_ and stopped_
  Job* tail_ = nullptr;
  Waiter* idle_ = nullptr;
  bool stopped_ = false;
  std::vector<Waiter> waiters_;  // one per thread, alive as long as the queue
};

ExecutorPool::ExecutorPool(std::string name, size_t threads, size_t queueLimit, Loops loops) {
  if (threads == 0) threads = 1;
  if (queueLimit > 0) admission_.emplace(queueLimit);
  // A loop run by one thread is told so: Asio then queues what that thread posts to itself
  // without a lock.
  const size_t count = loops == Loops::kPerThread ? threads : 1;
  const int hint = loops == Loops::kShared ? static_cast<int>(threads) : 1;
  for (size_t i = 0; i < count; ++i) {
    loops_.push_back(std::make_unique<Loop>(hint));
    work_.emplace_back(loops_.back()->get_executor());
    // A loop makes its descriptor watcher (three file descriptors) on first use; made now, a
    // loop first used while the process is out of descriptors does not fail (and throw
    // inside an operation's start).
    boost::asio::steady_timer warm(*loops_.back());
  }
  threads_.reserve(threads);
  if (loops == Loops::kJobs) jobs_ = std::make_unique<JobQueue>(*loops_.front(), threads);
  try {
    for (size_t i = 0; i < threads; ++i) {
      if (jobs_) {
        threads_.emplace_back(name + "-" + std::to_string(i), [q = jobs_.get(), i] {
          onPoolThread = true;
          onJobQueue = q;
          q->Work(i);
        });
        continue;
      }
      Loop* io = loops_[i % count].get();
      threads_.emplace_back(name + "-" + std::to_string(i), [io] {
        onPoolThread = true;
        io->run();
      });
    }
  } catch (...) {
    // The system refused a thread. No destructor runs for a pool that was never made, and the
    // threads already started would serve it for ever (their join would never return): they
    // are stopped and joined here before the failure goes to the caller.
    Stop();
    JoinThreads();
    DropWork();
    throw;
  }
}

ExecutorPool::~ExecutorPool() {
  Stop();
  JoinThreads();
  DropWork();
}

void ExecutorPool::Stop() {
  if (jobs_) jobs_->Stop();
  work_.clear();
  for (auto& io : loops_) io->stop();
}

void ExecutorPool::JoinThreads() {
  for (auto& t : threads_) t.Join();
}

void ExecutorPool::DropWork() {
  // Work still queued on one loop may own sockets and timers of another: every loop drops
  // its work before any loop (and the descriptor watcher those sockets use) is destroyed.
  if (jobs_) jobs_->Drop();
  for (auto& io : loops_) io->Shutdown();
}

AnyExecutor ExecutorPool::Executor() {
  if (jobs_) return JobQueue::Executor(jobs_.get());
  return IoContext().get_executor();
}

boost::asio::io_context& ExecutorPool::IoContext() {
  if (loops_.size() == 1) return *loops_.front();
  return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

bool ExecutorPool::OnPoolThread() { return onPoolThread; }

bool ExecutorPool::InPool() const {
  if (jobs_) return onJobQueue == jobs_.get();
  for (auto& io : loops_) {
    if (io->get_executor().running_in_this_thread()) return true;
  }
  return false;
}

// The two shared pools, each made on first use and stopped together at exit. The shared
// timer queue is made first so that it outlives the pools: its callbacks resume coroutines by
// posting to them.
struct SharedPools {
  SharedPools() {
    // The crypto library keeps state per thread (its error queue, its random generators) and
    // frees a thread's state when that thread ends, but only until its own exit-time cleanup
    // has run. That cleanup is registered when the library and its random source are first
    // set up: done here, before the pools exist, it runs after the pools' threads have ended
    // at exit. Left to the first signature or handshake on a pool thread, it ran before them
    // and the state of every pool thread that had used the library was lost.
    OPENSSL_init_crypto(0, nullptr);
    (void)RAND_status();
    TimerQueue::Shared();
  }
  ~SharedPools() {
    // A blocking job may wait for the network pool (BlockOn), so the network pool runs until
    // the blocking pool's threads are done; work left queued on either is dropped only once
    // no thread of either runs, blocking jobs first: dropping one destroys the network-pool
    // coroutine awaiting it, whose timers and sockets belong to the network pool's loops.
    // A network task may make the blocking pool on its first use while the process exits; it
    // is made here first, so that no thread writes `blocking` while it is read below (the
    // first use on another thread waits for this one).
    if (network) (void)ExecutorPool::Blocking();
    ExecutorPool* b = blocking.get();
    ExecutorPool* n = network.get();
    if (b) b->Stop();
    if (b) b->JoinThreads();
    if (n) n->Stop();
    if (n) n->JoinThreads();
    if (b) b->DropWork();
    if (n) n->DropWork();
    blocking.reset();
    network.reset();
  }

  static SharedPools& Get() {
    static SharedPools pools;
    return pools;
  }

  std::unique_ptr<ExecutorPool> network;
  std::unique_ptr<ExecutorPool> blocking;
};

ExecutorPool& ExecutorPool::Network() {
  static ExecutorPool& pool = []() -> ExecutorPool& {
    SharedPools& s = SharedPools::Get();
    networkStarted = true;
    size_t n = networkThreads.load();
    s.network = std::make_unique<ExecutorPool>("net", n ? n : std::min(Cores(), kMaxDefaultNetworkThreads), 0,
                                               Loops::kPerThread);
    return *s.network;
  }();
  return pool;
}

ExecutorPool& ExecutorPool::Blocking() {
  static ExecutorPool& pool = []() -> ExecutorPool& {
    SharedPools& s = SharedPools::Get();
    blockingStarted = true;
    size_t n = blockingThreads.load();
    size_t q = blockingQueue.load();
    s.blocking = std::make_unique<ExecutorPool>("blocking", n ? n : size_t{16}, q ? q : size_t{1024}, Loops::kJobs);
    return *s.blocking;
  }();
  return pool;
}

bool ExecutorPool::SetNetworkThreads(size_t n) {
  if (networkStarted) return false;
  networkThreads = n;
  return true;
}

bool ExecutorPool::SetBlockingThreads(size_t n) {
  if (blockingStarted) return false;
  blockingThreads = n;
  return true;
}

bool ExecutorPool::SetBlockingQueue(size_t n) {
  if (blockingStarted) return false;
  blockingQueue = n;
  return true;
}

void PostBlocking(std::function<void()> fn, ExecutorPool& pool) {
  AsyncSemaphore* sem = pool.Admission();
  if (sem) sem->AcquireBlocking();
  boost::asio::post(pool.Executor(), [fn = std::move(fn), sem] {
    struct Release {
      AsyncSemaphore* sem;
      ~Release() {
        if (sem) sem->Release();
      }
    } release{sem};
    fn();
  });
}

const Error& ErrBlockingPoolFull() {
  static const Error* e = new Error("blocking pool is full");  // never destroyed, as Canceled()
  return *e;
}

}  // namespace platform::concurrency

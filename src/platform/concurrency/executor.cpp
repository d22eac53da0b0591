#include "platform/concurrency/executor.h"

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <thread>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "platform/concurrency/timer_queue.h"

namespace platform::concurrency {

namespace {

std::atomic<size_t> networkThreads{0};
std::atomic<size_t> blockingThreads{0};
std::atomic<size_t> blockingQueue{0};
std::atomic<bool> networkStarted{false};
std::atomic<bool> blockingStarted{false};

thread_local bool onPoolThread = false;

size_t Cores() {
  size_t n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

}  // namespace

ExecutorPool::ExecutorPool(std::string name, size_t threads, size_t queueLimit, Loops loops) {
  if (threads == 0) threads = 1;
  if (queueLimit > 0) admission_.emplace(queueLimit);
  // A loop run by one thread is told so: Asio then queues what that thread posts to itself
  // without a lock.
  const size_t count = loops == Loops::kPerThread ? threads : 1;
  const int hint = loops == Loops::kPerThread ? 1 : static_cast<int>(threads);
  for (size_t i = 0; i < count; ++i) {
    loops_.push_back(std::make_unique<Loop>(hint));
    work_.emplace_back(loops_.back()->get_executor());
    // A loop makes its descriptor watcher (three file descriptors) on first use; made now, a
    // loop first used while the process is out of descriptors does not fail (and throw
    // inside an operation's start).
    boost::asio::steady_timer warm(*loops_.back());
  }
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) {
    Loop* io = loops_[i % count].get();
    threads_.emplace_back(name + "-" + std::to_string(i), [io] {
      onPoolThread = true;
      io->run();
    });
  }
}

ExecutorPool::~ExecutorPool() {
  Stop();
  JoinThreads();
  DropWork();
}

void ExecutorPool::Stop() {
  work_.clear();
  for (auto& io : loops_) io->stop();
}

void ExecutorPool::JoinThreads() {
  for (auto& t : threads_) t.Join();
}

void ExecutorPool::DropWork() {
  // Work still queued on one loop may own sockets and timers of another: every loop drops
  // its work before any loop (and the descriptor watcher those sockets use) is destroyed.
  for (auto& io : loops_) io->Shutdown();
}

boost::asio::io_context& ExecutorPool::IoContext() {
  if (loops_.size() == 1) return *loops_.front();
  return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

bool ExecutorPool::OnPoolThread() { return onPoolThread; }

bool ExecutorPool::InPool() const {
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
    s.network = std::make_unique<ExecutorPool>("net", n ? n : Cores(), 0, Loops::kPerThread);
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
    s.blocking = std::make_unique<ExecutorPool>("blocking", n ? n : size_t{16}, q ? q : size_t{1024});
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

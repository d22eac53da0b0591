#include "platform/concurrency/executor.h"

#include <atomic>
#include <thread>

#include "platform/concurrency/timer_queue.h"

namespace platform::concurrency {

namespace {

std::atomic<size_t> networkThreads{0};
std::atomic<size_t> blockingThreads{0};
std::atomic<bool> networkStarted{false};
std::atomic<bool> blockingStarted{false};

size_t Cores() {
  size_t n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

}  // namespace

ExecutorPool::ExecutorPool(std::string name, size_t threads)
    : io_(static_cast<int>(threads ? threads : 1)), work_(io_.get_executor()) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) {
    threads_.emplace_back(name + "-" + std::to_string(i), [this] { io_.run(); });
  }
}

ExecutorPool::~ExecutorPool() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.Join();
}

// The shared timer queue is made first so that it outlives the pools: its callbacks resume
// coroutines by posting to them.
ExecutorPool& ExecutorPool::Network() {
  static ExecutorPool pool("net", [] {
    TimerQueue::Shared();
    networkStarted = true;
    size_t n = networkThreads.load();
    return n ? n : Cores();
  }());
  return pool;
}

ExecutorPool& ExecutorPool::Blocking() {
  static ExecutorPool pool("blocking", [] {
    TimerQueue::Shared();
    blockingStarted = true;
    size_t n = blockingThreads.load();
    return n ? n : size_t{16};
  }());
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

}  // namespace platform::concurrency

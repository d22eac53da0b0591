// The process-wide pools that coroutine tasks and blocking work run on.
//
// `ExecutorPool::Network()` is the event-driven pool: the sockets of platform/net complete on
// it and the network layers' coroutines run on it, one serial queue per owner
// (serial_queue.h). Each of its threads runs an event loop of its own and every owner (a
// connection, a queue) is placed on one of them in turn, so an owner's work stays on one
// thread and the threads never contend for one shared queue of handlers. Its size is one
// thread per core up to four (more loops cost a fetch more wake-ups than they add) unless
// SetNetworkThreads chose otherwise before first use; every host a process runs shares it, so
// ten in-process hosts do not make ten pools. Code on it never blocks: no mutex held across a
// wait, no disk sync, no DNS.
//
// `ExecutorPool::Blocking()` is the bounded pool for calls that block (LevelDB, files with
// sync, bcrypt, DNS). `co_await RunBlocking(fn)` runs fn there and resumes the caller on its
// own executor. Its queue is bounded too (1,024 jobs queued or running unless
// SetBlockingQueue chose otherwise): RunBlocking waits for room without holding a thread,
// TryRunBlocking is refused with ErrBlockingPoolFull(). A component's concurrency limit
// ("128 workers") is an AsyncSemaphore around its RunBlocking calls, not threads of its own.
//
// The shared pools start on first use and stop together when the process's static objects
// are destroyed: the blocking pool's threads finish their jobs first (a job may still wait for
// the network pool), then the network pool's; only then does either drop the work it still
// holds (a blocking job queued for a coroutine of the network pool holds that coroutine), and
// only after both have dropped theirs are their loops destroyed. A private pool (benchmarks,
// tests) stops and joins in its destructor, dropping work not yet run.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "platform/concurrency/awaitable.h"
#include "platform/concurrency/thread.h"
#include "platform/error.h"

namespace platform::concurrency {

class ExecutorPool {
 public:
  // kShared: every thread serves one queue of work (for blocking work: a job waits only for
  // a free thread). kPerThread: an event loop per thread, owners spread over them in turn.
  // kJobs: as kShared, for plain jobs posted through Executor() only (the blocking pool): each
  // idle thread sleeps on a word of its own and a post wakes exactly one idle thread, with no
  // condition variable shared by all; its IoContext() is never run, so nothing may post to it,
  // make a strand on it or wait there for a socket or timer.
  enum class Loops { kShared, kPerThread, kJobs };

  // Starts `threads` threads (at least one) named "<name>-<i>". A `queueLimit` above zero
  // bounds the jobs RunBlocking admits to the pool at once (queued or running).
  ExecutorPool(std::string name, size_t threads, size_t queueLimit = 0, Loops loops = Loops::kShared);
  ~ExecutorPool();
  ExecutorPool(const ExecutorPool&) = delete;
  ExecutorPool& operator=(const ExecutorPool&) = delete;

  static ExecutorPool& Network();
  static ExecutorPool& Blocking();
  // Sizes of the shared pools; false (and no change) once that pool has started. Zero means
  // the default: one per core up to four for the network pool, 16 for the blocking pool.
  static bool SetNetworkThreads(size_t n);
  static bool SetBlockingThreads(size_t n);
  static bool SetBlockingQueue(size_t n);

  // The event loop for a new owner (the next one in turn with kPerThread).
  boost::asio::io_context& IoContext();
  AnyExecutor Executor();
  size_t Threads() const { return threads_.size(); }
  // True on one of this pool's threads.
  bool InPool() const;
  // True on a thread of any pool (shared or private).
  static bool OnPoolThread();
  // Permits for RunBlocking's jobs; null when the pool's queue is unbounded.
  AsyncSemaphore* Admission() { return admission_ ? &*admission_ : nullptr; }

 private:
  friend struct SharedPools;
  // The steps of stopping, in order; the shared pools take each step together.
  // Stop: no loop starts another handler. JoinThreads: the handlers running finish.
  // DropWork: every loop destroys the work it still holds (which may own sockets and timers
  // of another loop, so every loop drops before any is destroyed).
  void Stop();
  void JoinThreads();
  void DropWork();

  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  // An event loop that can drop its pending work before it is destroyed.
  struct Loop : boost::asio::io_context {
    using io_context::io_context;
    void Shutdown() { shutdown(); }
  };
  std::vector<std::unique_ptr<Loop>> loops_;
  // The queue and idle threads of a kJobs pool; null otherwise.
  class JobQueue;
  std::unique_ptr<JobQueue> jobs_;
  std::atomic<size_t> next_{0};
  std::optional<AsyncSemaphore> admission_;
  std::vector<WorkGuard> work_;
  std::vector<Thread> threads_;
};

// "blocking pool is full": TryRunBlocking found no room in the pool's queue.
const Error& ErrBlockingPoolFull();

namespace detail {
// Runs `fn` on `pool` (whose permit the caller holds, if it has admission) and resumes on
// the caller's executor.
template <class F>
Task<std::invoke_result_t<F&>> RunAdmitted(F fn, ExecutorPool& pool) {
  using R = std::invoke_result_t<F&>;
  auto caller = co_await boost::asio::this_coro::executor;
  // The permit goes back as soon as the job ends, on the pool's thread.
  struct Release {
    AsyncSemaphore* sem;
    ~Release() {
      if (sem) sem->Release();
    }
  };
  AsyncSemaphore* sem = pool.Admission();
  // Each operation is made in a statement of its own, outside the co_await (see
  // awaitable.h on g++ 12).
  if constexpr (std::is_void_v<R>) {
    auto job = [fn = std::move(fn), sem]() mutable -> Task<void> {
      Release release{sem};
      fn();
      co_return;
    };
    auto op = boost::asio::co_spawn(pool.Executor(), std::move(job), boost::asio::use_awaitable);
    co_await std::move(op);
    auto back = boost::asio::post(caller, boost::asio::use_awaitable);
    co_await std::move(back);
  } else {
    // co_spawn needs a default-constructible result; R need not be one.
    auto job = [fn = std::move(fn), sem]() mutable -> Task<std::optional<R>> {
      Release release{sem};
      co_return fn();
    };
    auto op = boost::asio::co_spawn(pool.Executor(), std::move(job), boost::asio::use_awaitable);
    std::optional<R> r = co_await std::move(op);
    auto back = boost::asio::post(caller, boost::asio::use_awaitable);
    co_await std::move(back);
    co_return std::move(*r);
  }
}

template <class F>
Task<std::invoke_result_t<F&>> RunBlockingImpl(F fn, ExecutorPool& pool) {
  if (auto* sem = pool.Admission()) co_await sem->Acquire();
  auto op = RunAdmitted<F>(std::move(fn), pool);
  co_return co_await std::move(op);
}

template <class F>
Task<Result<std::invoke_result_t<F&>>> TryRunBlockingImpl(F fn, ExecutorPool& pool) {
  if (auto* sem = pool.Admission(); sem && !sem->TryAcquire()) {
    co_return std::unexpected(ErrBlockingPoolFull());
  }
  auto op = RunAdmitted<F>(std::move(fn), pool);
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
    co_await std::move(op);
    co_return Result<void>{};
  } else {
    co_return co_await std::move(op);
  }
}
}  // namespace detail

// Runs `fn` on the blocking pool (waiting, without a thread, while its queue is full) and
// returns its result (or raises its failure) to the awaiting coroutine, which continues on
// its own executor.
template <class F>
Task<std::invoke_result_t<F&>> RunBlocking(F fn, ExecutorPool& pool = ExecutorPool::Blocking()) {
  return detail::RunBlockingImpl<F>(std::move(fn), pool);
}

// Starts `fn` on the blocking pool with no one awaiting it, for threads outside the pools:
// waits (blocking the caller) while the pool's queue is full. The caller owns `fn`'s end and
// must wait for it (through a channel `fn` closes, say) before what it uses goes away.
void PostBlocking(std::function<void()> fn, ExecutorPool& pool = ExecutorPool::Blocking());

// As RunBlocking, but refused with ErrBlockingPoolFull() when the pool's queue is full.
template <class F>
Task<Result<std::invoke_result_t<F&>>> TryRunBlocking(
    F fn, ExecutorPool& pool = ExecutorPool::Blocking()) {
  return detail::TryRunBlockingImpl<F>(std::move(fn), pool);
}

}  // namespace platform::concurrency

namespace platform::concurrency {

// Runs `task` on the network pool and blocks the calling thread for its result: the blocking
// form of an awaitable call, for threads outside the pool.
template <class T>
T BlockOn(Task<T> task) {
  return RunSync(ExecutorPool::Network().Executor(), std::move(task));
}

}  // namespace platform::concurrency

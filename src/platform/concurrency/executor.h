// The process-wide pools that coroutine tasks and blocking work run on.
//
// `ExecutorPool::Network()` is the event-driven pool: the sockets of platform/net complete on
// it and the network layers' coroutines run on it, one serial queue per owner
// (serial_queue.h). Its size is one thread per core unless SetNetworkThreads chose otherwise
// before first use; every host a process runs shares it, so ten in-process hosts do not make
// ten pools. Code on it never blocks: no mutex held across a wait, no disk sync, no DNS.
//
// `ExecutorPool::Blocking()` is the bounded pool for calls that block (LevelDB, files with
// sync, bcrypt, DNS). `co_await RunBlocking(fn)` runs fn there and resumes the caller on its
// own executor. A component's concurrency limit ("128 workers") is an AsyncSemaphore around
// its RunBlocking calls, not threads of its own.
//
// The shared pools start on first use and stop (joining their threads) when the process's
// static objects are destroyed; by then their owners must have ended their tasks. A private
// pool (benchmarks, tests) stops and joins in its destructor, dropping work not yet run.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "platform/concurrency/awaitable.h"
#include "platform/concurrency/thread.h"

namespace platform::concurrency {

class ExecutorPool {
 public:
  // Starts `threads` threads (at least one) named "<name>-<i>".
  ExecutorPool(std::string name, size_t threads);
  ~ExecutorPool();
  ExecutorPool(const ExecutorPool&) = delete;
  ExecutorPool& operator=(const ExecutorPool&) = delete;

  static ExecutorPool& Network();
  static ExecutorPool& Blocking();
  // Sizes of the shared pools; false (and no change) once that pool has started. Zero means
  // the default: one per core for the network pool, 16 for the blocking pool.
  static bool SetNetworkThreads(size_t n);
  static bool SetBlockingThreads(size_t n);

  boost::asio::io_context& IoContext() { return io_; }
  AnyExecutor Executor() { return io_.get_executor(); }
  size_t Threads() const { return threads_.size(); }
  // True on one of this pool's threads.
  bool InPool() { return io_.get_executor().running_in_this_thread(); }

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<Thread> threads_;
};

// Runs `fn` on the blocking pool and returns its result (or raises its failure) to the
// awaiting coroutine, which continues on its own executor.
namespace detail {
template <class F>
Task<std::invoke_result_t<F&>> RunBlockingImpl(F fn) {
  using R = std::invoke_result_t<F&>;
  auto caller = co_await boost::asio::this_coro::executor;
  // Each operation is made in a statement of its own, outside the co_await (see
  // awaitable.h on g++ 12).
  if constexpr (std::is_void_v<R>) {
    auto job = [fn = std::move(fn)]() mutable -> Task<void> {
      fn();
      co_return;
    };
    auto op = boost::asio::co_spawn(ExecutorPool::Blocking().Executor(), std::move(job),
                                    boost::asio::use_awaitable);
    co_await std::move(op);
    auto back = boost::asio::post(caller, boost::asio::use_awaitable);
    co_await std::move(back);
  } else {
    // co_spawn needs a default-constructible result; R need not be one.
    auto job = [fn = std::move(fn)]() mutable -> Task<std::optional<R>> { co_return fn(); };
    auto op = boost::asio::co_spawn(ExecutorPool::Blocking().Executor(), std::move(job),
                                    boost::asio::use_awaitable);
    std::optional<R> r = co_await std::move(op);
    auto back = boost::asio::post(caller, boost::asio::use_awaitable);
    co_await std::move(back);
    co_return std::move(*r);
  }
}
}  // namespace detail

template <class F>
Task<std::invoke_result_t<F&>> RunBlocking(F fn) {
  return detail::RunBlockingImpl<F>(std::move(fn));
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

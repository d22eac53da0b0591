// A serial queue: the tasks of one owner (a connection, a stream, a session) run in the order
// they were queued and never two at once, on a shared ExecutorPool, without a thread of
// their own.
//
// - Post and TryPost queue a plain function; Spawn starts a coroutine on the queue's strand.
//   Functions start in queue order. Coroutines run on the same strand, so no two tasks of the
//   queue ever run at the same moment; a coroutine lets the queue's next task run only where
//   it co_awaits, as one thread running both would.
// - The queue is bounded: TryPost refuses a task when `capacity` tasks are waiting or
//   running; Post waits (without a thread) for room. Tasks of different queues interleave
//   freely on the pool.
// - The queue carries its owner's Context: a task queued before the context ended but not
//   yet started is dropped unrun, and posting after it ended is refused. Coroutines receive
//   Context() and must end when it does.
// - Close (or the destructor) ends the queue's context and waits until every task that
//   started has finished; call it from a thread outside the pool, or co_await AsyncClose
//   from a coroutine of another queue. Any thread may call the other methods.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

#include <boost/asio/strand.hpp>

#include "platform/concurrency/awaitable.h"
#include "platform/concurrency/context.h"
#include "platform/concurrency/executor.h"

namespace platform::concurrency {

class SerialQueue {
 public:
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

  // A queue below `owner` (it ends when `owner` does) on `pool`.
  explicit SerialQueue(const Context& owner, size_t capacity = 1024,
                       ExecutorPool& pool = ExecutorPool::Network());
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // The executor to co_spawn the owner's coroutines on (what Spawn uses).
  AnyExecutor Executor() const { return strand_; }
  // Ends with the owner's context or at Close.
  const platform::concurrency::Context& Context() const { return ctx_; }

  // Queues `task` unless the queue is full or its context has ended; false then.
  bool TryPost(std::function<void()> task);
  // Waits for room; false when the context ended first (the task is then dropped).
  Task<bool> Post(std::function<void()> task) { return PostImpl(std::move(task)); }
  // Starts `task` on the strand. False (and the task dropped unrun) once the context ended.
  bool Spawn(Task<void> task);

  // Tasks queued or running (coroutines included).
  size_t Pending() const;

  // Ends the context, drops what has not started and waits for what has.
  void Close();
  Task<void> AsyncClose();

  // The queue's shared state (serial_queue.cpp).
  struct State;

 private:
  Task<bool> PostImpl(std::function<void()> task);
  void WatchOwner();

  platform::concurrency::Context ctx_;
  CancelFunc cancel_;
  Strand strand_;
  std::shared_ptr<State> state_;
};

}  // namespace platform::concurrency

// A serial queue: the tasks of one owner (a connection, a stream, a session) run in the order
// they were queued and never two at once, on a shared ExecutorPool, without a thread of
// their own.
//
// - Post and TryPost queue a plain function; Spawn and TrySpawn start a coroutine on the
//   queue's strand. Functions start in queue order. Coroutines run on the same strand, so no
//   two tasks of the queue ever run at the same moment; a coroutine lets the queue's next task
//   run only where it co_awaits, as one thread running both would.
// - The queue is bounded: at most `capacity` tasks (functions and coroutines together) wait
//   or run at once. TryPost and TrySpawn refuse a task when the queue is full; Post and
//   Spawn wait for room without holding a thread, every waiter being woken as soon as a task
//   ends. Tasks of different queues interleave freely on the pool.
// - The queue carries its owner's Context: from the moment it ends (the owner's end or
//   Close), no queued task starts: each is dropped unrun, and posting is refused. Coroutines
//   receive Context() and must end when it does.
// - Close (or the destructor) ends the queue's context and waits until every task that
//   started has finished; call it from a thread outside the pool, or co_await AsyncClose
//   from a coroutine of another queue. Any thread may call the other methods. A caller still
//   waiting in Post or Spawn when the queue goes away is answered false; it never touches
//   the destroyed queue.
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
  Task<bool> Post(std::function<void()> task);
  // Starts `task` on the strand unless the queue is full or its context has ended; false
  // then (the task is dropped unrun).
  bool TrySpawn(Task<void> task);
  // Waits for room, then starts `task`; false when the context ended first.
  Task<bool> Spawn(Task<void> task);

  // Tasks queued or running (coroutines included).
  size_t Pending() const;

  // Ends the context, drops what has not started and waits for what has.
  void Close();
  Task<void> AsyncClose();

  // The queue's shared state (serial_queue.cpp); waiters in Post and Spawn share it, so
  // they outlive the queue safely.
  struct State;

 private:
  platform::concurrency::Context ctx_;
  CancelFunc cancel_;
  Strand strand_;
  std::shared_ptr<State> state_;
};

}  // namespace platform::concurrency

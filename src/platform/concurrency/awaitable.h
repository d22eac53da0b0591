// Coroutine tasks and the awaitable forms of the channel runtime.
//
// A `Task<T>` is a Boost.Asio `awaitable<T>`: a C++20 coroutine that runs on an executor (one
// of the shared pools of executor.h, or a SerialQueue's strand) and waits by `co_await`
// without holding a thread. The waits here keep the shape of the blocking ones beside them:
//
//   auto [job, ok] = co_await AsyncRecv(jobs);             // Chan::Recv
//   co_await AsyncSend(out, value);                        // Chan::Send
//   Select sel;                                            // Select::Run
//   sel.Recv(jobs, [&](Job j, bool ok) {...}).Done(ctx).Timeout(1s);
//   size_t which = co_await AsyncRun(sel);
//   bool slept = co_await AsyncSleep(ctx, 100ms);          // timers
//   co_await AsyncDone(ctx);                               // a context's end
//
// They work on the same channels as the blocking forms, so a coroutine and a thread may be
// the two ends of one channel. Semantics are those of the blocking calls (closed channels,
// the nil channel, random choice among ready cases, "send on closed channel" raised into the
// coroutine). A waiting coroutine is resumed on its own executor. A wait that nothing ever
// completes keeps its coroutine suspended for ever (as a blocked thread would be): every wait
// on what a peer sends needs a deadline or a context that ends.
//
// Only the network layers include this header (it pulls in Asio's coroutine support).
//
// g++ 12 destroys twice an argument passed by value to a coroutine inside a co_await
// expression (`co_await f(T{...})` with f a coroutine taking T by value). The calls here
// that take values (AsyncSend, RunBlocking, SerialQueue::Post) are plain functions that hand
// them on outside any co_await; code of our own hoists such a call into a statement of its
// own (`auto op = f(T{...}); co_await std::move(op);`).
#pragma once

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

// Asio's coroutine frames come from its own allocator (awaitable_frame_base's operator new) and
// go back through its own operator delete; g++ 12 cannot see that the two match once the frame's
// release is inlined into a coroutine, and warns at the end of every coroutine body (in our own
// files, where the frame is freed) that the delete does not fit the allocation. It is a false
// report about the library's code, so it is turned off for the rest of each file that uses the
// runtime, with no push/pop: the warning is issued where the coroutines end, after this header.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>

#include "platform/concurrency/chan.h"
#include "platform/concurrency/context.h"
#include "platform/concurrency/select.h"

namespace platform::concurrency {

template <class T = void>
using Task = boost::asio::awaitable<T>;
using AnyExecutor = boost::asio::any_io_executor;

// Performs one case of `sel` as Select::Run does, suspending instead of blocking, and
// returns the case's position. `sel` must outlive the call (a temporary in the co_await
// expression does). Raises what Run raises.
Task<size_t> AsyncRun(Select& sel);

template <class T>
Task<RecvResult<T>> AsyncRecv(const Chan<T>& ch) {
  if (ch.IsNil()) detail::RaiseNil("receive from nil channel");
  RecvResult<T> out{T{}, false};
  Select sel;
  sel.Recv(ch, [&out](T v, bool ok) {
    out.value = std::move(v);
    out.ok = ok;
  });
  co_await AsyncRun(sel);
  co_return out;
}

namespace detail {
template <class T>
Task<void> AsyncSendImpl(Chan<T> ch, T value) {
  Select sel;
  sel.Send(ch, std::move(value));
  co_await AsyncRun(sel);
}
}  // namespace detail

template <class T>
Task<void> AsyncSend(const Chan<T>& ch, std::type_identity_t<T> value) {
  if (ch.IsNil()) detail::RaiseNil("send on nil channel");
  return detail::AsyncSendImpl<T>(ch, std::move(value));
}

// Waits until `ctx` ends, or for ever for a context that cannot end.
Task<void> AsyncDone(const Context& ctx);
// Waits `d`; true when the time passed, false when `ctx` ended first.
Task<bool> AsyncSleep(const Context& ctx, std::chrono::steady_clock::duration d);
Task<void> AsyncSleep(std::chrono::steady_clock::duration d);

// The coroutine's own executor.
inline auto CurrentExecutor() { return boost::asio::this_coro::executor; }

// Starts `task` on `ex` with no one awaiting it. A failure that escapes the task ends the
// process after printing "panic: " and its text, as a failure escaping a thread does. The
// task's owner must end it (through a Context) before the owner goes away.
void Spawn(const AnyExecutor& ex, Task<void> task);

// Runs `task` on `ex` and blocks the calling thread until it ends; its failure is raised
// here. For threads outside the executor's pool only (a pool thread blocking on its own pool
// may wait for ever).
template <class T>
T RunSync(const AnyExecutor& ex, Task<T> task);

// Counts permits: at most `n` holders at once. Acquire waits (without a thread) for a permit;
// Release gives one back. Any thread may call.
class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(size_t n) : tokens_(Chan<Empty>::Make(n)) {}
  Task<void> Acquire() { co_await AsyncSend(tokens_, Empty{}); }
  // False when `ctx` ended before a permit was free.
  Task<bool> Acquire(const Context& ctx);
  bool TryAcquire() { return tokens_.TrySend(Empty{}); }
  // Blocks the calling thread (one outside the pools) until a permit is free.
  void AcquireBlocking() { tokens_.Send(Empty{}); }
  void Release() { tokens_.TryRecv(); }
  size_t InUse() const { return tokens_.Len(); }

 private:
  Chan<Empty> tokens_;
};

namespace detail {
// Ends the process after printing "panic: " and the failure's text.
[[noreturn]] void Panic(std::exception_ptr e);

// Blocks until `run` has called the function it is given; for RunSync.
void RunSyncErased(const AnyExecutor& ex, std::function<Task<void>()> run);
}  // namespace detail

template <class T>
T RunSync(const AnyExecutor& ex, Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    detail::RunSyncErased(ex, [&]() -> Task<void> { co_await std::move(task); });
  } else {
    std::optional<T> out;
    detail::RunSyncErased(ex, [&]() -> Task<void> { out.emplace(co_await std::move(task)); });
    return std::move(*out);
  }
}

}  // namespace platform::concurrency

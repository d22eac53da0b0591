#include "platform/concurrency/awaitable.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <cstdlib>
#include <tuple>

#include "platform/concurrency/mutex.h"

namespace asio = boost::asio;

namespace platform::concurrency {

namespace {

// Holds the coroutine's completion handler until a channel, the timer or Close completes the
// wait, then posts it to the coroutine's own executor: the waker's thread never runs the
// coroutine.
template <class Handler>
class HandlerResume final : public detail::AsyncResume {
 public:
  explicit HandlerResume(Handler h) : handler_(std::move(h)) {}
  void Resume(int index, bool ok) override {
    auto ex = asio::get_associated_executor(handler_);
    asio::post(ex, [h = std::move(handler_), index, ok]() mutable { std::move(h)(index, ok); });
  }

 private:
  Handler handler_;
};

// The waiter's wake-up: records the outcome and, when the coroutine has already handed in
// its completion handler, posts it. Touches nothing of the wait after the lock is let go:
// the coroutine may run (and free it) from then on.
void WakeAsync(void* arg, int index, bool ok) {
  auto* w = static_cast<detail::AsyncSelectWait*>(arg);
  std::unique_ptr<detail::AsyncResume> resume;
  {
    ScopedLock lock(w->mu);
    w->result = std::make_pair(index, ok);
    resume = std::move(w->resume);
  }
  if (resume) resume->Resume(index, ok);
}

}  // namespace

Task<size_t> AsyncRun(Select& sel) {
  // Most waits find a case ready: no suspension, no allocation beyond the Select's own.
  if (auto now = sel.TryAsync(nullptr)) co_return sel.FinishAsync(now->first, now->second);

  // The wait is queued while this coroutine still runs, so nothing can resume it before it
  // has suspended: a wake-up that comes first only records its outcome, and the handler is
  // posted as soon as the coroutine hands it in.
  auto wait = std::make_shared<detail::AsyncSelectWait>();
  wait->waiter.SetAsync(&WakeAsync, wait.get());
  if (auto now = sel.TryAsync(wait)) co_return sel.FinishAsync(now->first, now->second);

  detail::AsyncSelectWait* w = wait.get();
  auto initiation = [w](auto handler) {
    std::unique_ptr<detail::AsyncResume> resume =
        std::make_unique<HandlerResume<decltype(handler)>>(std::move(handler));
    std::optional<std::pair<int, bool>> done;
    {
      ScopedLock lock(w->mu);
      done = w->result;
      if (!done) w->resume = std::move(resume);
    }
    if (done) resume->Resume(done->first, done->second);
  };
  std::tuple<int, bool> outcome =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(int, bool)>(
          initiation, asio::use_awaitable);
  wait->Unqueue();
  co_return sel.FinishAsync(std::get<0>(outcome), std::get<1>(outcome));
}

Task<void> AsyncDone(const Context& ctx) {
  Select sel;
  sel.Done(ctx);
  if (ctx.Done().IsNil()) {
    // Never ends: wait on a channel nobody will close, like a thread blocked for ever.
    Chan<Empty> never = Chan<Empty>::Make();
    sel.Recv(never);
    co_await AsyncRun(sel);
    co_return;
  }
  co_await AsyncRun(sel);
}

Task<bool> AsyncSleep(const Context& ctx, std::chrono::steady_clock::duration d) {
  bool slept = false;
  Select sel;
  sel.Done(ctx).Timeout(d, [&slept] { slept = true; });
  co_await AsyncRun(sel);
  co_return slept;
}

Task<void> AsyncSleep(std::chrono::steady_clock::duration d) {
  Select sel;
  sel.Timeout(d);
  co_await AsyncRun(sel);
}

Task<bool> AsyncSemaphore::Acquire(const Context& ctx) {
  bool got = false;
  Select sel;
  sel.Send(tokens_, Empty{}, [&got] { got = true; }).Done(ctx);
  co_await AsyncRun(sel);
  co_return got;
}

void Spawn(const AnyExecutor& ex, Task<void> task) {
  asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
    if (e) detail::Panic(e);
  });
}

namespace detail {

void Panic(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    std::fprintf(stderr, "panic: %s\n", x.what());
  } catch (...) {
    std::fprintf(stderr, "panic: unknown failure\n");
  }
  std::abort();
}

void RunSyncErased(const AnyExecutor& ex, std::function<Task<void>()> run) {
  Mutex mu;
  CondVar cv;
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(ex, run(), [&](std::exception_ptr e) {
    ScopedLock lock(mu);
    failure = e;
    done = true;
    cv.NotifyOne();
  });
  {
    ScopedLock lock(mu);
    cv.Wait(mu, [&] { return done; });
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace detail

}  // namespace platform::concurrency

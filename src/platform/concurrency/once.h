// Runs a function once. The first Do runs `fn`; callers that arrive meanwhile wait until it
// returns; every later Do returns at once. A `fn` that raises still counts as done (the
// failure reaches the caller that ran it), so a failed set-up is not retried behind the
// caller's back. Any thread may call Do; `fn` must not call Do of the same Once.
#pragma once

#include <atomic>
#include <utility>

#include "platform/concurrency/mutex.h"

namespace platform::concurrency {

class Once {
 public:
  Once() = default;
  Once(const Once&) = delete;
  Once& operator=(const Once&) = delete;

  template <class F>
  void Do(F&& fn) EXCLUDES(mu_) {
    if (done_.load(std::memory_order_acquire)) return;
    ScopedLock lock(mu_);
    if (done_.load(std::memory_order_relaxed)) return;
    struct MarkDone {
      std::atomic<bool>& flag;
      ~MarkDone() { flag.store(true, std::memory_order_release); }
    } mark{done_};
    std::forward<F>(fn)();
  }

 private:
  std::atomic<bool> done_{false};
  Mutex mu_;
};

}  // namespace platform::concurrency

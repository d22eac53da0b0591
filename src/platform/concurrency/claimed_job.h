// A piece of work posted to a pool that whoever claims it first runs: a pool thread, or a
// caller that needs the result before any pool thread has started on it. The caller then never
// waits on a busy pool (it may itself run on one of the pool's threads).
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace platform::concurrency {

template <typename T>
class ClaimedJob {
 public:
  // Runs `work` and keeps what it returns, unless the job was claimed already.
  template <typename F>
  void Run(F&& work) {
    if (claimed_.exchange(true, std::memory_order_acq_rel)) return;
    Finish(std::forward<F>(work)());
  }
  // Ends the job with `result` in place of running it, unless it was claimed already.
  void Cancel(T result) {
    if (claimed_.exchange(true, std::memory_order_acq_rel)) return;
    Finish(std::move(result));
  }
  // Blocks until the job has ended; its result, which stays with the job.
  T& Wait() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return result_.has_value(); });
    return *result_;
  }

 private:
  void Finish(T r) {
    {
      std::lock_guard l(mu_);
      result_.emplace(std::move(r));
    }
    cv_.notify_all();
  }

  std::atomic<bool> claimed_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> result_;  // guarded by mu_
};

}  // namespace platform::concurrency

// Test helper: BusyBlockingPool holds every thread of the process-wide blocking pool in a job
// of its own until Release (or the helper's end), for tests of code that must not wait for a
// busy pool. Its end releases the jobs and returns once all of them have ended.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

#include "platform/concurrency/executor.h"

namespace platform::testing {

class BusyBlockingPool {
 public:
  // Returns once every pool thread holds a job, or once `wait` has passed (then Held is false).
  explicit BusyBlockingPool(std::chrono::seconds wait = std::chrono::seconds(60))
      : s_(std::make_shared<State>()) {
    auto& pool = concurrency::ExecutorPool::Blocking();
    posted_ = pool.Threads();
    for (size_t i = 0; i < posted_; ++i) {
      concurrency::PostBlocking(
          [s = s_] {
            std::unique_lock l(s->mu);
            ++s->busy;
            s->cv.notify_all();
            s->cv.wait(l, [&] { return s->free; });
            ++s->left;
            s->cv.notify_all();
          },
          pool);
    }
    std::unique_lock l(s_->mu);
    held_ = s_->cv.wait_for(l, wait, [&] { return s_->busy == posted_; });
  }
  ~BusyBlockingPool() {
    Release();
    std::unique_lock l(s_->mu);
    s_->cv.wait(l, [&] { return s_->left == posted_; });
  }
  BusyBlockingPool(const BusyBlockingPool&) = delete;
  BusyBlockingPool& operator=(const BusyBlockingPool&) = delete;

  bool Held() const { return held_; }
  // Lets every held thread go on.
  void Release() {
    {
      std::lock_guard l(s_->mu);
      s_->free = true;
    }
    s_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    size_t busy = 0;  // jobs that began
    size_t left = 0;  // jobs that ended
    bool free = false;
  };
  std::shared_ptr<State> s_;
  size_t posted_ = 0;
  bool held_ = false;
};

}  // namespace platform::testing

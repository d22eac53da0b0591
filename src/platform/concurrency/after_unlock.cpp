#include "platform/concurrency/after_unlock.h"

namespace platform::concurrency {

namespace {
thread_local AfterUnlock* innermost = nullptr;

void RunQuietly(const std::function<void()>& fn) noexcept {
  try {
    fn();
  } catch (...) {
    // Nothing waits for the work's outcome; a failure must not escape a destructor.
  }
}
}  // namespace

AfterUnlock::AfterUnlock() : outer_(innermost) { innermost = this; }

AfterUnlock::~AfterUnlock() {
  innermost = outer_;
  // Work queued by the queued work itself runs at once or in the outer scope.
  for (const auto& fn : queued_) RunQuietly(fn);
}

void RunAfterUnlock(std::function<void()> fn) {
  if (innermost == nullptr) {
    RunQuietly(fn);
    return;
  }
  innermost->queued_.push_back(std::move(fn));
}

}  // namespace platform::concurrency

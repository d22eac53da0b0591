// Work that code running under a shared lock would rather do once the lock is released: a
// console line, say, that the caller's callers need not wait for behind everyone else.
//
// The owner of the lock opens an `AfterUnlock` scope on its thread before it takes the lock and
// lets it close after releasing it; `RunAfterUnlock` called on that thread meanwhile queues the
// work, which the scope runs in order as it closes. With no scope open on the thread the work
// runs at once, so callers need not know whether a lock is held. Scopes nest: work goes to the
// innermost one. A function that throws is dropped with its exception; the rest still run.
#pragma once

#include <functional>
#include <vector>

namespace platform::concurrency {

class AfterUnlock {
 public:
  AfterUnlock();
  ~AfterUnlock();
  AfterUnlock(const AfterUnlock&) = delete;
  AfterUnlock& operator=(const AfterUnlock&) = delete;

 private:
  friend void RunAfterUnlock(std::function<void()> fn);
  AfterUnlock* outer_;
  std::vector<std::function<void()>> queued_;
};

void RunAfterUnlock(std::function<void()> fn);

}  // namespace platform::concurrency

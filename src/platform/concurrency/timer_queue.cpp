#include "platform/concurrency/timer_queue.h"

namespace platform::concurrency {

TimerQueue::TimerQueue() : thread_("timers", [this] { Run(); }) {}

TimerQueue::~TimerQueue() {
  {
    ScopedLock lock(mu_);
    stop_ = true;
  }
  cv_.NotifyAll();
  thread_.Join();
}

TimerQueue& TimerQueue::Shared() {
  static TimerQueue queue;
  return queue;
}

TimerQueue::Handle TimerQueue::Schedule(Clock::time_point when, Callback cb) {
  Handle h;
  bool first;
  {
    ScopedLock lock(mu_);
    h = Handle{when, nextId_++};
    auto it = entries_.emplace(std::make_pair(when, h.id), std::move(cb)).first;
    first = it == entries_.begin();
  }
  // Only a new earliest entry changes how long the thread must sleep.
  if (first) cv_.NotifyOne();
  return h;
}

bool TimerQueue::Cancel(Handle h) {
  if (!h) return false;
  Callback dropped;
  ScopedLock lock(mu_);
  auto it = entries_.find(std::make_pair(h.when, h.id));
  if (it == entries_.end()) return false;
  // The callback is destroyed after the lock is released: it may own objects whose
  // destructors use this queue.
  dropped = std::move(it->second);
  entries_.erase(it);
  return true;
}

size_t TimerQueue::Pending() {
  ScopedLock lock(mu_);
  return entries_.size();
}

void TimerQueue::Run() NO_THREAD_SAFETY_ANALYSIS {
  // Locked by hand: the lock is let go around each callback, and a callback that fails ends
  // the process from the thread's guard with the lock not held.
  mu_.lock();
  while (!stop_) {
    if (entries_.empty()) {
      cv_.Wait(mu_);
      continue;
    }
    auto it = entries_.begin();
    if (Clock::now() < it->first.first) {
      cv_.WaitUntil(mu_, it->first.first);
      continue;
    }
    Callback cb = std::move(it->second);
    entries_.erase(it);
    mu_.unlock();
    cb();
    cb = nullptr;
    mu_.lock();
  }
  mu_.unlock();
}

}  // namespace platform::concurrency

#include "platform/concurrency/timer_queue.h"

#include <algorithm>

namespace platform::concurrency {

struct TimerQueue::Entry {
  static constexpr uint8_t kPending = 0;
  static constexpr uint8_t kClaimed = 1;

  Clock::time_point when;
  uint64_t seq = 0;
  // Whoever moves it from kPending to kClaimed (Cancel, or the queue's thread to run it)
  // alone touches `cb` from then on.
  std::atomic<uint8_t> state{kPending};
  Callback cb;

  bool Claim() {
    uint8_t expected = kPending;
    return state.compare_exchange_strong(expected, kClaimed, std::memory_order_acq_rel);
  }
  bool Live() const { return state.load(std::memory_order_acquire) == kPending; }
};

namespace {
// Orders the heap so that the earliest entry (then the first scheduled) is on top.
struct Later {
  bool operator()(const std::shared_ptr<TimerQueue::Entry>& a,
                  const std::shared_ptr<TimerQueue::Entry>& b) const;
};
}  // namespace

bool Later::operator()(const std::shared_ptr<TimerQueue::Entry>& a,
                       const std::shared_ptr<TimerQueue::Entry>& b) const {
  if (a->when != b->when) return a->when > b->when;
  return a->seq > b->seq;
}

TimerQueue::TimerQueue() : thread_("timers", [this] { Run(); }) {}

TimerQueue::~TimerQueue() {
  {
    ScopedLock lock(mu_);
    stop_ = true;
  }
  cv_.NotifyAll();
  thread_.Join();
  // The callbacks not yet run go now: a callback may hold a handle of its own entry, which
  // would otherwise keep both alive for good.
  std::vector<std::shared_ptr<Entry>> left;
  {
    ScopedLock lock(mu_);
    left.swap(heap_);
  }
  for (auto& e : left) {
    if (e->Claim()) e->cb = nullptr;
  }
}

TimerQueue& TimerQueue::Shared() {
  static TimerQueue queue;
  return queue;
}

TimerQueue::Handle TimerQueue::Schedule(Clock::time_point when, Callback cb) {
  auto e = std::make_shared<Entry>();
  e->when = when;
  e->cb = std::move(cb);
  bool first;
  {
    ScopedLock lock(mu_);
    e->seq = nextSeq_++;
    CompactLocked();
    heap_.push_back(e);
    std::push_heap(heap_.begin(), heap_.end(), Later{});
    first = heap_.front() == e;
    pending_.fetch_add(1, std::memory_order_relaxed);
  }
  // Only a new earliest entry changes how long the thread must sleep.
  if (first) cv_.NotifyOne();
  return Handle(std::move(e));
}

bool TimerQueue::Cancel(const Handle& h) {
  const std::shared_ptr<Entry>& e = h.entry_;
  if (!e || !e->Claim()) return false;
  pending_.fetch_sub(1, std::memory_order_relaxed);
  // Destroyed here, with no lock held: it may own objects whose destructors use this queue.
  Callback dropped = std::move(e->cb);
  e->cb = nullptr;
  return true;
}

size_t TimerQueue::Pending() const { return pending_.load(std::memory_order_relaxed); }

void TimerQueue::CompactLocked() {
  // The heap holds the pending entries and the claimed ones not yet taken out. Rebuilding it
  // once the claimed ones are the majority costs each cancel a constant share of the work.
  size_t live = pending_.load(std::memory_order_relaxed);
  if (heap_.size() < 64 || heap_.size() < 2 * live + 32) return;
  std::erase_if(heap_, [](const std::shared_ptr<Entry>& e) { return !e->Live(); });
  std::make_heap(heap_.begin(), heap_.end(), Later{});
}

void TimerQueue::Run() NO_THREAD_SAFETY_ANALYSIS {
  // Locked by hand: the lock is let go around each callback, and a callback that fails ends
  // the process from the thread's guard with the lock not held.
  mu_.lock();
  while (!stop_) {
    // Cancelled entries at the top only leave; their callbacks are gone already.
    while (!heap_.empty() && !heap_.front()->Live()) {
      std::pop_heap(heap_.begin(), heap_.end(), Later{});
      heap_.pop_back();
    }
    if (heap_.empty()) {
      cv_.Wait(mu_);
      continue;
    }
    if (Clock::now() < heap_.front()->when) {
      cv_.WaitUntil(mu_, heap_.front()->when);
      continue;
    }
    std::pop_heap(heap_.begin(), heap_.end(), Later{});
    std::shared_ptr<Entry> e = std::move(heap_.back());
    heap_.pop_back();
    mu_.unlock();
    // A Cancel may have claimed it since it was looked at: then it only goes.
    if (e->Claim()) {
      pending_.fetch_sub(1, std::memory_order_relaxed);
      Callback cb = std::move(e->cb);
      e->cb = nullptr;
      cb();
    }
    e.reset();
    mu_.lock();
  }
  mu_.unlock();
}

}  // namespace platform::concurrency

// One thread that runs short callbacks at given times, shared by every Timer, Ticker and
// deadline Context of the process, so that waiting for a time costs no thread of its own.
//
// Callbacks run one at a time on the queue's thread, without the queue's lock held; they must
// not block (a non-blocking channel send or a context cancel is the intended size). They may
// schedule and cancel entries. The shared queue starts its thread on first use and stops and
// joins it when the process's static objects are destroyed.
//
// Most entries are deadlines that are cancelled long before they are due (a read that came in
// time), so Cancel takes no lock: it claims the entry with one atomic step, against the
// queue's thread claiming it to run, and lets its callback go at once. The entry itself
// leaves the queue's heap later, when it reaches the top or when cancelled entries have come
// to outnumber the live ones (the heap is then rebuilt without them, which costs each cancel
// a constant share). Schedule takes the lock for the heap's insert only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/concurrency/mutex.h"
#include "platform/concurrency/thread.h"

namespace platform::concurrency {

class TimerQueue {
 public:
  using Clock = std::chrono::steady_clock;
  using Callback = std::function<void()>;

  struct Entry;

  // Names one scheduled entry. A default-made handle names nothing. Copies name the same
  // entry; a handle kept after its entry ran or was cancelled holds only the entry's small
  // record, never its callback.
  class Handle {
   public:
    Handle() = default;
    explicit operator bool() const { return entry_ != nullptr; }

   private:
    friend class TimerQueue;
    explicit Handle(std::shared_ptr<Entry> e) : entry_(std::move(e)) {}
    std::shared_ptr<Entry> entry_;
  };

  TimerQueue();
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // The process-wide queue.
  static TimerQueue& Shared();

  // Runs `cb` at `when` (at once when `when` has passed). Any thread may call.
  Handle Schedule(Clock::time_point when, Callback cb) EXCLUDES(mu_);
  // Removes the entry and destroys its callback, on the calling thread. True when it was
  // removed before its callback started; false when it has started or run already, was
  // cancelled before, or `h` names nothing. Takes no lock; any thread may call.
  bool Cancel(const Handle& h);
  // Entries waiting to run.
  size_t Pending() const;

 private:
  void Run() EXCLUDES(mu_);
  // Drops the claimed entries from the heap when they outnumber the live ones.
  void CompactLocked() REQUIRES(mu_);

  Mutex mu_;
  CondVar cv_;
  // A min-heap on (when, order of scheduling); it may hold entries already claimed by Cancel.
  std::vector<std::shared_ptr<Entry>> heap_ GUARDED_BY(mu_);
  uint64_t nextSeq_ GUARDED_BY(mu_) = 0;
  // Entries scheduled and not yet claimed, by Cancel or to run.
  std::atomic<size_t> pending_{0};
  bool stop_ GUARDED_BY(mu_) = false;
  // Declared last: started after the fields above exist, joined before they go.
  Thread thread_;
};

}  // namespace platform::concurrency

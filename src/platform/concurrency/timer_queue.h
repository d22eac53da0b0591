// One thread that runs short callbacks at given times, shared by every Timer, Ticker and
// deadline Context of the process, so that waiting for a time costs no thread of its own.
//
// Callbacks run one at a time on the queue's thread, without the queue's lock held; they must
// not block (a non-blocking channel send or a context cancel is the intended size). They may
// schedule and cancel entries. The shared queue starts its thread on first use and stops and
// joins it when the process's static objects are destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>

#include "platform/concurrency/mutex.h"
#include "platform/concurrency/thread.h"

namespace platform::concurrency {

class TimerQueue {
 public:
  using Clock = std::chrono::steady_clock;
  using Callback = std::function<void()>;

  // Names one scheduled entry. A default-made handle names nothing.
  struct Handle {
    Clock::time_point when{};
    uint64_t id = 0;
    explicit operator bool() const { return id != 0; }
  };

  TimerQueue();
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // The process-wide queue.
  static TimerQueue& Shared();

  // Runs `cb` at `when` (at once when `when` has passed). Any thread may call.
  Handle Schedule(Clock::time_point when, Callback cb) EXCLUDES(mu_);
  // Removes the entry. True when it was removed before its callback started; false when it
  // has started or run already, or `h` names nothing.
  bool Cancel(Handle h) EXCLUDES(mu_);
  // Entries waiting to run.
  size_t Pending() EXCLUDES(mu_);

 private:
  void Run() EXCLUDES(mu_);

  Mutex mu_;
  CondVar cv_;
  std::map<std::pair<Clock::time_point, uint64_t>, Callback> entries_ GUARDED_BY(mu_);
  uint64_t nextId_ GUARDED_BY(mu_) = 1;
  bool stop_ GUARDED_BY(mu_) = false;
  // Declared last: started after the fields above exist, joined before they go.
  Thread thread_;
};

}  // namespace platform::concurrency

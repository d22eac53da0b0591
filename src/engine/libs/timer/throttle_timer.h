// A timer that delivers a signal at most once per period however often it is asked: the first
// `Set` after a delivery arms it, later `Set` calls do nothing until it has fired. When it fires
// and nobody is receiving on `Ch` at that moment, it tries again one period later. `Stop` ends
// it for good. Any thread may call any operation; the timer owns one thread, which `Stop` (or
// the destructor) ends and joins.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/concurrency/chan.h"
#include "platform/concurrency/mutex.h"
#include "platform/concurrency/thread.h"

namespace engine::libs::timer {

class ThrottleTimer {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // Idle and not armed.
  ThrottleTimer(std::string name, Duration dur);
  ~ThrottleTimer();
  ThrottleTimer(const ThrottleTimer&) = delete;
  ThrottleTimer& operator=(const ThrottleTimer&) = delete;

  const std::string Name;
  // Receives one empty signal per delivery; unbuffered.
  const platform::concurrency::Chan<platform::concurrency::Empty> Ch;

  void Set();
  void Unset();
  // Ends the timer; returns whether a delivery was still pending.
  bool Stop();

 private:
  void Run();
  void fireRoutine() REQUIRES(mtx_);

  const Duration dur_;
  platform::concurrency::Chan<platform::concurrency::Empty> quit_;
  platform::concurrency::Mutex mtx_;
  platform::concurrency::CondVar cv_;
  std::optional<std::chrono::steady_clock::time_point> deadline_ GUARDED_BY(mtx_);
  bool isSet_ GUARDED_BY(mtx_) = false;
  bool stopped_ GUARDED_BY(mtx_) = false;
  platform::concurrency::Thread thread_;
};

// Stop of a timer that may be absent: false for none.
bool Stop(ThrottleTimer* t);

}  // namespace engine::libs::timer

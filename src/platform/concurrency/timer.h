// Timers and tickers that deliver on channels, so that they can be waited on in a Select.
//
// A `Timer` sends the current time on C() once, when its duration has passed. `Stop` returns
// true when it stopped the timer before it fired, false when the timer had fired already (its
// value is then in C() unless someone received it) or was stopped. `Reset` re-arms the timer
// for a new duration and returns whether it was armed. A value delivered before a Stop or
// Reset stays in C(): to re-arm a timer that may have fired without it, write
//   if (!t.Stop()) t.C().TryRecv();
// and then Reset. A value is never delivered after Stop returned true.
//
// A `Ticker` sends the current time on C() every period. C() holds one value: ticks that a
// slow reader has not taken are dropped, and later ticks keep to the original schedule.
// Stop ends the ticks; Reset changes the period and restarts the count from now.
//
// Both are driven by the shared TimerQueue and hold no thread. Their methods may be called
// from any thread. Destroying one stops it; a moved-from one may only be destroyed or
// assigned to.
#pragma once

#include <chrono>
#include <memory>

#include "platform/concurrency/chan.h"

namespace platform::concurrency {

using WallTime = std::chrono::system_clock::time_point;

class Timer {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // Armed at once; a duration of zero or less fires at once.
  explicit Timer(Duration d);
  ~Timer();
  Timer(Timer&&) noexcept = default;
  Timer& operator=(Timer&&) noexcept;

  const Chan<WallTime>& C() const;
  bool Stop();
  bool Reset(Duration d);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class Ticker {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // Raises "non-positive interval for NewTicker" when `period` is zero or less.
  explicit Ticker(Duration period);
  ~Ticker();
  Ticker(Ticker&&) noexcept = default;
  Ticker& operator=(Ticker&&) noexcept;

  const Chan<WallTime>& C() const;
  void Stop();
  // Raises "non-positive interval for Ticker.Reset" when `period` is zero or less.
  void Reset(Duration period);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform::concurrency

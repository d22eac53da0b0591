// Transfer-rate monitoring and limiting. A `Monitor` measures a data stream in fixed sampling
// periods on a 20 ms clock, keeps an exponential moving average of the rate, reports a `Status`
// and limits the stream to a rate (`Limit`). All operations are safe from several threads;
// `Limit` with blocking set is the only one that sleeps, and it releases the lock meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/concurrency/mutex.h"

namespace engine::libs::flowrate {

using Duration = std::chrono::nanoseconds;

// Thousandths of a percent (100,000 is 100 %).
struct Percent {
  uint32_t value = 0;
  double Float() const { return static_cast<double>(value) * 1e-3; }
  // "12.345%".
  std::string String() const;
  friend bool operator==(Percent, Percent) = default;
};

struct Status {
  std::chrono::system_clock::time_point Start;
  int64_t Bytes = 0;
  int64_t Samples = 0;
  int64_t InstRate = 0;
  int64_t CurRate = 0;
  int64_t AvgRate = 0;
  int64_t PeakRate = 0;
  int64_t BytesRem = 0;
  std::chrono::nanoseconds Duration{0};
  std::chrono::nanoseconds Idle{0};
  std::chrono::nanoseconds TimeRem{0};
  Percent Progress;
  bool Active = false;
};

// The monitor's clock: time since process start on a 20 ms grid.
Duration Clock();
// Rounds to the 20 ms grid (halves up).
Duration ClockRound(Duration d);

class Monitor {
 public:
  // A sample rate of 0 or less means 100 ms, a window of 0 or less means 1 s.
  Monitor(Duration sampleRate, Duration windowSize);

  int64_t Update(int64_t n);
  // For wrapping a read or write call: counts n and returns both unchanged.
  template <class E>
  std::pair<int64_t, E> IO(int64_t n, E err) {
    Update(n);
    return {n, std::move(err)};
  }
  void SetREMA(double rate);
  void SetTransferSize(int64_t bytes);
  // Ends the monitor for good and returns the total byte count.
  int64_t Done();
  Status GetStatus();
  // How many of `want` bytes may pass now at `rate` bytes per second; with `block` waits for
  // the next sample when the current one is used up.
  int64_t Limit(int64_t want, int64_t rate, bool block);

  Duration SampleRate() const { return sRate_; }
  double Window() const { return rWindow_; }

 private:
  Duration update(int64_t n) REQUIRES(mu_);
  void reset(Duration sampleTime) REQUIRES(mu_);
  Duration waitNextSample(Duration now) REQUIRES(mu_);

  platform::concurrency::Mutex mu_;
  bool active_ GUARDED_BY(mu_) = true;
  Duration start_;
  int64_t bytes_ GUARDED_BY(mu_) = 0;
  int64_t samples_ GUARDED_BY(mu_) = 0;
  double rSample_ GUARDED_BY(mu_) = 0;
  double rEMA_ GUARDED_BY(mu_) = 0;
  double rPeak_ GUARDED_BY(mu_) = 0;
  double rWindow_;
  int64_t sBytes_ GUARDED_BY(mu_) = 0;
  Duration sLast_ GUARDED_BY(mu_);
  Duration sRate_;
  int64_t tBytes_ GUARDED_BY(mu_) = 0;
  Duration tLast_ GUARDED_BY(mu_);
};

// round: up from a fraction of one half; percentOf: thousandths of a percent, capped.
int64_t Round(double x);
Percent PercentOf(double x, double total);

}  // namespace engine::libs::flowrate

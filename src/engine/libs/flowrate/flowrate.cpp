#include "engine/libs/flowrate/flowrate.h"

#include <cmath>
#include <cstdio>
#include <thread>

namespace engine::libs::flowrate {

using namespace std::chrono_literals;
using platform::concurrency::ScopedLock;

namespace {

constexpr Duration kClockRate = 20ms;
constexpr Duration kTimeRemLimit = 999h + 59min + 59s;

Duration RoundedNow() {
  auto ns = std::chrono::duration_cast<Duration>(std::chrono::system_clock::now().time_since_epoch());
  return ClockRound(ns);
}

const Duration& CZero() {
  static const Duration zero = RoundedNow();
  return zero;
}

double Seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

// Taken when the program starts.
[[maybe_unused]] static const Duration& kStartZero = CZero();

Duration ClockRound(Duration d) { return ((d + kClockRate / 2) / kClockRate) * kClockRate; }

Duration Clock() { return RoundedNow() - CZero(); }

static std::chrono::system_clock::time_point ClockToTime(Duration c) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(CZero() + c));
}

std::string Percent::String() const {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%u.%03u%%", value / 1000, value % 1000);
  return buf;
}

int64_t Round(double x) {
  double frac = x - std::trunc(x);
  if (frac >= 0.5) return static_cast<int64_t>(std::ceil(x));
  return static_cast<int64_t>(std::floor(x));
}

Percent PercentOf(double x, double total) {
  if (x < 0 || total <= 0) return Percent{0};
  int64_t p = Round(x / total * 1e5);
  if (p > 4294967295LL) return Percent{4294967295U};
  return Percent{static_cast<uint32_t>(p)};
}

Monitor::Monitor(Duration sampleRate, Duration windowSize) {
  Duration sr = ClockRound(sampleRate);
  if (sr <= 0ns) sr = 100ms;
  if (windowSize <= 0ns) windowSize = 1s;
  sRate_ = sr;
  rWindow_ = Seconds(windowSize);
  Duration now = Clock();
  start_ = now;
  ScopedLock lock(mu_);
  sLast_ = now;
  tLast_ = now;
}

Duration Monitor::update(int64_t n) {
  if (!active_) return 0ns;
  Duration now = Clock();
  if (n > 0) tLast_ = now;
  sBytes_ += n;
  Duration sTime = now - sLast_;
  if (sTime >= sRate_) {
    double t = Seconds(sTime);
    rSample_ = static_cast<double>(sBytes_) / t;
    if (rSample_ > rPeak_) rPeak_ = rSample_;
    if (samples_ > 0) {
      double w = std::exp(-t / rWindow_);
      rEMA_ = rSample_ + w * (rEMA_ - rSample_);
    } else {
      rEMA_ = rSample_;
    }
    reset(now);
  }
  return now;
}

void Monitor::reset(Duration sampleTime) {
  bytes_ += sBytes_;
  samples_++;
  sBytes_ = 0;
  sLast_ = sampleTime;
}

int64_t Monitor::Update(int64_t n) {
  ScopedLock lock(mu_);
  update(n);
  return n;
}

void Monitor::SetREMA(double rate) {
  ScopedLock lock(mu_);
  rEMA_ = rate;
  samples_++;
}

void Monitor::SetTransferSize(int64_t bytes) {
  ScopedLock lock(mu_);
  tBytes_ = bytes < 0 ? 0 : bytes;
}

int64_t Monitor::Done() {
  ScopedLock lock(mu_);
  Duration now = update(0);
  if (sBytes_ > 0) reset(now);
  active_ = false;
  tLast_ = 0ns;
  return bytes_;
}

Status Monitor::GetStatus() {
  ScopedLock lock(mu_);
  Duration now = update(0);
  Status s;
  s.Active = active_;
  s.Start = ClockToTime(start_);
  s.Duration = sLast_ - start_;
  s.Idle = now - tLast_;
  s.Bytes = bytes_;
  s.Samples = samples_;
  s.PeakRate = Round(rPeak_);
  s.BytesRem = tBytes_ - bytes_;
  s.Progress = PercentOf(static_cast<double>(bytes_), static_cast<double>(tBytes_));
  if (s.BytesRem < 0) s.BytesRem = 0;
  if (s.Duration > 0ns) {
    double rAvg = static_cast<double>(s.Bytes) / Seconds(s.Duration);
    s.AvgRate = Round(rAvg);
    if (s.Active) {
      s.InstRate = Round(rSample_);
      s.CurRate = Round(rEMA_);
      if (s.BytesRem > 0) {
        double tRate = 0.8 * rEMA_ + 0.2 * rAvg;
        if (tRate > 0) {
          double ns = static_cast<double>(s.BytesRem) / tRate * 1e9;
          if (ns > static_cast<double>(Duration(kTimeRemLimit).count())) {
            ns = static_cast<double>(Duration(kTimeRemLimit).count());
          }
          s.TimeRem = ClockRound(Duration(static_cast<int64_t>(ns)));
        }
      }
    }
  }
  return s;
}

int64_t Monitor::Limit(int64_t want, int64_t rate, bool block) {
  if (want < 1 || rate < 1) return want;
  ScopedLock lock(mu_);
  int64_t limit = Round(static_cast<double>(rate) * Seconds(sRate_));
  if (limit < 1) limit = 1;
  Duration now = update(0);
  if (block) {
    while (sBytes_ >= limit && active_) now = waitNextSample(now);
  }
  limit -= sBytes_;
  if (limit > want || !active_) limit = want;
  return limit < 0 ? 0 : limit;
}

Duration Monitor::waitNextSample(Duration now) {
  const Duration minWait = 5ms;
  Duration current = sLast_;
  while (sLast_ == current && active_) {
    Duration d = current + sRate_ - now;
    if (d < minWait) d = minWait;
    mu_.unlock();
    std::this_thread::sleep_for(d);
    mu_.lock();
    now = update(0);
  }
  return now;
}

}  // namespace engine::libs::flowrate

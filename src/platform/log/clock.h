// Time sources and local-time breakdown for logging. Everything that asks "what time is it" in
// this layer goes through a `Clock`, so tests replace it with a `ManualClock` and drive rotation
// and pruning without sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform::log {

using TimePoint = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  // Any thread may call Now.
  virtual TimePoint Now() const = 0;
};

// The system's wall clock; one shared instance.
std::shared_ptr<const Clock> SystemClock();

// A clock that only moves when told to. Thread-safe.
class ManualClock : public Clock {
 public:
  explicit ManualClock(TimePoint start) : ns_(start.time_since_epoch().count()) {}
  TimePoint Now() const override { return TimePoint(TimePoint::duration(ns_.load())); }
  void Set(TimePoint t) { ns_.store(t.time_since_epoch().count()); }
  void Advance(std::chrono::nanoseconds d) {
    ns_.fetch_add(std::chrono::duration_cast<TimePoint::duration>(d).count());
  }

 private:
  std::atomic<TimePoint::rep> ns_;
};

// The zone in which times are written: the machine's local zone, or a fixed offset east of UTC.
class Zone {
 public:
  static Zone Local() { return Zone(std::nullopt); }
  static Zone Fixed(std::chrono::seconds offset) { return Zone(offset); }
  static Zone Utc() { return Zone(std::chrono::seconds(0)); }

  // The broken-down time of `unix_seconds` in this zone and its offset in seconds.
  std::tm Breakdown(int64_t unix_seconds, int* offset_seconds) const;

 private:
  explicit Zone(std::optional<std::chrono::seconds> offset) : offset_(offset) {}
  std::optional<std::chrono::seconds> offset_;
};

// strftime of `pattern` at time `t` in `zone`. A pattern that expands to nothing gives "".
std::string FormatStrftime(std::string_view pattern, TimePoint t, const Zone& zone);

// Appends t as "2006-01-02T15:04:05.000-0700" in `zone`, with "Z" instead of the offset when it
// is zero.
void AppendIsoMillis(std::string& out, TimePoint t, const Zone& zone);

}  // namespace platform::log

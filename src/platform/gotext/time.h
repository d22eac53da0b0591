// An instant with a fixed zone, written and read with Go's time layouts ("2006-01-02T15:04:05Z07:00").
// `Time` is a value: Unix seconds, nanoseconds (0..999999999) and a `Zone` (an offset east of UTC
// in seconds and a name) used only for display. The zero value is Go's zero time,
// 0001-01-01 00:00:00 UTC. Layouts follow Go's reference-time elements (2006 01 02 15 04 05,
// .000/.999 fractions, Z07:00, -0700, MST, Jan, Mon, PM, ...); parse errors carry Go's texts,
// e.g. `parsing time "x" as "2006-01-02": cannot parse "x" as "2006"`. All functions are pure
// except `Now`, and any thread may call them.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"

namespace platform::gotext {

inline constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";
// RFC 3339 with nanoseconds, trailing zeros of the fraction (and the point) dropped.
inline constexpr std::string_view kRFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";
// The layout of Time.String (without the monotonic clock reading).
inline constexpr std::string_view kDefaultLayout = "2006-01-02 15:04:05.999999999 -0700 MST";
inline constexpr std::string_view kDateTime = "2006-01-02 15:04:05";
inline constexpr std::string_view kDateOnly = "2006-01-02";

struct Zone {
  std::string name;
  int offset = 0;  // seconds east of UTC

  static Zone UTC() { return Zone{"UTC", 0}; }
  // The zone of the network's nodes: UTC+8 named "CST".
  static Zone CST() { return Zone{"CST", 8 * 3600}; }
  static Zone Fixed(std::string name, int offset) { return Zone{std::move(name), offset}; }
  bool operator==(const Zone&) const = default;
};

class Time {
 public:
  // Go's zero time, 0001-01-01 00:00:00 UTC.
  Time() = default;

  // The instant `sec` seconds plus `nsec` nanoseconds after 1970-01-01 UTC; nsec outside
  // 0..999999999 is carried into the seconds.
  static Time Unix(int64_t sec, int64_t nsec, Zone zone = Zone::UTC());
  static Time UnixNano(int64_t ns, Zone zone = Zone::UTC());
  // The wall-clock time in `zone`. Values out of range are normalised as Go's time.Date does
  // (October 32 is November 1).
  static Time Date(int64_t year, int month, int64_t day, int64_t hour, int64_t min, int64_t sec,
                   int64_t nsec, Zone zone = Zone::UTC());
  // The system clock, shown in `zone`.
  static Time Now(Zone zone = Zone::UTC());

  // Reads `value` with a Go layout. A value without zone information is taken as UTC. An offset
  // equal to `local`'s is shown in `local` (as Go does with its local zone); another offset
  // gets a nameless zone, and a zone abbreviation unknown to `local` a zone of that name at
  // offset zero.
  static Result<Time> Parse(std::string_view layout, std::string_view value,
                            const Zone& local = Zone::UTC());

  int64_t UnixSeconds() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }
  // Nanoseconds since 1970; saturates outside the range of int64.
  int64_t UnixNanos() const;
  const Zone& Location() const { return zone_; }
  bool IsZero() const;

  Time In(Zone zone) const { return Time(sec_, nsec_, std::move(zone)); }
  Time UTC() const { return In(Zone::UTC()); }
  Time Add(int64_t ns) const;
  // The duration this - other in nanoseconds, saturated to the int64 range.
  int64_t Sub(const Time& other) const;

  // The wall clock in the time's zone.
  struct Civil {
    int64_t year;
    int month;    // 1..12
    int day;      // 1..31
    int hour, minute, second;
    int weekday;  // 0 = Sunday
    int yday;     // 1..366
  };
  Civil Clock() const;

  std::string Format(std::string_view layout) const;
  // "2006-01-02 15:04:05.999999999 -0700 MST"
  std::string String() const { return Format(kDefaultLayout); }

  // Instants compare by time alone; the zone is only for display.
  bool Equal(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }
  std::strong_ordering operator<=>(const Time& o) const {
    if (auto c = sec_ <=> o.sec_; c != 0) return c;
    return nsec_ <=> o.nsec_;
  }
  bool operator==(const Time& o) const { return Equal(o); }

 private:
  Time(int64_t sec, int32_t nsec, Zone zone) : sec_(sec), nsec_(nsec), zone_(std::move(zone)) {}

  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  Zone zone_ = Zone::UTC();
};

// Days in `month` (1..12) of `year`, Gregorian.
int DaysIn(int month, int64_t year);

}  // namespace platform::gotext

// Durations as Go's time.Duration writes and reads them ("1h2m3.5s", "1.5µs", "0s"). A
// duration is a signed count of nanoseconds. Pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform::gotext {

inline constexpr int64_t kNanosecond = 1;
inline constexpr int64_t kMicrosecond = 1000;
inline constexpr int64_t kMillisecond = 1000 * kMicrosecond;
inline constexpr int64_t kSecond = 1000 * kMillisecond;
inline constexpr int64_t kMinute = 60 * kSecond;
inline constexpr int64_t kHour = 60 * kMinute;

// time.Duration.String: hours, minutes and seconds with a trimmed fraction ("72h3m0.5s"); below
// one second the largest fitting unit of ns, µs (U+00B5) and ms ("1.5µs"); zero is "0s".
std::string FormatDuration(int64_t ns);

// time.ParseDuration: a possibly signed sequence of decimal numbers with optional fractions and
// units "ns", "us" (or "µs", "μs"), "ms", "s", "m", "h", such as "-1.5h" or "2h45m". Errors:
//   time: invalid duration "x"
//   time: missing unit in duration "1"
//   time: unknown unit "y" in duration "1y"
Result<int64_t> ParseDuration(std::string_view s);

// The quoting the time package uses in its error texts: bytes of non-ASCII or control runes as
// \x.. escapes, '"' and '\' escaped.
std::string TimeQuote(std::string_view s);

}  // namespace platform::gotext

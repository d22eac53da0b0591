// Date texts of the chain. Every text is written in the fixed zone "CST", eight hours east of
// UTC, whatever the machine's zone, so that nodes and indexes agree on days and times.
#pragma once

#include <cstdint>
#include <string>

#include "platform/proto/wire.h"

namespace chain::util {

// The zone's offset from UTC, in seconds.
inline constexpr int64_t kCstOffsetSeconds = 8 * 3600;

// "YYYY-MM-DD HH:MM:SS" of Unix seconds, each field of two digits (four for the year).
std::string MustFormatUnixDateFromInt64(int64_t unixSeconds);
// The same text of a time.
std::string GetTimeStringFormatTimeCst(const platform::proto::Time& t);
// The same text of now.
std::string CurrentDateString();
// The day of Unix seconds as year, month and day in decimal without leading zeros joined by
// "-" ("2026-1-5"), the key of the daily publication counter.
std::string DayString(int64_t unixSeconds);
// Midnight at the start of the Monday of ISO 8601 week `week` of week-year `year`, as Unix
// seconds.
int64_t FirstDayOfISOWeek(int year, int week);

}  // namespace chain::util

#include "chain/util/times.h"

#include <fmt/format.h>

#include "platform/gotext/time.h"

namespace chain::util {

namespace {

using platform::gotext::Time;
using platform::gotext::Zone;

Time InCst(int64_t unixSeconds) { return Time::Unix(unixSeconds, 0, Zone::CST()); }

}  // namespace

std::string MustFormatUnixDateFromInt64(int64_t unixSeconds) {
  return InCst(unixSeconds).Format(platform::gotext::kDateTime);
}

std::string GetTimeStringFormatTimeCst(const platform::proto::Time& t) { return MustFormatUnixDateFromInt64(t.seconds); }

std::string CurrentDateString() { return Time::Now(Zone::CST()).Format(platform::gotext::kDateTime); }

std::string DayString(int64_t unixSeconds) {
  const auto c = InCst(unixSeconds).Clock();
  return fmt::format("{}-{}-{}", c.year, c.month, c.day);
}

int64_t FirstDayOfISOWeek(int year, int week) {
  // 4 January always lies in week 1; its week's Monday starts the week-year.
  const Time jan4 = Time::Date(year, 1, 4, 0, 0, 0, 0, Zone::CST());
  const int sinceMonday = (jan4.Clock().weekday + 6) % 7;
  return Time::Date(year, 1, 4 - sinceMonday + int64_t(week - 1) * 7, 0, 0, 0, 0, Zone::CST()).UnixSeconds();
}

}  // namespace chain::util

#include "chain/util/times.h"

#include <fmt/format.h>

#include <chrono>

namespace chain::util {

namespace {

using namespace std::chrono;

struct Civil {
  int year;
  unsigned month, day;
  int64_t secondOfDay;
};

Civil ToCivil(int64_t unixSeconds) {
  const int64_t local = unixSeconds + kCstOffsetSeconds;
  int64_t days = local / 86400;
  int64_t rest = local % 86400;
  if (rest < 0) {
    rest += 86400;
    days -= 1;
  }
  const year_month_day ymd{sys_days{std::chrono::days{days}}};
  return Civil{int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()), rest};
}

}  // namespace

std::string MustFormatUnixDateFromInt64(int64_t unixSeconds) {
  const Civil c = ToCivil(unixSeconds);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.secondOfDay / 3600,
                     (c.secondOfDay / 60) % 60, c.secondOfDay % 60);
}

std::string GetTimeStringFormatTimeCst(const platform::proto::Time& t) { return MustFormatUnixDateFromInt64(t.seconds); }

std::string CurrentDateString() {
  return MustFormatUnixDateFromInt64(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

std::string DayString(int64_t unixSeconds) {
  const Civil c = ToCivil(unixSeconds);
  return fmt::format("{}-{}-{}", c.year, c.month, c.day);
}

int64_t FirstDayOfISOWeek(int year, int week) {
  // 4 January always lies in week 1; its week's Monday starts the week-year.
  const sys_days jan4{std::chrono::year{year} / January / 4};
  const weekday wd{jan4};
  const sys_days monday = jan4 - std::chrono::days{(wd.c_encoding() + 6) % 7};
  const sys_days target = monday + std::chrono::days{int64_t(week - 1) * 7};
  return int64_t(target.time_since_epoch().count()) * 86400 - kCstOffsetSeconds;
}

}  // namespace chain::util

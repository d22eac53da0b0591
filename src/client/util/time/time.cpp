#include "client/util/time/time.h"

#include <chrono>
#include <string>

namespace client::util::time {

namespace {
constexpr int64_t kCstOffsetSeconds = 8 * 3600;

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}
}  // namespace

platform::Result<int64_t> ParseStr2TimeStamp(std::string_view text) {
  auto fail = [&](const char* why) {
    return platform::Err("parsing time \"" + std::string(text) +
                         "\" as \"2006-01-02 15:04:05\": " + why);
  };
  // 0123456789012345678
  // 2006-01-02 15:04:05
  if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' ||
      text[13] != ':' || text[16] != ':') {
    return fail("not in the form YYYY-MM-DD hh:mm:ss");
  }
  int y, mo, d, h, mi, s;
  if (!Digits(text, 0, 4, y) || !Digits(text, 5, 2, mo) || !Digits(text, 8, 2, d) ||
      !Digits(text, 11, 2, h) || !Digits(text, 14, 2, mi) || !Digits(text, 17, 2, s)) {
    return fail("not in the form YYYY-MM-DD hh:mm:ss");
  }
  if (mo < 1 || mo > 12) return fail("month out of range");
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(mo),
                                  std::chrono::day(d)};
  if (!ymd.ok()) return fail("day out of range");
  if (h > 23) return fail("hour out of range");
  if (mi > 59) return fail("minute out of range");
  if (s > 59) return fail("second out of range");
  int64_t days = std::chrono::sys_days(ymd).time_since_epoch().count();
  return days * 86400 + h * 3600 + mi * 60 + s - kCstOffsetSeconds;
}

}  // namespace client::util::time

#include "platform/log/clock.h"

#include <fmt/format.h>

#include <vector>

namespace platform::log {
namespace {

class WallClock : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
};

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

std::shared_ptr<const Clock> SystemClock() {
  static const auto* clock = new std::shared_ptr<const Clock>(std::make_shared<WallClock>());
  return *clock;
}

std::tm Zone::Breakdown(int64_t unix_seconds, int* offset_seconds) const {
  std::tm tm{};
  if (offset_) {
    time_t shifted = static_cast<time_t>(unix_seconds + offset_->count());
    gmtime_r(&shifted, &tm);
    if (offset_seconds) *offset_seconds = static_cast<int>(offset_->count());
  } else {
    time_t t = static_cast<time_t>(unix_seconds);
    localtime_r(&t, &tm);
    if (offset_seconds) *offset_seconds = static_cast<int>(tm.tm_gmtoff);
  }
  return tm;
}

std::string FormatStrftime(std::string_view pattern, TimePoint t, const Zone& zone) {
  int64_t secs = FloorDiv(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(),
      1'000'000'000);
  std::tm tm = zone.Breakdown(secs, nullptr);
  std::string fmt_text(pattern);
  // strftime reports 0 both for "no room" and for an empty result; grow until it fits or the
  // buffer is clearly larger than any expansion could need.
  std::vector<char> buf(fmt_text.size() * 4 + 64);
  for (;;) {
    size_t n = std::strftime(buf.data(), buf.size(), fmt_text.c_str(), &tm);
    if (n > 0 || buf.size() > fmt_text.size() * 64 + 4096) return std::string(buf.data(), n);
    buf.resize(buf.size() * 2);
  }
}

void AppendIsoMillis(std::string& out, TimePoint t, const Zone& zone) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = FloorDiv(ns, 1'000'000'000);
  int millis = static_cast<int>((ns - secs * 1'000'000'000) / 1'000'000);
  int offset = 0;
  std::tm tm = zone.Breakdown(secs, &offset);
  // Written by hand: this runs for every line.
  char buf[32];
  char* p = buf;
  auto put = [&p](int v, int width) {
    for (int i = width - 1; i >= 0; --i) {
      p[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    p += width;
  };
  int year = tm.tm_year + 1900;
  if (year < 0 || year > 9999) {
    out += fmt::format("{:04d}", year);
  } else {
    put(year, 4);
  }
  *p++ = '-';
  put(tm.tm_mon + 1, 2);
  *p++ = '-';
  put(tm.tm_mday, 2);
  *p++ = 'T';
  put(tm.tm_hour, 2);
  *p++ = ':';
  put(tm.tm_min, 2);
  *p++ = ':';
  put(tm.tm_sec, 2);
  *p++ = '.';
  put(millis, 3);
  if (offset == 0) {
    *p++ = 'Z';
  } else {
    *p++ = offset < 0 ? '-' : '+';
    int a = offset < 0 ? -offset : offset;
    put(a / 3600, 2);
    put((a % 3600) / 60, 2);
  }
  out.append(buf, p);
}

}  // namespace platform::log

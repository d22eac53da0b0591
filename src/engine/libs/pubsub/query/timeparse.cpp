#include "engine/libs/pubsub/query/timeparse.h"

namespace engine::libs::pubsub::query {
namespace {

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

bool IsDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

int DaysIn(int month, int64_t year) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0))) return 29;
  return kDays[month - 1];
}

class Reader {
 public:
  Reader(std::string_view value, std::string_view layout) : all_(value), rest_(value), layout_(layout) {}

  platform::Error CannotParse(std::string_view elem) const {
    return platform::Error("parsing time " + Quote(all_) + " as " + Quote(layout_) + ": cannot parse " +
                           Quote(rest_) + " as " + Quote(elem));
  }
  platform::Error OutOfRange(std::string_view what) const {
    return platform::Error("parsing time " + Quote(all_) + ": " + std::string(what) + " out of range");
  }

  // Exactly `n` digits (fixed) or one or two digits.
  bool Num(int n, bool fixed, int* out) {
    if (!IsDigit(rest_, 0)) return false;
    if (fixed || IsDigit(rest_, 1)) {
      if (n == 2 && !IsDigit(rest_, 1)) return false;
      int v = 0;
      for (int i = 0; i < n; ++i) {
        if (!IsDigit(rest_, static_cast<size_t>(i))) return false;
        v = v * 10 + (rest_[static_cast<size_t>(i)] - '0');
      }
      *out = v;
      rest_.remove_prefix(static_cast<size_t>(n));
      return true;
    }
    *out = rest_[0] - '0';
    rest_.remove_prefix(1);
    return true;
  }
  bool Lit(char c) {
    if (rest_.empty() || rest_[0] != c) return false;
    rest_.remove_prefix(1);
    return true;
  }

  platform::Result<Instant> Parse(bool withTime) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, nanos = 0;
    int64_t offset = 0;
    const char* range = nullptr;
    if (rest_.size() < 4 || !IsDigit(rest_, 0) || !Num(4, true, &year)) return std::unexpected(CannotParse("2006"));
    if (!Lit('-')) return std::unexpected(CannotParse("-"));
    if (!Num(2, true, &month)) return std::unexpected(CannotParse("01"));
    if (month < 1 || month > 12) range = "month";
    if (!range && !Lit('-')) return std::unexpected(CannotParse("-"));
    if (!range && !Num(2, true, &day)) return std::unexpected(CannotParse("02"));
    if (!range && withTime) {
      if (!Lit('T')) return std::unexpected(CannotParse("T"));
      if (!Num(2, false, &hour)) return std::unexpected(CannotParse("15"));
      if (hour >= 24) range = "hour";
      if (!range && !Lit(':')) return std::unexpected(CannotParse(":"));
      if (!range && !Num(2, true, &minute)) return std::unexpected(CannotParse("04"));
      if (!range && minute >= 60) range = "minute";
      if (!range && !Lit(':')) return std::unexpected(CannotParse(":"));
      if (!range && !Num(2, true, &second)) return std::unexpected(CannotParse("05"));
      if (!range && second >= 60) range = "second";
      if (!range && rest_.size() >= 2 && rest_[0] == '.' && IsDigit(rest_, 1)) {
        rest_.remove_prefix(1);
        int digits = 0;
        while (IsDigit(rest_, 0)) {
          if (digits < 9) nanos = nanos * 10 + (rest_[0] - '0');
          ++digits;
          rest_.remove_prefix(1);
        }
        for (int i = digits; i < 9; ++i) nanos *= 10;
      }
      if (!range) {
        if (Lit('Z')) {
          offset = 0;
        } else {
          std::string_view save = rest_;
          int oh = 0, om = 0;
          bool ok = rest_.size() >= 6 && (rest_[0] == '+' || rest_[0] == '-');
          int sign = ok && rest_[0] == '-' ? -1 : 1;
          if (ok) {
            rest_.remove_prefix(1);
            ok = Num(2, true, &oh) && Lit(':') && Num(2, true, &om);
          }
          if (!ok) {
            rest_ = save;
            return std::unexpected(CannotParse("Z07:00"));
          }
          offset = sign * (oh * 3600 + om * 60);
        }
      }
    }
    if (range) return std::unexpected(OutOfRange(range));
    if (!rest_.empty()) {
      return std::unexpected(platform::Error("parsing time " + Quote(all_) + ": extra text: " + Quote(rest_)));
    }
    if (day < 1 || day > DaysIn(month, year)) return std::unexpected(OutOfRange("day"));
    int64_t secs = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                   hour * 3600 + minute * 60 + second - offset;
    return Instant{secs, nanos};
  }

 private:
  std::string_view all_;
  std::string_view rest_;
  std::string_view layout_;
};

}  // namespace

platform::Result<Instant> ParseRFC3339(std::string_view value) { return Reader(value, kRFC3339).Parse(true); }
platform::Result<Instant> ParseDate(std::string_view value) { return Reader(value, kDateLayout).Parse(false); }

}  // namespace engine::libs::pubsub::query

#include "platform/gotext/time.h"

#include <chrono>
#include <limits>

#include "platform/gotext/duration.h"

namespace platform::gotext {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  if (m <= 2) ++y;
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

constexpr const char* kShortMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kLongMonths[] = {"January", "February", "March",     "April",
                                       "May",     "June",     "July",      "August",
                                       "September", "October", "November", "December"};
constexpr const char* kShortDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};

// Layout elements.
enum Std {
  stdNone = 0,
  stdLongMonth,        // "January"
  stdMonth,            // "Jan"
  stdNumMonth,         // "1"
  stdZeroMonth,        // "01"
  stdLongWeekDay,      // "Monday"
  stdWeekDay,          // "Mon"
  stdDay,              // "2"
  stdUnderDay,         // "_2"
  stdZeroDay,          // "02"
  stdHour,             // "15"
  stdHour12,           // "3"
  stdZeroHour12,       // "03"
  stdMinute,           // "4"
  stdZeroMinute,       // "04"
  stdSecond,           // "5"
  stdZeroSecond,       // "05"
  stdLongYear,         // "2006"
  stdYear,             // "06"
  stdPM,               // "PM"
  stdpm,               // "pm"
  stdTZ,               // "MST"
  stdISO8601TZ,        // "Z0700"
  stdISO8601SecondsTZ, // "Z070000"
  stdISO8601ShortTZ,   // "Z07"
  stdISO8601ColonTZ,   // "Z07:00"
  stdISO8601ColonSecondsTZ,  // "Z07:00:00"
  stdNumTZ,            // "-0700"
  stdNumSecondsTZ,     // "-070000"
  stdNumShortTZ,       // "-07"
  stdNumColonTZ,       // "-07:00"
  stdNumColonSecondsTZ,  // "-07:00:00"
  stdFracSecond0,      // ".0", ".00", ... (fixed digits)
  stdFracSecond9,      // ".9", ".99", ... (trailing zeros dropped)
};

struct Chunk {
  std::string_view prefix;
  Std std = stdNone;
  int digits = 0;       // fraction digits
  char separator = '.'; // fraction separator
  std::string_view suffix;
};

bool StartsWith(std::string_view s, std::size_t i, std::string_view p) {
  return s.substr(i, p.size()) == p;
}

bool IsDigitAt(std::string_view s, std::size_t i) {
  return i < s.size() && s[i] >= '0' && s[i] <= '9';
}

// Finds the first layout element of `layout`, as Go's nextStdChunk does.
Chunk NextStdChunk(std::string_view layout) {
  auto found = [&](std::size_t i, Std std, std::size_t len) {
    return Chunk{layout.substr(0, i), std, 0, '.', layout.substr(i + len)};
  };
  for (std::size_t i = 0; i < layout.size(); ++i) {
    switch (layout[i]) {
      case 'J':
        if (StartsWith(layout, i, "Jan")) {
          if (StartsWith(layout, i, "January")) return found(i, stdLongMonth, 7);
          // "Jan" followed by a lower-case letter is a word, not an element.
          if (!(i + 3 < layout.size() && layout[i + 3] >= 'a' && layout[i + 3] <= 'z')) {
            return found(i, stdMonth, 3);
          }
        }
        break;
      case 'M':
        if (StartsWith(layout, i, "Mon")) {
          if (StartsWith(layout, i, "Monday")) return found(i, stdLongWeekDay, 6);
          if (!(i + 3 < layout.size() && layout[i + 3] >= 'a' && layout[i + 3] <= 'z')) {
            return found(i, stdWeekDay, 3);
          }
        }
        if (StartsWith(layout, i, "MST")) return found(i, stdTZ, 3);
        break;
      case '0':
        if (i + 1 < layout.size() && layout[i + 1] >= '1' && layout[i + 1] <= '6') {
          static constexpr Std kByDigit[] = {stdZeroMonth, stdZeroDay,    stdZeroHour12,
                                             stdZeroMinute, stdZeroSecond, stdYear};
          return found(i, kByDigit[layout[i + 1] - '1'], 2);
        }
        break;
      case '1':
        if (StartsWith(layout, i, "15")) return found(i, stdHour, 2);
        return found(i, stdNumMonth, 1);
      case '2':
        if (StartsWith(layout, i, "2006")) return found(i, stdLongYear, 4);
        return found(i, stdDay, 1);
      case '_':
        if (StartsWith(layout, i, "_2")) {
          // "_2006" is a literal underscore followed by the year.
          if (StartsWith(layout, i + 1, "2006")) {
            return Chunk{layout.substr(0, i + 1), stdLongYear, 0, '.', layout.substr(i + 5)};
          }
          return found(i, stdUnderDay, 2);
        }
        break;
      case '3': return found(i, stdHour12, 1);
      case '4': return found(i, stdMinute, 1);
      case '5': return found(i, stdSecond, 1);
      case 'P':
        if (StartsWith(layout, i, "PM")) return found(i, stdPM, 2);
        break;
      case 'p':
        if (StartsWith(layout, i, "pm")) return found(i, stdpm, 2);
        break;
      case '-':
        if (StartsWith(layout, i, "-070000")) return found(i, stdNumSecondsTZ, 7);
        if (StartsWith(layout, i, "-07:00:00")) return found(i, stdNumColonSecondsTZ, 9);
        if (StartsWith(layout, i, "-0700")) return found(i, stdNumTZ, 5);
        if (StartsWith(layout, i, "-07:00")) return found(i, stdNumColonTZ, 6);
        if (StartsWith(layout, i, "-07")) return found(i, stdNumShortTZ, 3);
        break;
      case 'Z':
        if (StartsWith(layout, i, "Z070000")) return found(i, stdISO8601SecondsTZ, 7);
        if (StartsWith(layout, i, "Z07:00:00")) return found(i, stdISO8601ColonSecondsTZ, 9);
        if (StartsWith(layout, i, "Z0700")) return found(i, stdISO8601TZ, 5);
        if (StartsWith(layout, i, "Z07:00")) return found(i, stdISO8601ColonTZ, 6);
        if (StartsWith(layout, i, "Z07")) return found(i, stdISO8601ShortTZ, 3);
        break;
      case '.':
      case ',':
        if (i + 1 < layout.size() && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
          const char ch = layout[i + 1];
          std::size_t j = i + 1;
          while (j < layout.size() && layout[j] == ch) ++j;
          // A fraction only when the run of equal digits ends the number.
          if (!IsDigitAt(layout, j)) {
            Chunk c{layout.substr(0, i), ch == '0' ? stdFracSecond0 : stdFracSecond9,
                    static_cast<int>(j - (i + 1)), layout[i], layout.substr(j)};
            return c;
          }
        }
        break;
    }
  }
  return Chunk{layout, stdNone, 0, '.', {}};
}

void AppendInt(std::string& b, int64_t x, int width) {
  uint64_t u = static_cast<uint64_t>(x);
  if (x < 0) {
    b.push_back('-');
    u = 0 - u;
  }
  char buf[24];
  int w = 24;
  do {
    buf[--w] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  for (int pad = width - (24 - w); pad > 0; --pad) b.push_back('0');
  b.append(buf + w, buf + 24);
}

void AppendNano(std::string& b, int nanosec, int digits, char separator, bool trim) {
  char buf[9];
  for (int i = 8; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + nanosec % 10);
    nanosec /= 10;
  }
  int n = digits > 9 ? 9 : digits;
  if (trim) {
    while (n > 0 && buf[n - 1] == '0') --n;
    if (n == 0) return;
  }
  b.push_back(separator);
  b.append(buf, buf + n);
}

bool IsColonTZ(Std s) {
  return s == stdISO8601ColonTZ || s == stdNumColonTZ || s == stdISO8601ColonSecondsTZ ||
         s == stdNumColonSecondsTZ;
}
bool IsISOTZ(Std s) {
  return s == stdISO8601TZ || s == stdISO8601ColonTZ || s == stdISO8601SecondsTZ ||
         s == stdISO8601ShortTZ || s == stdISO8601ColonSecondsTZ;
}
bool IsSecondsTZ(Std s) {
  return s == stdISO8601SecondsTZ || s == stdNumSecondsTZ || s == stdNumColonSecondsTZ ||
         s == stdISO8601ColonSecondsTZ;
}

// ---- parsing helpers, mirroring the reference-time reader ----

struct Bad {};

// One or two digits (exactly two when `fixed`).
bool GetNum(std::string_view& s, bool fixed, int& out) {
  if (!IsDigitAt(s, 0)) return false;
  if (!IsDigitAt(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

// Go's time.atoi: an optional sign and decimal digits, all of the text.
bool Atoi(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  int64_t x = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
    if (x > (std::numeric_limits<int64_t>::max() - 9) / 10) return false;
    x = x * 10 + (c - '0');
  }
  out = neg ? -x : x;
  return true;
}

// Skips the literal `prefix`; a blank in the prefix matches any run of blanks. On a mismatch the
// value is left where the mismatch was found.
bool Skip(std::string_view& value, std::string_view prefix) {
  auto cutspace = [](std::string_view& s) {
    while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
  };
  while (!prefix.empty()) {
    if (prefix[0] == ' ') {
      if (!value.empty() && value[0] != ' ') return false;
      cutspace(prefix);
      cutspace(value);
      continue;
    }
    if (value.empty() || value[0] != prefix[0]) return false;
    prefix.remove_prefix(1);
    value.remove_prefix(1);
  }
  return true;
}

// Case-insensitive match of one of `names` at the start of `value`.
bool Lookup(const char* const* names, int count, std::string_view& value, int& index) {
  for (int i = 0; i < count; ++i) {
    const std::string_view n = names[i];
    if (value.size() >= n.size()) {
      bool eq = true;
      for (std::size_t k = 0; k < n.size(); ++k) {
        if ((value[k] | 0x20) != (n[k] | 0x20)) {
          eq = false;
          break;
        }
      }
      if (eq) {
        value.remove_prefix(n.size());
        index = i;
        return true;
      }
    }
  }
  return false;
}

// The length of a zone abbreviation at the start of `value`, or 0.
std::size_t ParseTimeZone(std::string_view value) {
  if (value.size() < 3) return 0;
  if (value.size() >= 4 && (value.substr(0, 4) == "ChST" || value.substr(0, 4) == "MeST")) {
    return 4;
  }
  if (value.substr(0, 3) == "GMT") {
    // "GMT" optionally followed by a signed hour offset.
    std::size_t n = 3;
    if (n < value.size() && (value[n] == '+' || value[n] == '-')) {
      std::size_t j = n + 1;
      while (j < value.size() && value[j] >= '0' && value[j] <= '9') ++j;
      int64_t x = 0;
      if (j > n + 1 && Atoi(value.substr(n, j - n), x) && x >= -23 && x <= 23) return j;
    }
    return 3;
  }
  std::size_t upper = 0;
  while (upper < 6 && upper < value.size() && value[upper] >= 'A' && value[upper] <= 'Z') ++upper;
  switch (upper) {
    case 3: return 3;
    case 4: return (value[3] == 'T' || value.substr(0, 4) == "WITA") ? 4 : 0;
    case 5: return value[4] == 'T' ? 5 : 0;
    default: return 0;
  }
}

// Reads the fraction "." + digits of value[0:nbytes] as nanoseconds.
bool ParseNanoseconds(std::string_view value, std::size_t nbytes, int& ns, bool& range) {
  if (value.empty() || (value[0] != '.' && value[0] != ',')) return false;
  if (nbytes > 10) nbytes = 10;
  int64_t x = 0;
  if (!Atoi(value.substr(1, nbytes - 1), x)) return false;
  if (x < 0) {
    range = true;
    return true;
  }
  for (std::size_t i = 0; i < 10 - nbytes; ++i) x *= 10;
  ns = static_cast<int>(x);
  return true;
}

}  // namespace

int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[(month - 1) % 12];
}

Time Time::Unix(int64_t sec, int64_t nsec, Zone zone) {
  if (nsec < 0 || nsec >= 1000000000) {
    const int64_t carry = FloorDiv(nsec, 1000000000);
    sec += carry;
    nsec -= carry * 1000000000;
  }
  return Time(sec, static_cast<int32_t>(nsec), std::move(zone));
}

Time Time::UnixNano(int64_t ns, Zone zone) {
  return Unix(FloorDiv(ns, 1000000000), ns - FloorDiv(ns, 1000000000) * 1000000000,
              std::move(zone));
}

Time Time::Date(int64_t year, int month, int64_t day, int64_t hour, int64_t min, int64_t sec,
                int64_t nsec, Zone zone) {
  // Normalise the month into the year, then let day arithmetic carry everything else.
  const int64_t m0 = static_cast<int64_t>(month) - 1;
  year += FloorDiv(m0, 12);
  const int m = static_cast<int>(m0 - FloorDiv(m0, 12) * 12) + 1;
  const int64_t days = DaysFromCivil(year, m, 1) + (day - 1);
  const int64_t s = days * kSecondsPerDay + hour * 3600 + min * 60 + sec - zone.offset;
  return Unix(s, nsec, std::move(zone));
}

Time Time::Now(Zone zone) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return UnixNano(static_cast<int64_t>(ns), std::move(zone));
}

bool Time::IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

int64_t Time::UnixNanos() const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (sec_ > kMax / 1000000000) return kMax;
  if (sec_ < kMin / 1000000000 + 1) return kMin;
  return sec_ * 1000000000 + nsec_;
}

Time Time::Add(int64_t ns) const {
  const int64_t dsec = ns / 1000000000;
  const int64_t dnsec = ns % 1000000000;
  return Unix(sec_ + dsec, nsec_ + dnsec, zone_);
}

int64_t Time::Sub(const Time& o) const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const __int128 d = (static_cast<__int128>(sec_) - o.sec_) * 1000000000 + (nsec_ - o.nsec_);
  if (d > kMax) return kMax;
  if (d < kMin) return kMin;
  return static_cast<int64_t>(d);
}

Time::Civil Time::Clock() const {
  const int64_t t = sec_ + zone_.offset;
  const int64_t days = FloorDiv(t, kSecondsPerDay);
  const int64_t sod = t - days * kSecondsPerDay;
  Civil c{};
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(sod / 3600);
  c.minute = static_cast<int>(sod / 60 % 60);
  c.second = static_cast<int>(sod % 60);
  // 1970-01-01 was a Thursday.
  c.weekday = static_cast<int>(((days % 7) + 11) % 7);
  c.yday = static_cast<int>(days - DaysFromCivil(c.year, 1, 1)) + 1;
  return c;
}

std::string Time::Format(std::string_view layout) const {
  const Civil c = Clock();
  const int offset = zone_.offset;
  std::string b;
  b.reserve(layout.size() + 10);
  while (!layout.empty()) {
    const Chunk ch = NextStdChunk(layout);
    b.append(ch.prefix);
    if (ch.std == stdNone) break;
    layout = ch.suffix;
    switch (ch.std) {
      case stdYear: {
        int64_t y = c.year % 100;
        if (y < 0) y = -y;
        AppendInt(b, y, 2);
        break;
      }
      case stdLongYear: AppendInt(b, c.year, 4); break;
      case stdMonth: b += kShortMonths[c.month - 1]; break;
      case stdLongMonth: b += kLongMonths[c.month - 1]; break;
      case stdNumMonth: AppendInt(b, c.month, 0); break;
      case stdZeroMonth: AppendInt(b, c.month, 2); break;
      case stdWeekDay: b += kShortDays[c.weekday]; break;
      case stdLongWeekDay: b += kLongDays[c.weekday]; break;
      case stdDay: AppendInt(b, c.day, 0); break;
      case stdUnderDay:
        if (c.day < 10) b.push_back(' ');
        AppendInt(b, c.day, 0);
        break;
      case stdZeroDay: AppendInt(b, c.day, 2); break;
      case stdHour: AppendInt(b, c.hour, 2); break;
      case stdHour12: {
        const int hr = c.hour % 12 == 0 ? 12 : c.hour % 12;
        AppendInt(b, hr, 0);
        break;
      }
      case stdZeroHour12: {
        const int hr = c.hour % 12 == 0 ? 12 : c.hour % 12;
        AppendInt(b, hr, 2);
        break;
      }
      case stdMinute: AppendInt(b, c.minute, 0); break;
      case stdZeroMinute: AppendInt(b, c.minute, 2); break;
      case stdSecond: AppendInt(b, c.second, 0); break;
      case stdZeroSecond: AppendInt(b, c.second, 2); break;
      case stdPM: b += c.hour >= 12 ? "PM" : "AM"; break;
      case stdpm: b += c.hour >= 12 ? "pm" : "am"; break;
      case stdTZ:
        if (!zone_.name.empty()) {
          b += zone_.name;
        } else {
          // No zone name: fall back to the -0700 form.
          int zone = offset / 60;
          b.push_back(zone < 0 ? '-' : '+');
          if (zone < 0) zone = -zone;
          AppendInt(b, zone / 60, 2);
          AppendInt(b, zone % 60, 2);
        }
        break;
      case stdFracSecond0:
      case stdFracSecond9:
        AppendNano(b, nsec_, ch.digits, ch.separator, ch.std == stdFracSecond9);
        break;
      default: {
        // The numeric zone forms; the "Z" forms write "Z" for UTC.
        if (offset == 0 && IsISOTZ(ch.std)) {
          b.push_back('Z');
          break;
        }
        int zone = offset / 60;
        int absoffset = offset;
        if (zone < 0) {
          b.push_back('-');
          zone = -zone;
          absoffset = -absoffset;
        } else {
          b.push_back('+');
        }
        AppendInt(b, zone / 60, 2);
        if (IsColonTZ(ch.std)) b.push_back(':');
        if (ch.std != stdNumShortTZ && ch.std != stdISO8601ShortTZ) AppendInt(b, zone % 60, 2);
        if (IsSecondsTZ(ch.std)) {
          if (ch.std == stdNumColonSecondsTZ || ch.std == stdISO8601ColonSecondsTZ) b.push_back(':');
          AppendInt(b, absoffset % 60, 2);
        }
        break;
      }
    }
  }
  return b;
}

Result<Time> Time::Parse(std::string_view layout, std::string_view value, const Zone& local) {
  const std::string_view alayout = layout, avalue = value;
  auto parse_error = [&](std::string_view layout_elem, std::string_view value_elem,
                         const std::string& message) {
    if (!message.empty()) return Err("parsing time " + TimeQuote(avalue) + message);
    return Err("parsing time " + TimeQuote(avalue) + " as " + TimeQuote(alayout) +
               ": cannot parse " + TimeQuote(value_elem) + " as " + TimeQuote(layout_elem));
  };

  bool pm_set = false, am_set = false;
  int64_t year = 0;
  int month = -1, day = -1, hour = 0, min = 0, sec = 0, nsec = 0;
  bool utc = false;
  int zone_offset = -1;
  bool have_offset = false;
  std::string zone_name;

  while (true) {
    const Chunk ch = NextStdChunk(layout);
    const std::string_view stdstr =
        layout.substr(ch.prefix.size(), layout.size() - ch.prefix.size() - ch.suffix.size());
    if (!Skip(value, ch.prefix)) return parse_error(ch.prefix, value, "");
    if (ch.std == stdNone) {
      if (!value.empty()) return parse_error("", value, ": extra text: " + TimeQuote(value));
      break;
    }
    layout = ch.suffix;
    const std::string_view hold = value;
    bool ok = true;
    std::string range_err;
    switch (ch.std) {
      case stdYear: {
        if (value.size() < 2) {
          ok = false;
          break;
        }
        int64_t y = 0;
        ok = Atoi(value.substr(0, 2), y);
        value.remove_prefix(2);
        year = y >= 69 ? y + 1900 : y + 2000;
        break;
      }
      case stdLongYear:
        if (value.size() < 4 || !IsDigitAt(value, 0)) {
          ok = false;
          break;
        }
        ok = Atoi(value.substr(0, 4), year);
        value.remove_prefix(4);
        break;
      case stdMonth:
      case stdLongMonth: {
        int idx = 0;
        ok = ch.std == stdMonth ? Lookup(kShortMonths, 12, value, idx)
                              : Lookup(kLongMonths, 12, value, idx);
        month = idx + 1;
        break;
      }
      case stdNumMonth:
      case stdZeroMonth:
        ok = GetNum(value, ch.std == stdZeroMonth, month);
        if (ok && (month <= 0 || month > 12)) range_err = "month";
        break;
      case stdWeekDay:
      case stdLongWeekDay: {
        int idx = 0;
        ok = ch.std == stdWeekDay ? Lookup(kShortDays, 7, value, idx)
                                : Lookup(kLongDays, 7, value, idx);
        break;
      }
      case stdDay:
      case stdUnderDay:
      case stdZeroDay:
        if (ch.std == stdUnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        ok = GetNum(value, ch.std == stdZeroDay, day);
        // Any one- or two-digit day passes here; the date is checked as a whole at the end.
        break;
      case stdHour:
        ok = GetNum(value, false, hour);
        if (hour < 0 || hour >= 24) range_err = "hour";
        break;
      case stdHour12:
      case stdZeroHour12:
        ok = GetNum(value, ch.std == stdZeroHour12, hour);
        if (hour < 0 || hour > 12) range_err = "hour";
        break;
      case stdMinute:
      case stdZeroMinute:
        ok = GetNum(value, ch.std == stdZeroMinute, min);
        if (min < 0 || min >= 60) range_err = "minute";
        break;
      case stdSecond:
      case stdZeroSecond: {
        ok = GetNum(value, ch.std == stdZeroSecond, sec);
        if (sec < 0 || sec >= 60) {
          range_err = "second";
          break;
        }
        if (!ok) break;
        // A fraction in the value that the layout does not name is read all the same.
        if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && IsDigitAt(value, 1)) {
          const Chunk next = NextStdChunk(layout);
          if (next.std == stdFracSecond0 || next.std == stdFracSecond9) break;
          std::size_t n = 2;
          while (n < value.size() && IsDigitAt(value, n)) ++n;
          bool range = false;
          ok = ParseNanoseconds(value, n, nsec, range);
          if (range) range_err = "fractional second";
          value.remove_prefix(n);
        }
        break;
      }
      case stdPM:
      case stdpm: {
        if (value.size() < 2) {
          ok = false;
          break;
        }
        const std::string_view p = value.substr(0, 2);
        value.remove_prefix(2);
        if (p == (ch.std == stdPM ? "PM" : "pm")) pm_set = true;
        else if (p == (ch.std == stdPM ? "AM" : "am")) am_set = true;
        else ok = false;
        break;
      }
      case stdTZ: {
        if (value.size() >= 3 && value.substr(0, 3) == "UTC") {
          utc = true;
          value.remove_prefix(3);
          break;
        }
        const std::size_t n = ParseTimeZone(value);
        if (n == 0) {
          ok = false;
          break;
        }
        zone_name = std::string(value.substr(0, n));
        value.remove_prefix(n);
        break;
      }
      case stdFracSecond0: {
        const std::size_t ndigit = 1 + static_cast<std::size_t>(ch.digits);
        if (value.size() < ndigit) {
          ok = false;
          break;
        }
        bool range = false;
        ok = ParseNanoseconds(value, ndigit, nsec, range);
        if (range) range_err = "fractional second";
        value.remove_prefix(ndigit);
        break;
      }
      case stdFracSecond9: {
        if (value.size() < 2 || (value[0] != '.' && value[0] != ',') || !IsDigitAt(value, 1)) {
          break;  // fraction omitted
        }
        std::size_t i = 0;
        while (i + 1 < value.size() && IsDigitAt(value, i + 1)) ++i;
        bool range = false;
        ok = ParseNanoseconds(value, 1 + i, nsec, range);
        if (range) range_err = "fractional second";
        value.remove_prefix(1 + i);
        break;
      }
      default: {
        // Numeric zone forms; the "Z" forms also take a literal Z for UTC.
        if ((ch.std == stdISO8601TZ || ch.std == stdISO8601ShortTZ || ch.std == stdISO8601ColonTZ) &&
            !value.empty() && value[0] == 'Z') {
          value.remove_prefix(1);
          utc = true;
          break;
        }
        std::string_view sign, hh, mm, ss = "00";
        if (ch.std == stdISO8601ColonTZ || ch.std == stdNumColonTZ) {
          if (value.size() < 6 || value[3] != ':') {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(4, 2);
          value.remove_prefix(6);
        } else if (ch.std == stdNumShortTZ || ch.std == stdISO8601ShortTZ) {
          if (value.size() < 3) {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = "00";
          value.remove_prefix(3);
        } else if (ch.std == stdISO8601ColonSecondsTZ || ch.std == stdNumColonSecondsTZ) {
          if (value.size() < 9 || value[3] != ':' || value[6] != ':') {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(4, 2);
          ss = value.substr(7, 2);
          value.remove_prefix(9);
        } else if (ch.std == stdISO8601SecondsTZ || ch.std == stdNumSecondsTZ) {
          if (value.size() < 7) {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(3, 2);
          ss = value.substr(5, 2);
          value.remove_prefix(7);
        } else {
          if (value.size() < 5) {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(3, 2);
          value.remove_prefix(5);
        }
        int hr = 0, mi = 0, se = 0;
        ok = GetNum(hh, true, hr) && GetNum(mm, true, mi) && GetNum(ss, true, se);
        if (hr > 24) range_err = "time zone offset hour";
        if (mi > 60) range_err = "time zone offset minute";
        if (se > 60) range_err = "time zone offset second";
        zone_offset = (hr * 60 + mi) * 60 + se;
        have_offset = true;
        if (sign[0] == '-') zone_offset = -zone_offset;
        else if (sign[0] != '+') ok = false;
        break;
      }
    }
    if (!range_err.empty()) return parse_error(stdstr, value, ": " + range_err + " out of range");
    if (!ok) return parse_error(stdstr, hold, "");
  }
  if (pm_set && hour < 12) hour += 12;
  else if (am_set && hour == 12) hour = 0;
  if (month < 0) month = 1;
  if (day < 0) day = 1;
  if (day < 1 || day > DaysIn(month, year)) return parse_error("", value, ": day out of range");

  if (utc) return Date(year, month, day, hour, min, sec, nsec, Zone::UTC());
  if (have_offset) {
    Time t = Date(year, month, day, hour, min, sec, nsec, Zone::UTC());
    t.sec_ -= zone_offset;
    if (zone_offset == local.offset && (zone_name.empty() || zone_name == local.name)) {
      t.zone_ = local;
    } else {
      t.zone_ = Zone{zone_name, zone_offset};
    }
    return t;
  }
  if (!zone_name.empty()) {
    Time t = Date(year, month, day, hour, min, sec, nsec, Zone::UTC());
    if (zone_name == local.name) {
      t.sec_ -= local.offset;
      t.zone_ = local;
      return t;
    }
    int offset = 0;
    if (zone_name.size() > 3 && zone_name.substr(0, 3) == "GMT") {
      int64_t h = 0;
      Atoi(std::string_view(zone_name).substr(3), h);
      offset = static_cast<int>(h * 3600);
    }
    t.zone_ = Zone{zone_name, offset};
    return t;
  }
  return Date(year, month, day, hour, min, sec, nsec, Zone::UTC());
}

}  // namespace platform::gotext

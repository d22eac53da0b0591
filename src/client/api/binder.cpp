#include "client/api/binder.h"

#include <ctime>

#include "client/db/user/user_db.h"
#include "client/util/ecode/ecode.h"
#include "platform/gotext/strconv.h"
#include "platform/http/ascii.h"

namespace client::api {

namespace form {

namespace {

// Reads wall-clock text without a zone as local time.
bool ParseLocal(std::string_view layout, std::string_view text, platform::gotext::Time& out) {
  auto t = platform::gotext::Time::Parse(layout, text);
  if (!t) return false;
  const int64_t wall = t->UnixSeconds();
  // The offset that applies at the instant, found from the wall clock in two steps so that a
  // change of offset (summer time) between the wall clock and the instant is taken into account.
  auto zone = LocalZone(wall);
  zone = LocalZone(wall - zone.offset);
  out = platform::gotext::Time::Unix(wall - zone.offset, t->Nanosecond(), zone);
  return true;
}

}  // namespace

platform::gotext::Zone LocalZone(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return platform::gotext::Zone::UTC();
  return platform::gotext::Zone::Fixed(tm.tm_zone ? tm.tm_zone : "", static_cast<int>(tm.tm_gmtoff));
}

bool ConvertBool(std::string_view s, bool& out) {
  const std::string l = platform::http::AsciiLower(s);
  if (l == "on" || l == "1" || l == "yes") return out = true, true;
  if (l == "off" || l == "0" || l == "no") return out = false, true;
  for (std::string_view w : {"t", "T", "TRUE", "true", "True"}) {
    if (s == w) return out = true, true;
  }
  for (std::string_view w : {"f", "F", "FALSE", "false", "False"}) {
    if (s == w) return out = false, true;
  }
  return false;
}

bool ConvertInt(std::string_view s, int64_t& out) {
  auto v = platform::gotext::ParseInt(s, 10, 64);
  if (!v) return false;
  out = *v;
  return true;
}

bool ConvertUint(std::string_view s, uint64_t& out) {
  auto v = platform::gotext::ParseUint(s, 10, 64);
  if (!v) return false;
  out = *v;
  return true;
}

bool ConvertFloat(std::string_view s, double& out) {
  auto v = platform::gotext::ParseFloat(s, 64);
  if (!v) return false;
  out = *v;
  return true;
}

bool ConvertDecimal(std::string_view s, ::util::decimal::Decimal& out) {
  auto v = ::util::decimal::NewDecimalFromString(s);
  if (!v) return false;
  out = *v;
  return true;
}

bool ConvertTime(std::string_view s, platform::gotext::Time& out) {
  using platform::gotext::Time;
  const size_t n = s.size();
  if (n >= 25 || (n > 0 && (s.back() == 'Z' || s.back() == 'z'))) {
    auto zone = LocalZone(std::time(nullptr));
    auto t = Time::Parse(platform::gotext::kRFC3339, n >= 25 ? s.substr(0, 25) : s, zone);
    if (!t) return false;
    out = *t;
    return true;
  }
  if (n >= 19) {
    const bool withT = s.find('T') != std::string_view::npos;
    return ParseLocal(withT ? "2006-01-02T15:04:05" : "2006-01-02 15:04:05", s.substr(0, 19), out);
  }
  if (n >= 10) return ParseLocal("2006-01-02", s.substr(0, 10), out);
  if (n >= 8) return ParseLocal("15:04:05", s.substr(0, 8), out);
  out = Time();
  return true;
}

}  // namespace form

void BoundPage(int64_t& page, int64_t& page_size, int64_t default_size) {
  if (page < 1) page = 1;
  if (page_size < 1) page_size = default_size;
  if (page_size > 1000) page_size = 1000;
}

bool ParseFormValues(platform::http::Request& req) { return req.ParseForm().has_value(); }

platform::Error InvalidParamsError() { return util::ecode::InvalidParams.AsError(); }

platform::Result<db::user::Account> CurrentUser(const db::user::UserDb* db) {
  if (db == nullptr) return std::unexpected(util::ecode::CurrentAccountErr.AsError());
  auto a = db->GetCurrentAccount();
  if (!a) return std::unexpected(util::ecode::CurrentAccountErr.AsError());
  return a;
}

}  // namespace client::api

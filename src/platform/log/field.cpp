#include "platform/log/field.h"

#include <fmt/format.h>

#include <charconv>

namespace platform::log {

Value Value::ErrorText(std::string text) {
  Value v;
  v.kind_ = Kind::kError;
  v.str_ = std::move(text);
  return v;
}

void Value::AppendPlain(std::string& out) const {
  switch (kind_) {
    case Kind::kNull:
      out += "null";
      return;
    case Kind::kBool:
      out += num_.b ? "true" : "false";
      return;
    case Kind::kInt:
    case Kind::kUint: {
      char buf[24];
      auto r = kind_ == Kind::kInt ? std::to_chars(buf, buf + sizeof buf, num_.i)
                                   : std::to_chars(buf, buf + sizeof buf, num_.u);
      out.append(buf, r.ptr);
      return;
    }
    case Kind::kDouble:
      fmt::format_to(std::back_inserter(out), "{}", num_.d);
      return;
    case Kind::kDuration:
      fmt::format_to(std::back_inserter(out), "{}s", static_cast<double>(num_.i) / 1e9);
      return;
    case Kind::kString:
    case Kind::kError:
      out += str_;
      return;
  }
}

std::string Value::Plain() const {
  std::string s;
  AppendPlain(s);
  return s;
}

bool Value::operator==(const Value& other) const {
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case Kind::kNull:
      return true;
    case Kind::kBool:
      return num_.b == other.num_.b;
    case Kind::kInt:
    case Kind::kDuration:
      return num_.i == other.num_.i;
    case Kind::kUint:
      return num_.u == other.num_.u;
    case Kind::kDouble:
      return num_.d == other.num_.d;
    case Kind::kString:
    case Kind::kError:
      return str_ == other.str_;
  }
  return false;
}

}  // namespace platform::log

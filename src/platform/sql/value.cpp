#include "platform/sql/value.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace platform::sql {

namespace {

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

template <class N>
Result<N> ParseNumber(std::string_view text) {
  std::string_view s = Trimmed(text);
  N out{};
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) {
    return Err("sql: cannot read \"" + std::string(text) + "\" as a number");
  }
  return out;
}

}  // namespace

bool IsNull(const Value& v) { return std::holds_alternative<Null>(v); }

std::string ValueText(const Value& v) {
  switch (v.index()) {
    case 0: return "";
    case 1: return std::to_string(std::get<int64_t>(v));
    case 2: {
      char buf[64];
      auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, std::get<double>(v));
      return ec == std::errc() ? std::string(buf, ptr) : std::string();
    }
    case 3: return std::get<std::string>(v);
    default: return ToString(std::get<Bytes>(v));
  }
}

namespace detail {

Result<int64_t> ReadInt64(const Value& v) {
  switch (v.index()) {
    case 0: return int64_t(0);
    case 1: return std::get<int64_t>(v);
    case 2: {
      double d = std::get<double>(v);
      if (std::trunc(d) != d || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18) {
        return Err("sql: real " + ValueText(v) + " is not an integer");
      }
      return int64_t(d);
    }
    case 3: {
      const std::string& s = std::get<std::string>(v);
      if (s.empty()) return int64_t(0);
      return ParseNumber<int64_t>(s);
    }
    default: return Err("sql: cannot read a blob as an integer");
  }
}

Result<uint64_t> ReadUint64(const Value& v) {
  // Values above the signed range are stored as decimal text (see WriteUint64).
  if (const auto* s = std::get_if<std::string>(&v)) {
    if (s->empty()) return uint64_t(0);
    return ParseNumber<uint64_t>(*s);
  }
  auto i = ReadInt64(v);
  if (!i) return Err(i.error());
  if (*i < 0) return Err("sql: integer " + ValueText(v) + " out of range");
  return uint64_t(*i);
}

Result<double> ReadDouble(const Value& v) {
  switch (v.index()) {
    case 0: return 0.0;
    case 1: return double(std::get<int64_t>(v));
    case 2: return std::get<double>(v);
    case 3: {
      const std::string& s = std::get<std::string>(v);
      if (s.empty()) return 0.0;
      return ParseNumber<double>(s);
    }
    default: return Err("sql: cannot read a blob as a real");
  }
}

Bytes ReadBytes(const Value& v) {
  if (const auto* b = std::get_if<Bytes>(&v)) return *b;
  if (IsNull(v)) return {};
  return ToBytes(ValueText(v));
}

Value WriteUint64(uint64_t v) {
  // SQLite integers are signed; larger values keep every digit as text instead of wrapping.
  if (v > uint64_t(std::numeric_limits<int64_t>::max())) return std::to_string(v);
  return int64_t(v);
}

std::string EncodeTextList(const std::vector<std::string>& list) {
  return nlohmann::json(list).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::vector<std::string>> DecodeTextList(const Value& v) {
  std::string text = ValueText(v);
  if (Trimmed(text).empty() || Trimmed(text) == "null") return std::vector<std::string>();
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return Err("sql: stored list is not a JSON array");
  std::vector<std::string> out;
  out.reserve(j.size());
  for (const auto& e : j) {
    if (!e.is_string()) return Err("sql: stored list holds a value that is not text");
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace detail
}  // namespace platform::sql

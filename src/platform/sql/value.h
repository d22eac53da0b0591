// SQL values and the conversions between them and C++ members.
//
// `Value` is one SQLite value: NULL, a 64-bit integer, a double, text or a blob. `ValueCodec<M>`
// converts a member type to and from a Value; it is specialised here for integers, booleans,
// floating point, text, byte strings, lists of texts (stored as a JSON array text) and
// `std::optional` of those (NULL when empty). A project type gains a column form by
// specialising `ValueCodec` with `kSqlType`, `ToValue` and `FromValue`.
//
// Reading is lenient in the way SQLite's own typing is: NULL reads as the zero value, integers
// and reals read into text as their decimal text, text holding a number reads into numbers.
// A value that cannot be represented (text that is not a number, an integer out of the
// member's range) is an error, never a silent truncation.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/bytes.h"
#include "platform/error.h"

namespace platform::sql {

using Null = std::monostate;
using Value = std::variant<Null, int64_t, double, std::string, Bytes>;

// The value's text for diagnostics and for text members: NULL as "", integers in decimal,
// reals in the shortest form that reads back to the same double, blobs as their bytes.
std::string ValueText(const Value& v);
bool IsNull(const Value& v);

namespace detail {
Result<int64_t> ReadInt64(const Value& v);
Result<uint64_t> ReadUint64(const Value& v);
Result<double> ReadDouble(const Value& v);
Bytes ReadBytes(const Value& v);
Value WriteUint64(uint64_t v);
std::string EncodeTextList(const std::vector<std::string>& list);
Result<std::vector<std::string>> DecodeTextList(const Value& v);
}  // namespace detail

template <class M, class Enable = void>
struct ValueCodec;  // no column form for this type: specialise it

template <>
struct ValueCodec<bool> {
  static constexpr std::string_view kSqlType = "INTEGER";
  static Value ToValue(bool v) { return int64_t(v ? 1 : 0); }
  static Result<bool> FromValue(const Value& v) {
    auto i = detail::ReadInt64(v);
    if (!i) return Err(i.error());
    return *i != 0;
  }
};

template <std::integral M>
  requires(!std::same_as<M, bool>)
struct ValueCodec<M> {
  static constexpr std::string_view kSqlType = "INTEGER";
  static Value ToValue(M v) {
    if constexpr (std::is_unsigned_v<M> && sizeof(M) == 8) {
      return detail::WriteUint64(v);
    } else {
      return int64_t(v);
    }
  }
  static Result<M> FromValue(const Value& v) {
    if constexpr (std::is_unsigned_v<M>) {
      auto u = detail::ReadUint64(v);
      if (!u) return Err(u.error());
      if (*u > uint64_t(std::numeric_limits<M>::max())) {
        return Err("sql: integer " + ValueText(v) + " out of range");
      }
      return M(*u);
    } else {
      auto i = detail::ReadInt64(v);
      if (!i) return Err(i.error());
      if (*i < int64_t(std::numeric_limits<M>::min()) ||
          *i > int64_t(std::numeric_limits<M>::max())) {
        return Err("sql: integer " + ValueText(v) + " out of range");
      }
      return M(*i);
    }
  }
};

template <std::floating_point M>
struct ValueCodec<M> {
  static constexpr std::string_view kSqlType = "REAL";
  static Value ToValue(M v) { return double(v); }
  static Result<M> FromValue(const Value& v) {
    auto d = detail::ReadDouble(v);
    if (!d) return Err(d.error());
    return M(*d);
  }
};

template <>
struct ValueCodec<std::string> {
  static constexpr std::string_view kSqlType = "TEXT";
  static Value ToValue(const std::string& v) { return v; }
  static Result<std::string> FromValue(const Value& v) { return ValueText(v); }
};

template <>
struct ValueCodec<Bytes> {
  static constexpr std::string_view kSqlType = "BLOB";
  static Value ToValue(const Bytes& v) { return v; }
  static Result<Bytes> FromValue(const Value& v) { return detail::ReadBytes(v); }
};

template <>
struct ValueCodec<std::vector<std::string>> {
  static constexpr std::string_view kSqlType = "TEXT";
  static Value ToValue(const std::vector<std::string>& v) { return detail::EncodeTextList(v); }
  static Result<std::vector<std::string>> FromValue(const Value& v) {
    return detail::DecodeTextList(v);
  }
};

template <class M>
struct ValueCodec<std::optional<M>> {
  static constexpr std::string_view kSqlType = ValueCodec<M>::kSqlType;
  static Value ToValue(const std::optional<M>& v) {
    return v ? ValueCodec<M>::ToValue(*v) : Value(Null{});
  }
  static Result<std::optional<M>> FromValue(const Value& v) {
    if (IsNull(v)) return std::optional<M>();
    auto m = ValueCodec<M>::FromValue(v);
    if (!m) return Err(m.error());
    return std::optional<M>(std::move(*m));
  }
};

// Converts a bound argument to a Value: anything with a codec, plus text literals and views,
// byte views and nullptr / std::nullopt for NULL.
template <class A>
Value ToValue(const A& a) {
  using D = std::decay_t<A>;
  if constexpr (std::is_same_v<D, Value>) {
    return a;
  } else if constexpr (std::is_same_v<D, std::nullptr_t> || std::is_same_v<D, std::nullopt_t> ||
                       std::is_same_v<D, Null>) {
    return Null{};
  } else if constexpr (std::is_convertible_v<const A&, std::string_view> &&
                       !std::is_same_v<D, std::string>) {
    return std::string(std::string_view(a));
  } else if constexpr (std::is_same_v<D, ByteView>) {
    return Bytes(a.begin(), a.end());
  } else {
    return ValueCodec<D>::ToValue(a);
  }
}

}  // namespace platform::sql

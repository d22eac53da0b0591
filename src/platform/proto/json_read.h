// Reading the protobuf JSON mapping into a record declared with a field table (message.h):
// a field may be named by its JSON name or its schema name; integers are accepted as numbers or
// as quoted digits; byte strings are base64; null leaves a field as it is. A name the record does
// not declare fails with `unknown field "name" in types.Record`.
//
// Include only from .cpp files (pulls in nlohmann/json.hpp).
#pragma once

#include <charconv>
#include <limits>

#include <nlohmann/json.hpp>

#include "platform/proto/message.h"

namespace platform::proto {

template <Record M>
Result<void> FromJSON(M& m, const nlohmann::json& j);

inline Error JSONTypeError(const nlohmann::json& j, std::string_view go_type) {
  return Error(fmt::format("json: cannot unmarshal {} into Go value of type {}", j.type_name(),
                           go_type));
}

template <class T>
Result<void> FromJSONValue(T& v, const nlohmann::json& j) {
  if (j.is_null()) return {};
  if constexpr (kIsVarint<T>) {
    using N = std::conditional_t<std::is_enum_v<T>, int32_t, T>;
    N n{};
    if (j.is_number_integer()) {
      if constexpr (std::is_signed_v<N>) {
        auto x = j.get<int64_t>();
        if (j.is_number_unsigned() && j.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
          return std::unexpected(JSONTypeError(j, "integer"));
        if (x < std::numeric_limits<N>::min() || x > std::numeric_limits<N>::max())
          return std::unexpected(JSONTypeError(j, "integer"));
        n = static_cast<N>(x);
      } else {
        if (!j.is_number_unsigned()) return std::unexpected(JSONTypeError(j, "unsigned integer"));
        auto x = j.get<uint64_t>();
        if (x > std::numeric_limits<N>::max())
          return std::unexpected(JSONTypeError(j, "unsigned integer"));
        n = static_cast<N>(x);
      }
    } else if (j.is_string()) {
      const auto& s = j.get_ref<const std::string&>();
      auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
      if (ec != std::errc() || ptr != s.data() + s.size() || s.empty())
        return std::unexpected(JSONTypeError(j, "integer"));
    } else {
      return std::unexpected(JSONTypeError(j, "integer"));
    }
    v = static_cast<T>(n);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return std::unexpected(JSONTypeError(j, "bool"));
    v = j.get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return std::unexpected(JSONTypeError(j, "string"));
    v = j.get<std::string>();
  } else if constexpr (std::is_same_v<T, Bytes>) {
    if (!j.is_string()) return std::unexpected(JSONTypeError(j, "[]uint8"));
    auto b = encoding::Base64Decode(j.get_ref<const std::string&>());
    if (!b) return std::unexpected(b.error());
    v = std::move(*b);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (!v) v.emplace();
    return FromJSON(*v, j);
  } else if constexpr (detail::IsVector<T>::value) {
    if (!j.is_array()) return std::unexpected(JSONTypeError(j, "array"));
    T out;
    for (const auto& e : j) {
      out.emplace_back();
      if (auto r = FromJSONValue(out.back(), e); !r) return r;
    }
    v = std::move(out);
  } else {
    static_assert(Record<T>, "no JSON mapping for this member kind");
    return FromJSON(v, j);
  }
  return {};
}

template <Record M>
Result<void> FromJSON(M& m, const nlohmann::json& j) {
  if (!j.is_object()) return std::unexpected(JSONTypeError(j, fmt::format("types.{}", M::kName)));
  for (const auto& [key, value] : j.items()) {
    bool known = false;
    Result<void> r;
    ForEachField<M>([&]<auto P>(Field<P> f) {
      if (known || (key != f.json && key != f.name)) return;
      known = true;
      r = FromJSONValue(m.*P, value);
    });
    if (!known) return Err(fmt::format("unknown field \"{}\" in types.{}", key, M::kName));
    if (!r) return r;
  }
  return {};
}

// Parses `text` and reads it into `m`; malformed JSON fails with the parser's message.
template <Record M>
Result<void> UnmarshalJSON(M& m, std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return Err("invalid character in JSON input");
  return FromJSON(m, j);
}

}  // namespace platform::proto

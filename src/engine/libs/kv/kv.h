// Key/value pairs: the attribute of an application event and the entry of the simple merkle map.
// `Pair` holds two byte strings, `KI64Pair` a byte-string key and a signed 64-bit value; both are
// protobuf records (zidudodaro.libs.kv) with the operations of platform/proto/field.h. `Pairs`
// is a list of pairs with a total order. Values; no locks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/proto/field.h"

namespace engine::libs::kv {

struct Pair {
  platform::Bytes Key;
  platform::Bytes Value;
  platform::Bytes XXX_unrecognized;

  static constexpr std::string_view kName = "Pair";
  static constexpr std::string_view kFullName = "zidudodaro.libs.kv.Pair";
  static constexpr auto Fields() {
    using platform::proto::Field;
    return std::tuple{Field<&Pair::Key>{1, "key", "Key", "key"},
                      Field<&Pair::Value>{2, "value", "Value", "value"}};
  }
  ZULN_PROTO_RECORD_METHODS(Pair)
  // Protobuf JSON mapping: {"key":"<base64>","value":"<base64>"}.
  std::string MarshalJSON() const;
  platform::Result<void> UnmarshalJSON(std::string_view json);
};

struct KI64Pair {
  platform::Bytes Key;
  int64_t Value = 0;
  platform::Bytes XXX_unrecognized;

  static constexpr std::string_view kName = "KI64Pair";
  static constexpr std::string_view kFullName = "zidudodaro.libs.kv.KI64Pair";
  static constexpr auto Fields() {
    using platform::proto::Field;
    return std::tuple{Field<&KI64Pair::Key>{1, "key", "Key", "key"},
                      Field<&KI64Pair::Value>{2, "value", "Value", "value"}};
  }
  ZULN_PROTO_RECORD_METHODS(KI64Pair)
  // Protobuf JSON mapping; the value is a string of decimal digits.
  std::string MarshalJSON() const;
  platform::Result<void> UnmarshalJSON(std::string_view json);
};

// A list of pairs ordered by key, then by value, both compared as unsigned byte strings.
class Pairs {
 public:
  std::vector<Pair> items;

  size_t Len() const { return items.size(); }
  bool Less(size_t i, size_t j) const;
  void Swap(size_t i, size_t j) { std::swap(items[i], items[j]); }
  // Puts the list in Less order in place (stable).
  void Sort();
};

// Records the schema "libs/kv/types.proto" with the registries: `Pair` (index 0) and `KI64Pair`
// (index 1) under their full names, then the file. Called once at start, before other threads
// run.
void RegisterTypes();

}  // namespace engine::libs::kv

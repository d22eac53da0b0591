// nlohmann::ordered_json values in the Go JSON layer, standing for Go's interface{}: a record
// field of this type is written with Go's rules and read as Go fills an interface{} (numbers
// become float64, objects maps, arrays slices, null clears the value). Only json_fwd.hpp is
// included here; the code that builds or reads values includes <nlohmann/json.hpp> itself.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "platform/json/record.h"

namespace platform::json {

template <>
struct Codec<nlohmann::ordered_json> {
  static std::string GoType() { return "interface {}"; }
  // Only null (Go's nil interface) counts as empty.
  static bool IsEmpty(const nlohmann::ordered_json& v);
  // Objects are written with their keys sorted, as Go writes the maps an interface{} holds.
  static void Encode(Writer& w, const nlohmann::ordered_json& v);
  static void Decode(const Node& n, nlohmann::ordered_json& v, DecodeState& st);
};

// Writes a value with Go's rules. With `sort_keys` object members come out sorted by key (a Go
// map); without it in their stored order (a Go struct built by hand).
Result<std::string> MarshalValue(const nlohmann::ordered_json& v, const Options& options = {},
                                 bool sort_keys = true);

// Reads text as Go's Unmarshal into an interface{} does; object members keep input order.
Result<nlohmann::ordered_json> ParseValue(std::string_view text);

}  // namespace platform::json

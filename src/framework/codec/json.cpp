#include "framework/codec/json.h"

#include <nlohmann/json.hpp>

#include "platform/json/node.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"

namespace framework::codec {

platform::Result<std::string> SortJSON(std::string_view json) {
  // Reading into generic values and writing them back with sorted keys is exactly what the
  // signers of a transaction do, so every node derives the same sign bytes.
  auto value = platform::json::ParseValue(json);
  if (!value) return std::unexpected(value.error());
  return platform::json::MarshalValue(*value, {}, /*sort_keys=*/true);
}

std::string MustSortJSON(std::string_view json) {
  auto r = SortJSON(json);
  if (!r) throw platform::ErrorPanic(r.error());
  return *r;
}

platform::Result<std::string> IndentJSON(std::string_view json) {
  if (auto ok = platform::json::Validate(json); !ok) return std::unexpected(ok.error());
  return platform::json::Indent(json, "", "  ");
}

}  // namespace framework::codec

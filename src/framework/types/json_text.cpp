#include "framework/types/json_text.h"

#include "platform/json/node.h"
#include "platform/json/writer.h"

namespace framework::types {

platform::Result<std::string> ReadJSONString(std::string_view json, bool null_as_empty) {
  auto node = platform::json::Parse(json);
  if (!node) return std::unexpected(node.error());
  if (node->IsNull() && null_as_empty) return std::string();
  if (node->kind != platform::json::Node::Kind::kString) {
    return platform::Err("json: cannot unmarshal " + std::string(node->KindName()) +
                         " into Go value of type string");
  }
  return std::move(node->text);
}

std::string WriteJSONString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  platform::json::AppendString(out, text, /*escape_html=*/true);
  return out;
}

}  // namespace framework::types

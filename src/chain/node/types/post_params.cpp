#include "chain/node/types/post_params.h"

#include <algorithm>

#include "platform/json/node.h"

namespace chain::node::types {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

platform::Result<PostParams> ParsePostParams(std::string_view body) {
  using Kind = platform::json::Node::Kind;
  auto root = platform::json::Parse(body);
  if (!root) return std::unexpected(root.error());
  PostParams out;
  if (root->kind == Kind::kNull) return out;
  if (root->kind != Kind::kObject) {
    return platform::Err("json: cannot unmarshal " + std::string(root->KindName()) + " into Go value of type PostParams");
  }
  // The last matching member wins, as with the standard decoder.
  const platform::json::Node* data = nullptr;
  for (const auto& m : root->children) {
    if (EqualFold(m.key, "Data")) data = &m;
  }
  if (data == nullptr || data->kind == Kind::kNull) return out;
  if (data->kind != Kind::kObject) {
    return platform::Err("json: cannot unmarshal " + std::string(data->KindName()) +
                         " into Go struct field PostParams.Data of type map[string]string");
  }
  for (const auto& e : data->children) {
    if (e.kind == Kind::kNull) continue;
    if (e.kind != Kind::kString) {
      return platform::Err("json: cannot unmarshal " + std::string(e.KindName()) +
                           " into Go struct field PostParams.Data of type string (key \"" + e.key + "\")");
    }
    out.Data[e.key] = e.text;
  }
  return out;
}

}  // namespace chain::node::types

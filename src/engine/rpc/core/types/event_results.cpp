#include "engine/rpc/core/types/event_results.h"

#include <fmt/format.h>

#include "platform/json/node.h"
#include "platform/json/writer.h"

namespace engine::rpc::core::types {

platform::Result<std::string> EventsMap::MarshalJSON() const {
  platform::json::Writer w;
  if (Map.empty()) {
    w.Null();
    return w.Finish();
  }
  w.BeginObject();
  for (const auto& [k, vs] : Map) {
    w.Key(k);
    if (vs.empty()) {
      w.Null();
      continue;
    }
    w.BeginArray();
    for (const auto& v : vs) w.String(v);
    w.EndArray();
  }
  w.EndObject();
  return w.Finish();
}

platform::Result<void> EventsMap::UnmarshalJSON(std::string_view text) {
  Map.clear();
  auto n = platform::json::Parse(text);
  if (!n) return std::unexpected(n.error());
  if (n->IsNull()) return {};
  if (n->kind != platform::json::Node::Kind::kObject) {
    return platform::Err(fmt::format("cannot decode JSON {} into map[string][]string", n->KindName()));
  }
  for (const auto& m : n->children) {
    auto& vs = Map[m.key];
    vs.clear();
    if (m.IsNull()) continue;
    if (m.kind != platform::json::Node::Kind::kArray) {
      return platform::Err(fmt::format("cannot decode JSON {} into []string", m.KindName()));
    }
    for (const auto& v : m.children) {
      if (v.kind != platform::json::Node::Kind::kString) {
        return platform::Err(fmt::format("cannot decode JSON {} into string", v.KindName()));
      }
      vs.push_back(v.text);
    }
  }
  return {};
}

}  // namespace engine::rpc::core::types

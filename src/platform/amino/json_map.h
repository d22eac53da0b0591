// The Amino JSON form of maps with text keys (Go's map[string]T), for the few records that hold
// one. Kept out of json.h so that only their users compile it; include it beside amino.h.
#pragma once

#include <map>
#include <string>

#include "platform/amino/amino.h"

namespace platform::amino {

// Maps with text keys: an object whose members follow the byte order of the keys, so the text
// is the same on every node; an empty map is {}. Reading keeps the last of repeated keys.
template <class V>
struct Json<std::map<std::string, V>> {
  static bool IsEmpty(const std::map<std::string, V>& v) { return v.empty(); }
  static void Encode(const Codec& c, const std::map<std::string, V>& v, json::Writer& w) {
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      Json<V>::Encode(c, e, w);
    }
    w.EndObject();
  }
  static Result<void> Decode(const Codec& c, const json::Node& n, std::map<std::string, V>& v) {
    v.clear();
    if (n.IsNull()) return {};
    if (n.kind != json::Node::Kind::kObject) return detail::JsonTypeError(n, "map");
    detail::DepthGuard guard;
    if (!guard.ok) return std::unexpected(detail::DepthGuard::TooDeep());
    for (const json::Node& e : n.children) {
      V x{};
      if (auto d = Json<V>::Decode(c, e, x); !d) return d;
      v.insert_or_assign(e.key, std::move(x));
    }
    return {};
  }
};

}  // namespace platform::amino

#include "platform/json/value.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/gotext/strconv.h"

namespace platform::json {
namespace {

void EncodeValue(Writer& w, const nlohmann::ordered_json& v, bool sort_keys) {
  using T = nlohmann::ordered_json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded: w.Null(); return;
    case T::boolean: w.Bool(v.get<bool>()); return;
    case T::number_integer: w.Int(v.get<int64_t>()); return;
    case T::number_unsigned: w.Uint(v.get<uint64_t>()); return;
    case T::number_float: w.Float(v.get<double>()); return;
    case T::string: w.String(v.get_ref<const std::string&>()); return;
    case T::binary: {
      const auto& bin = v.get_binary();
      detail::EncodeBytes(w, Bytes(bin.begin(), bin.end()));
      return;
    }
    case T::array:
      w.BeginArray();
      for (const auto& e : v) EncodeValue(w, e, sort_keys);
      w.EndArray();
      return;
    case T::object: {
      std::vector<std::pair<const std::string*, const nlohmann::ordered_json*>> members;
      members.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
      if (sort_keys) {
        std::sort(members.begin(), members.end(),
                  [](const auto& a, const auto& b) { return *a.first < *b.first; });
      }
      w.BeginObject();
      for (const auto& [k, e] : members) {
        w.Key(*k);
        EncodeValue(w, *e, sort_keys);
      }
      w.EndObject();
      return;
    }
  }
}

void DecodeValue(const Node& n, nlohmann::ordered_json& v, DecodeState& st) {
  switch (n.kind) {
    case Node::Kind::kNull: v = nullptr; return;
    case Node::Kind::kBool: v = n.boolean; return;
    case Node::Kind::kString: v = n.text; return;
    case Node::Kind::kNumber: {
      auto f = gotext::ParseFloat(n.text, 64);
      if (!f) return st.TypeError("number " + n.text, "float64");
      v = *f;
      return;
    }
    case Node::Kind::kArray:
      v = nlohmann::ordered_json::array();
      for (const Node& c : n.children) {
        nlohmann::ordered_json e;
        DecodeValue(c, e, st);
        v.push_back(std::move(e));
      }
      return;
    case Node::Kind::kObject:
      v = nlohmann::ordered_json::object();
      for (const Node& c : n.children) {
        nlohmann::ordered_json e;
        DecodeValue(c, e, st);
        v[c.key] = std::move(e);
      }
      return;
  }
}

}  // namespace

bool Codec<nlohmann::ordered_json>::IsEmpty(const nlohmann::ordered_json& v) { return v.is_null(); }

void Codec<nlohmann::ordered_json>::Encode(Writer& w, const nlohmann::ordered_json& v) {
  EncodeValue(w, v, true);
}

void Codec<nlohmann::ordered_json>::Decode(const Node& n, nlohmann::ordered_json& v,
                                           DecodeState& st) {
  DecodeValue(n, v, st);
}

Result<std::string> MarshalValue(const nlohmann::ordered_json& v, const Options& options,
                                 bool sort_keys) {
  Writer w(options.escape_html);
  EncodeValue(w, v, sort_keys);
  auto text = w.Finish();
  if (!text) return text;
  return Finish(std::move(*text), options);
}

Result<nlohmann::ordered_json> ParseValue(std::string_view text) {
  auto root = Parse(text);
  if (!root) return std::unexpected(root.error());
  DecodeState st;
  nlohmann::ordered_json v;
  DecodeValue(*root, v, st);
  if (st.error()) return std::unexpected(*st.error());
  return v;
}

}  // namespace platform::json

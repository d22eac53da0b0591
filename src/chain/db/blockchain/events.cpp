#include "chain/db/blockchain/events.h"

#include "platform/encoding/base64.h"
#include "platform/json/node.h"

namespace chain::db::blockchain {

namespace json = platform::json;
using platform::Err;
using platform::Result;

namespace {

Result<std::string> Base64Text(const json::Node& n, std::string_view what) {
  if (n.IsNull()) return std::string();
  if (n.kind != json::Node::Kind::kString) return Err(std::string(what) + " is not a string");
  auto b = platform::encoding::Base64Decode(n.text, platform::encoding::Base64Kind::Std);
  if (!b) return Err(platform::Error::Wrap(b.error(), std::string(what)));
  return std::string(b->begin(), b->end());
}

}  // namespace

Result<std::vector<StoredEvent>> DecodeEvents(std::string_view text) {
  auto root = json::Parse(text);
  if (!root) return Err(root.error());
  if (root->IsNull()) return std::vector<StoredEvent>{};
  if (root->kind != json::Node::Kind::kArray) return Err("events are not a JSON array");
  std::vector<StoredEvent> out;
  out.reserve(root->children.size());
  for (const auto& ev : root->children) {
    if (ev.IsNull()) {
      out.emplace_back();
      continue;
    }
    if (ev.kind != json::Node::Kind::kObject) return Err("event is not a JSON object");
    StoredEvent e;
    for (const auto& m : ev.children) {
      if (m.key == "type") {
        if (m.IsNull()) continue;
        if (m.kind != json::Node::Kind::kString) return Err("event type is not a string");
        e.type = m.text;
      } else if (m.key == "attributes") {
        if (m.IsNull()) continue;
        if (m.kind != json::Node::Kind::kArray) return Err("event attributes are not an array");
        e.attributes.clear();
        for (const auto& a : m.children) {
          if (a.kind != json::Node::Kind::kObject) return Err("attribute is not a JSON object");
          std::string key, value;
          for (const auto& f : a.children) {
            if (f.key == "key") {
              auto k = Base64Text(f, "attribute key");
              if (!k) return Err(k.error());
              key = std::move(*k);
            } else if (f.key == "value") {
              auto v = Base64Text(f, "attribute value");
              if (!v) return Err(v.error());
              value = std::move(*v);
            }
          }
          e.attributes.emplace_back(std::move(key), std::move(value));
        }
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::map<std::string, int64_t>> DecodeStatus(std::string_view text) {
  auto root = json::Parse(text);
  if (!root) return Err(root.error());
  std::map<std::string, int64_t> out;
  if (root->IsNull()) return out;
  if (root->kind != json::Node::Kind::kObject) return Err("status is not a JSON object");
  for (const auto& m : root->children) {
    if (m.kind != json::Node::Kind::kNumber || (m.text != "0" && m.text != "1")) {
      return Err("status of " + m.key + " is not 0 or 1");
    }
    out[m.key] = m.text == "1" ? 1 : 0;
  }
  return out;
}

std::map<std::string, std::string> ArrayToMap(const StoredEvent& e) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : e.attributes) out[k] = v;
  return out;
}

std::string FindError(const StoredEvent& e) {
  for (const auto& [k, v] : e.attributes) {
    if (k == "error") return v;
  }
  return "";
}

}  // namespace chain::db::blockchain

#include "chain/util/cert_map.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/json/node.h"
#include "platform/json/writer.h"

namespace chain::util {

platform::Result<AuthorizeMapObj> ParseAuthorizeMap(std::string_view json) {
  auto root = platform::json::Parse(json);
  if (!root) return std::unexpected(root.error());
  if (root->kind != platform::json::Node::Kind::kObject) {
    return platform::Err("certificate list: expected a JSON object, got " + std::string(root->KindName()));
  }
  AuthorizeMapObj out;
  for (const auto& member : root->children) {
    if (member.key != "authorize_map" || member.IsNull()) continue;
    if (member.kind != platform::json::Node::Kind::kObject) {
      return platform::Err("certificate list: \"authorize_map\" must be an object, got " +
                           std::string(member.KindName()));
    }
    for (const auto& entry : member.children) {
      if (entry.kind != platform::json::Node::Kind::kString) {
        return platform::Err("certificate list: the value of \"" + entry.key + "\" must be a string");
      }
      out.AuthorizeMap[entry.key] = entry.text;
    }
  }
  return out;
}

std::string MarshalAuthorizeMap(const AuthorizeMapObj& m) {
  platform::json::Writer w;
  w.BeginObject();
  w.Key("authorize_map");
  w.BeginObject();
  for (const auto& [k, v] : m.AuthorizeMap) {
    w.Key(k);
    w.String(v);
  }
  w.EndObject();
  w.EndObject();
  auto out = w.Finish();
  return out ? std::move(*out) : std::string("{\"authorize_map\":{}}");
}

platform::Result<AuthorizeMapObj> LoadCertMap(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) && !ec) return AuthorizeMapObj{};
  std::ifstream in(path, std::ios::binary);
  if (!in) return platform::Err("certificate list " + path.string() + ": cannot be read");
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return platform::Err("certificate list " + path.string() + ": cannot be read");
  auto parsed = ParseAuthorizeMap(text.str());
  if (!parsed) return platform::Err("certificate list " + path.string() + ": " + parsed.error().Text());
  return parsed;
}

}  // namespace chain::util

#include "engine/rpc/jsonrpc/server/args.h"

#include <fmt/format.h>

#include "platform/encoding/hex.h"
#include "platform/http/request.h"
#include "platform/json/node.h"

namespace engine::rpc::jsonrpc::server {

namespace json = platform::json;
using platform::Err;
using platform::Result;

namespace {

Result<void> DecodeJSONText(const ArgDecl& d, const platform::amino::Codec& cdc,
                            std::string_view text, std::any& out) {
  auto n = json::Parse(text);
  if (!n) return std::unexpected(n.error());
  return d.decode_json(cdc, *n, out);
}

std::string JoinNames(const RPCFunc& fn) {
  std::string out = "[";
  for (size_t i = 0; i < fn.args.size(); ++i) {
    if (i) out += ' ';
    out += fn.args[i].name;
  }
  return out + "]";
}

bool IsIntText(std::string_view s) {
  size_t i = 0;
  if (!s.empty() && s[0] == '-') i = 1;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

bool IsQuotedText(std::string_view s) { return !s.empty() && s.front() == '"' && s.back() == '"'; }

bool IsHexText(std::string_view s) {
  return s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
}

// The plain forms; false means "not handled": the text goes to Amino JSON.
Result<bool> NonJSONStringToArg(const ArgDecl& d, const platform::amino::Codec& cdc,
                                std::string_view text, std::any& out) {
  if (IsIntText(text) && d.cls == ArgClass::kInteger) {
    // 64-bit integers travel quoted in Amino JSON; narrower ones as plain numbers.
    std::string lit = d.quoted_integer ? fmt::format("\"{}\"", text) : std::string(text);
    if (auto r = DecodeJSONText(d, cdc, lit, out); !r) return std::unexpected(r.error());
    return true;
  }
  if (IsHexText(text)) {
    if (d.cls != ArgClass::kText && d.cls != ArgClass::kBytes) {
      return Err(fmt::format("got a hex string arg, but expected '{}'", d.kind));
    }
    auto b = platform::encoding::HexDecode(text.substr(2));
    if (!b) return std::unexpected(b.error());
    out = d.from_bytes(std::string(b->begin(), b->end()));
    return true;
  }
  if (IsQuotedText(text) && d.cls == ArgClass::kBytes) {
    auto n = json::Parse(text);
    if (!n) return std::unexpected(n.error());
    if (n->kind != json::Node::Kind::kString) {
      return Err(fmt::format("cannot decode JSON {} into string", n->KindName()));
    }
    out = d.from_bytes(n->text);
    return true;
  }
  return false;
}

}  // namespace

Result<Args> JSONParamsToArgs(const RPCFunc& fn, const platform::amino::Codec& cdc,
                              std::string_view params) {
  auto n = json::Parse(params);
  if (!n) {
    return Err(fmt::format("unknown type for JSON params: {}. Expected map or array",
                           n.error().Text()));
  }
  Args out;
  out.reserve(fn.args.size());
  if (n->kind == json::Node::Kind::kObject || n->IsNull()) {
    for (const ArgDecl& d : fn.args) {
      // The last of repeated keys wins, as when the object is read into a map.
      const json::Node* v = nullptr;
      for (const auto& m : n->children) {
        if (m.key == d.name) v = &m;
      }
      if (!v || v->IsNull()) {
        out.push_back(d.zero());
        continue;
      }
      std::any a;
      if (auto r = d.decode_json(cdc, *v, a); !r) return std::unexpected(r.error());
      out.push_back(std::move(a));
    }
    return out;
  }
  if (n->kind != json::Node::Kind::kArray) {
    return Err(fmt::format(
        "unknown type for JSON params: json: cannot unmarshal {} into Go value of type "
        "[]json.RawMessage. Expected map or array",
        n->KindName()));
  }
  if (n->children.size() != fn.args.size()) {
    std::string got = "[";
    for (size_t i = 0; i < n->children.size(); ++i) {
      if (i) got += ' ';
      got += n->children[i].raw;
    }
    got += "]";
    return Err(fmt::format("expected {} parameters ({}), got {} ({})", fn.args.size(),
                           JoinNames(fn), n->children.size(), got));
  }
  for (size_t i = 0; i < fn.args.size(); ++i) {
    std::any a;
    if (auto r = fn.args[i].decode_json(cdc, n->children[i], a); !r) {
      return std::unexpected(r.error());
    }
    out.push_back(std::move(a));
  }
  return out;
}

std::string GetParam(platform::http::Request& r, std::string_view name) {
  std::string v = r.Query().Get(name);
  if (v.empty()) v = r.FormValue(name);
  return v;
}

Result<void> StringToArg(const ArgDecl& d, const platform::amino::Codec& cdc,
                         std::string_view text, std::any& out) {
  auto handled = NonJSONStringToArg(d, cdc, text, out);
  if (!handled) return std::unexpected(handled.error());
  if (*handled) return {};
  return DecodeJSONText(d, cdc, text, out);
}

Result<Args> HTTPParamsToArgs(const RPCFunc& fn, const platform::amino::Codec& cdc,
                              platform::http::Request& r) {
  Args out;
  out.reserve(fn.args.size());
  for (const ArgDecl& d : fn.args) {
    const std::string text = GetParam(r, d.name);
    if (text.empty()) {
      out.push_back(d.zero());
      continue;
    }
    std::any a;
    if (auto r = StringToArg(d, cdc, text, a); !r) return std::unexpected(r.error());
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace engine::rpc::jsonrpc::server

#include "engine/rpc/jsonrpc/types/types.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

#include "platform/amino/codec.h"
#include "platform/http/request.h"
#include "platform/json/node.h"
#include "platform/json/writer.h"

namespace engine::rpc::jsonrpc::types {

namespace json = platform::json;
using platform::Err;
using platform::Error;
using platform::Result;

std::string JSONRPCID::Text() const {
  if (IsInt()) return std::to_string(IntValue());
  return StringValue();
}

std::string_view JSONRPCID::KindName() const {
  return IsInt() ? "types.JSONRPCIntID" : "types.JSONRPCStringID";
}

namespace {

std::string IDText(const OptionalID& id) { return id ? id->Text() : "%!s(<nil>)"; }

void WriteID(json::Writer& w, const JSONRPCID& id) {
  if (id.IsInt()) {
    w.Int(id.IntValue());
  } else {
    w.String(id.StringValue());
  }
}

// Go's %v of a decoded interface{} value, for the unknown-id message.
std::string_view GoKindName(const json::Node& n) {
  switch (n.kind) {
    case json::Node::Kind::kBool:
      return "bool";
    case json::Node::Kind::kObject:
      return "map[string]interface {}";
    case json::Node::Kind::kArray:
      return "[]interface {}";
    default:
      return n.KindName();
  }
}

Result<OptionalID> DecodeID(const json::Node& n) {
  switch (n.kind) {
    case json::Node::Kind::kNull:
      return OptionalID{};
    case json::Node::Kind::kString:
      return OptionalID{JSONRPCID::String(n.text)};
    case json::Node::Kind::kNumber: {
      // Read as a double, as every JSON number is, and truncated toward zero.
      const std::string lit(n.text);
      errno = 0;
      const double d = std::strtod(lit.c_str(), nullptr);
      if (!std::isfinite(d)) {
        return Err(fmt::format("json: cannot unmarshal number {} into Go value of type float64",
                               lit));
      }
      const double t = std::trunc(d);
      // 2^63 is the first double outside int64; -2^63 is inside.
      if (t >= 9223372036854775808.0 || t < -9223372036854775808.0) {
        return Err(fmt::format("json-rpc ID ({}) is out of the range of a 64-bit integer", lit));
      }
      return OptionalID{JSONRPCID::Int(static_cast<int64_t>(t))};
    }
    default:
      return Err(fmt::format("json-rpc ID ({}) is of unknown type ({})", n.raw, GoKindName(n)));
  }
}

bool KeyEquals(std::string_view key, std::string_view want) {
  if (key.size() != want.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    char a = key[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != want[i]) return false;
  }
  return true;
}

// The member of `obj` that Go's decoder would put into the field `name` (exact match preferred,
// else a case-insensitive one; the last of several wins), or null.
const json::Node* Member(const json::Node& obj, std::string_view name) {
  const json::Node* exact = nullptr;
  const json::Node* folded = nullptr;
  for (const auto& m : obj.children) {
    if (m.key == name) {
      exact = &m;
    } else if (KeyEquals(m.key, name)) {
      folded = &m;
    }
  }
  return exact ? exact : folded;
}

Error FieldTypeError(const json::Node& n, std::string_view record, std::string_view field,
                     std::string_view type) {
  return Error(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}",
                           n.KindName(), record, field, type));
}

// A string field: null leaves it empty.
Result<void> StringField(const json::Node& obj, std::string_view record, std::string_view key,
                         std::string& out) {
  const json::Node* m = Member(obj, key);
  if (!m || m->IsNull()) return {};
  if (m->kind != json::Node::Kind::kString) {
    return std::unexpected(FieldTypeError(*m, record, key, "string"));
  }
  out = m->text;
  return {};
}

Result<const json::Node*> TopObject(std::string_view text, json::Node& holder,
                                    std::string_view record) {
  auto n = json::Parse(text);
  if (!n) return std::unexpected(n.error());
  holder = std::move(*n);
  if (holder.IsNull()) return nullptr;
  if (holder.kind != json::Node::Kind::kObject) {
    return Err(fmt::format("json: cannot unmarshal {} into Go value of type types.{}",
                           holder.KindName(), record));
  }
  return &holder;
}

Result<RPCError> DecodeError(const json::Node& n) {
  RPCError e;
  if (n.kind != json::Node::Kind::kObject) {
    return Err(fmt::format("json: cannot unmarshal {} into Go struct field RPCResponse.error of "
                           "type types.RPCError",
                           n.KindName()));
  }
  if (const json::Node* c = Member(n, "code"); c && !c->IsNull()) {
    if (c->kind != json::Node::Kind::kNumber) {
      return std::unexpected(FieldTypeError(*c, "RPCError", "code", "int"));
    }
    const std::string lit(c->text);
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(lit.c_str(), &end, 10);
    if (errno == ERANGE || end != lit.c_str() + lit.size()) {
      return Err(fmt::format("json: cannot unmarshal number {} into Go struct field "
                             "RPCError.code of type int",
                             lit));
    }
    e.Code = static_cast<int>(v);
    if (e.Code != v) {
      return Err(fmt::format("json: cannot unmarshal number {} into Go struct field "
                             "RPCError.code of type int",
                             lit));
    }
  }
  if (auto r = StringField(n, "RPCError", "message", e.Message); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = StringField(n, "RPCError", "data", e.Data); !r) return std::unexpected(r.error());
  return e;
}

}  // namespace

std::string RPCRequest::String() const {
  std::string hex;
  hex.reserve(Params.size() * 2);
  for (unsigned char c : Params) fmt::format_to(std::back_inserter(hex), "{:02X}", c);
  return fmt::format("RPCRequest{{{} {}/{}}}", IDText(ID), Method, hex);
}

std::string RPCError::Error() const {
  if (Data.empty()) return fmt::format("RPC error {} - {}", Code, Message);
  return fmt::format("RPC error {} - {}: {}", Code, Message, Data);
}

std::string RPCResponse::String() const {
  if (Error) return fmt::format("RPCResponse{{{} {}}}", IDText(ID), Error->Error());
  std::string bytes = "[";
  for (size_t i = 0; i < Result.size(); ++i) {
    if (i) bytes += ' ';
    bytes += std::to_string(static_cast<unsigned char>(Result[i]));
  }
  bytes += ']';
  return fmt::format("RPCResponse{{{} {}}}", IDText(ID), bytes);
}

namespace {

RPCResponse ErrorResponse(OptionalID id, int code, std::string message, std::string data) {
  RPCResponse r;
  r.ID = std::move(id);
  r.Error = RPCError{code, std::move(message), std::move(data)};
  return r;
}

}  // namespace

RPCResponse RPCParseError(const Error& cause) {
  return ErrorResponse(std::nullopt, kCodeParseError, "Parse error. Invalid JSON", cause.Text());
}
RPCResponse RPCInvalidRequestError(OptionalID id, const Error& cause) {
  return ErrorResponse(std::move(id), kCodeInvalidRequest, "Invalid Request", cause.Text());
}
RPCResponse RPCMethodNotFoundError(OptionalID id) {
  return ErrorResponse(std::move(id), kCodeMethodNotFound, "Method not found", "");
}
RPCResponse RPCInvalidParamsError(OptionalID id, const Error& cause) {
  return ErrorResponse(std::move(id), kCodeInvalidParams, "Invalid params", cause.Text());
}
RPCResponse RPCInternalError(OptionalID id, const Error& cause) {
  return ErrorResponse(std::move(id), kCodeInternalError, "Internal error", cause.Text());
}
RPCResponse RPCServerError(OptionalID id, const Error& cause) {
  return ErrorResponse(std::move(id), kCodeServerError, "Server error", cause.Text());
}

RPCResponse NewRPCSuccessResponse(OptionalID id, std::string result) {
  RPCResponse r;
  r.ID = std::move(id);
  if (result != "null") r.Result = std::move(result);
  return r;
}

Result<RPCRequest> UnmarshalRPCRequest(std::string_view text) {
  json::Node holder;
  auto obj = TopObject(text, holder, "RPCRequest");
  if (!obj) return std::unexpected(obj.error());
  RPCRequest req;
  if (*obj == nullptr) return req;
  const json::Node& n = **obj;
  if (auto r = StringField(n, "RPCRequest", "jsonrpc", req.JSONRPC); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = StringField(n, "RPCRequest", "method", req.Method); !r) {
    return std::unexpected(r.error());
  }
  if (const json::Node* p = Member(n, "params")) req.Params.assign(p->raw);
  if (const json::Node* id = Member(n, "id")) {
    auto d = DecodeID(*id);
    if (!d) return std::unexpected(d.error());
    req.ID = std::move(*d);
  }
  return req;
}

Result<RPCResponse> UnmarshalRPCResponse(std::string_view text) {
  json::Node holder;
  auto obj = TopObject(text, holder, "RPCResponse");
  if (!obj) return std::unexpected(obj.error());
  RPCResponse resp;
  resp.JSONRPC.clear();
  if (*obj == nullptr) return resp;
  const json::Node& n = **obj;
  if (auto r = StringField(n, "RPCResponse", "jsonrpc", resp.JSONRPC); !r) {
    return std::unexpected(r.error());
  }
  if (const json::Node* r = Member(n, "result")) resp.Result.assign(r->raw);
  if (const json::Node* e = Member(n, "error"); e && !e->IsNull()) {
    auto d = DecodeError(*e);
    if (!d) return std::unexpected(d.error());
    resp.Error = std::move(*d);
  }
  if (const json::Node* id = Member(n, "id")) {
    auto d = DecodeID(*id);
    if (!d) return std::unexpected(d.error());
    resp.ID = std::move(*d);
  }
  return resp;
}

std::string MarshalRPCRequest(const RPCRequest& r) {
  json::Writer w;
  w.BeginObject();
  w.Key("jsonrpc");
  w.String(r.JSONRPC);
  if (r.ID) {
    w.Key("id");
    WriteID(w, *r.ID);
  }
  w.Key("method");
  w.String(r.Method);
  w.Key("params");
  if (r.Params.empty()) {
    w.Null();
  } else {
    w.Raw(r.Params);
  }
  w.EndObject();
  auto out = w.Finish();
  // Only invalid raw params can fail; such a request goes out with null params.
  if (!out) {
    RPCRequest copy = r;
    copy.Params.clear();
    return MarshalRPCRequest(copy);
  }
  return std::move(*out);
}

std::string MarshalRPCResponse(const RPCResponse& r, bool indent) {
  json::Writer w;
  w.BeginObject();
  w.Key("jsonrpc");
  w.String(r.JSONRPC);
  if (r.ID) {
    w.Key("id");
    WriteID(w, *r.ID);
  }
  if (!r.Result.empty()) {
    w.Key("result");
    w.Raw(r.Result);
  }
  if (r.Error) {
    w.Key("error");
    w.BeginObject();
    w.Key("code");
    w.Int(r.Error->Code);
    w.Key("message");
    w.String(r.Error->Message);
    if (!r.Error->Data.empty()) {
      w.Key("data");
      w.String(r.Error->Data);
    }
    w.EndObject();
  }
  w.EndObject();
  auto out = w.Finish();
  if (!out) {
    // A result that is not valid JSON cannot be sent; the caller gets an internal error instead.
    return MarshalRPCResponse(
        RPCInternalError(r.ID, Error::Wrap(out.error(), "Error marshalling response")), indent);
  }
  if (!indent) return std::move(*out);
  return json::Indent(*out, "", "  ");
}

namespace {

Result<std::string> EncodeValues(const platform::amino::Codec& cdc, const ParamMap* named,
                                 const ParamList* list) {
  json::Writer w;
  if (named) {
    w.BeginObject();
    for (const auto& [name, enc] : *named) {
      auto v = enc(cdc);
      if (!v) return std::unexpected(v.error());
      w.Key(name);
      w.Raw(*v);
    }
    w.EndObject();
  } else {
    w.BeginArray();
    for (const auto& enc : *list) {
      auto v = enc(cdc);
      if (!v) return std::unexpected(v.error());
      w.Raw(*v);
    }
    w.EndArray();
  }
  return w.Finish();
}

}  // namespace

Result<RPCRequest> MapToRequest(const platform::amino::Codec& cdc, OptionalID id,
                                std::string method, const ParamMap& params) {
  auto p = EncodeValues(cdc, &params, nullptr);
  if (!p) return std::unexpected(p.error());
  return RPCRequest{"2.0", std::move(id), std::move(method), std::move(*p)};
}

Result<RPCRequest> ArrayToRequest(const platform::amino::Codec& cdc, OptionalID id,
                                  std::string method, const ParamList& params) {
  auto p = EncodeValues(cdc, nullptr, &params);
  if (!p) return std::unexpected(p.error());
  return RPCRequest{"2.0", std::move(id), std::move(method), std::move(*p)};
}

std::string Context::RemoteAddr() const {
  if (HTTPReq) return HTTPReq->remote_addr;
  if (WSConn) return WSConn->GetRemoteAddr();
  return "";
}

platform::concurrency::Context Context::CallContext() const {
  if (HTTPReq) return HTTPReq->Context();
  if (WSConn) return WSConn->Context();
  return platform::concurrency::Context();
}

}  // namespace engine::rpc::jsonrpc::types

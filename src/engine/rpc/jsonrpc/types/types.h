// The records of the engine's JSON-RPC 2.0 protocol, shared by the server (HTTP, URI and
// websocket entrances), the clients and the route handlers, and the call context that every
// route handler receives first.
//
// Requests and replies are plain JSON objects whose keys come out in the declared field order;
// the route arguments inside a request and the result inside a reply are Amino JSON text of the
// codec the server or client was given, kept here as raw JSON text. All records are plain values;
// any thread may use its own copy.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/concurrency/context.h"
#include "platform/error.h"

namespace platform::amino {
class Codec;
}
namespace platform::http {
class Request;
}

namespace engine::rpc::jsonrpc::types {

// A request id: a text id or an integer id. An absent id (std::nullopt where an optional id is
// held) is a notification; the empty text and the integer 0 are real ids.
class JSONRPCID {
 public:
  static JSONRPCID String(std::string s) { return JSONRPCID(std::move(s)); }
  static JSONRPCID Int(int64_t v) { return JSONRPCID(v); }

  bool IsInt() const { return std::holds_alternative<int64_t>(v_); }
  bool IsString() const { return !IsInt(); }
  int64_t IntValue() const { return std::get<int64_t>(v_); }
  const std::string& StringValue() const { return std::get<std::string>(v_); }
  // The text itself for a text id, the decimal digits for an integer id.
  std::string Text() const;
  // The kind's name as error texts print it: "types.JSONRPCStringID" or "types.JSONRPCIntID".
  std::string_view KindName() const;

  bool operator==(const JSONRPCID&) const = default;

 private:
  explicit JSONRPCID(std::string s) : v_(std::move(s)) {}
  explicit JSONRPCID(int64_t v) : v_(v) {}
  std::variant<std::string, int64_t> v_;
};

using OptionalID = std::optional<JSONRPCID>;

struct RPCRequest {
  std::string JSONRPC;    // "jsonrpc"; "2.0" in every request built here, ignored on receipt
  OptionalID ID;          // "id", left out when absent
  std::string Method;     // "method"
  std::string Params;     // "params": raw JSON (object by name or array by position); empty: null

  // "RPCRequest{<id> <method>/<params as upper-case hex>}".
  std::string String() const;
};

struct RPCError {
  int Code = 0;           // "code"
  std::string Message;    // "message"
  std::string Data;       // "data", left out when empty

  // "RPC error <code> - <message>: <data>", or without ": <data>" when the data is empty.
  std::string Error() const;
  bool operator==(const RPCError&) const = default;
};

struct RPCResponse {
  std::string JSONRPC = "2.0";   // "jsonrpc"
  OptionalID ID;                 // "id", left out when absent
  std::string Result;            // "result": raw JSON, left out when empty
  std::optional<RPCError> Error; // "error", left out when absent

  // "RPCResponse{<id> <error text or result bytes as [b b b]>}".
  std::string String() const;
};

// The error codes of the protocol.
inline constexpr int kCodeParseError = -32700;
inline constexpr int kCodeInvalidRequest = -32600;
inline constexpr int kCodeMethodNotFound = -32601;
inline constexpr int kCodeInvalidParams = -32602;
inline constexpr int kCodeInternalError = -32603;
inline constexpr int kCodeServerError = -32000;

// Error replies: jsonrpc "2.0", no result, the error's data being the cause's full text.
RPCResponse RPCParseError(const platform::Error& cause);  // no id
RPCResponse RPCInvalidRequestError(OptionalID id, const platform::Error& cause);
RPCResponse RPCMethodNotFoundError(OptionalID id);  // no data
RPCResponse RPCInvalidParamsError(OptionalID id, const platform::Error& cause);
RPCResponse RPCInternalError(OptionalID id, const platform::Error& cause);
RPCResponse RPCServerError(OptionalID id, const platform::Error& cause);

// A success reply carrying `result` (Amino JSON text). An empty text or the literal null gives a
// reply with neither result nor error.
RPCResponse NewRPCSuccessResponse(OptionalID id, std::string result);

// Decoding. A malformed object fails with the JSON decoder's text; an id that is neither a
// string nor a number fails with "json-rpc ID (<value>) is of unknown type (<kind>)". A number
// id is truncated toward zero. The literal null decodes as an empty record (no id).
platform::Result<RPCRequest> UnmarshalRPCRequest(std::string_view json);
platform::Result<RPCResponse> UnmarshalRPCResponse(std::string_view json);

// Encoding as compact JSON, keys in field order; `indent` gives the servers' two-space form.
std::string MarshalRPCRequest(const RPCRequest& r);
std::string MarshalRPCResponse(const RPCResponse& r, bool indent = false);

// One argument of a request built here: encodes itself with the codec's Amino JSON. Make one
// with `Param(value)` of param.h.
using ParamEncoder = std::function<platform::Result<std::string>(const platform::amino::Codec&)>;
// Arguments by name (written as one object, keys in ascending byte order) or by position.
using ParamMap = std::map<std::string, ParamEncoder, std::less<>>;
using ParamList = std::vector<ParamEncoder>;

// {"2.0", id, method, params}: each value encoded with the codec, written as one JSON object
// (MapToRequest) or array (ArrayToRequest, "[]" when empty). The first encoding failure is
// returned and no request is made.
platform::Result<RPCRequest> MapToRequest(const platform::amino::Codec& cdc, OptionalID id,
                                          std::string method, const ParamMap& params);
platform::Result<RPCRequest> ArrayToRequest(const platform::amino::Codec& cdc, OptionalID id,
                                            std::string method, const ParamList& params);

// The view of a websocket connection that route handlers use (subscriptions push their events
// through it). Implemented by the websocket server; any thread may call it.
class WSRPCConnection {
 public:
  virtual ~WSRPCConnection() = default;
  // The codec for encoding results that a handler sends itself.
  virtual const platform::amino::Codec& Codec() const = 0;
  // Cancelled when the connection stops.
  virtual platform::concurrency::Context Context() = 0;
  // "host:port" of the peer.
  virtual std::string GetRemoteAddr() const = 0;
  // Queues the reply without waiting; false when the queue is full or the connection stopped.
  virtual bool TryWriteRPCResponse(RPCResponse resp) = 0;
  // Queues the reply, waiting while the queue is full; dropped when the connection stops first.
  virtual void WriteRPCResponse(RPCResponse resp) = 0;
};

// The call context given first to every route handler. A copy may outlive the call (a
// subscription keeps one): it keeps the request record and the websocket connection alive. The
// HTTP request is only valid during the call; a copy kept for later must not use `HTTPReq`.
struct Context {
  // The JSON-RPC request of the call; null for the URI form and for in-process callers.
  std::shared_ptr<const RPCRequest> JSONReq;
  // The websocket connection the call came over, or null.
  std::shared_ptr<WSRPCConnection> WSConn;
  // The HTTP request the call came over (JSON-RPC or URI form), or null.
  platform::http::Request* HTTPReq = nullptr;

  // The HTTP request's remote address, else the websocket connection's, else "".
  std::string RemoteAddr() const;
  // The HTTP request's context (ended when the client goes away), else the websocket
  // connection's, else a background context that is never cancelled.
  platform::concurrency::Context CallContext() const;
};

}  // namespace engine::rpc::jsonrpc::types

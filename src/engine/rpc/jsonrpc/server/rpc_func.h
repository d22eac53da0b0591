// Route functions and the route table that the JSON-RPC server serves.
//
// A route is declared once, with its handler and the comma-separated names of its arguments:
//
//   platform::Result<ResultBlock> Block(Context& ctx, std::optional<int64_t> height);
//   routes["block"] = NewRPCFunc(&Block, "height");
//   routes["subscribe"] = NewWSRPCFunc(&Subscribe, "query");   // websocket only
//
// The parameter types after the context declare each argument's type; a std::optional<T>
// parameter is an optional argument (absent, null or an empty URI value give std::nullopt). From
// that one declaration the HTTP JSON-RPC, URI and websocket entrances all read their arguments:
// JSON-RPC params by name (an object) or by position (an array) in the codec's Amino JSON form,
// URI query values in their plain forms (decimal integers, 0x-prefixed hex for text and byte
// strings, quoted texts) or else as Amino JSON. A missing argument has its type's zero value.
//
// A handler returns its result record, or an error whose text the client receives as the data
// of an internal-error reply. A result of type std::shared_ptr<T> that is null gives a reply with
// neither result nor error. A handler that throws is a handler failure: over HTTP the whole
// request gets status 500, over a websocket an internal error with the request's id.
//
// Tables are built once before the server starts and only read afterwards, by any thread.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/rpc/jsonrpc/types/types.h"
#include "platform/amino/amino.h"
#include "platform/bytes.h"
#include "platform/error.h"
#include "platform/json/node.h"

namespace engine::rpc::jsonrpc::server {

using types::Context;

// How the URI form reads an argument's plain text (beside Amino JSON, which every class takes).
enum class ArgClass {
  kInteger,  // decimal digits with an optional leading minus
  kText,     // a quoted JSON string, or 0x and hex digits (the decoded bytes as text)
  kBytes,    // 0x and hex digits, or a quoted text whose bytes are taken as they are
  kOther,    // Amino JSON only; a 0x text is refused naming `kind`
};

// One declared argument: its name and what the entrances need to make a parameter value.
struct ArgDecl {
  std::string name;
  ArgClass cls = ArgClass::kOther;
  // The kind's name in error texts: "int64", "int", "uint32", "bool", "string", "slice",
  // "interface", "struct", ...
  std::string kind;
  bool optional = false;        // the parameter is a std::optional<T>
  bool quoted_integer = false;  // a 64-bit integer: its Amino JSON form is a quoted decimal
  // The zero value of the parameter (nullopt for an optional one).
  std::function<std::any()> zero;
  // Decodes one Amino JSON value with the codec into `out` (a parameter value); null gives the
  // zero value of the underlying type (nullopt for an optional one).
  std::function<platform::Result<void>(const platform::amino::Codec&, const platform::json::Node&,
                                       std::any& out)>
      decode_json;
  // For kText and kBytes only: the parameter value holding these bytes unchanged.
  std::function<std::any(std::string)> from_bytes;
};

// The decoded arguments of one call, one per declared argument, in order.
using Args = std::vector<std::any>;

// A successful call's result, encoded later with the server's codec. An empty `encode` stands for
// a null result.
struct RouteResult {
  std::function<platform::Result<std::string>(const platform::amino::Codec&)> encode;
};

struct RPCFunc {
  std::vector<ArgDecl> args;
  bool ws = false;  // served only over a websocket
  // Runs the handler. `args` holds exactly one value per declared argument, each of the type its
  // ArgDecl makes. An error value is the handler's own error; exceptions pass through.
  std::function<platform::Result<RouteResult>(Context&, Args&)> call;
  // Set for a route whose answer waits on something outside the caller (a commit broadcast
  // waits for its block): starts the call as `call` would and returns without waiting; `done`
  // is called exactly once, from any thread and possibly before `start` returns, with what
  // `call` would have returned. Exceptions before `done` was called pass through as from
  // `call`. The websocket entrance uses it, so a waiting call holds no thread; the others use
  // `call`. The wait must end, and `done` be called, soon after the call's context ends: the
  // connection that started it waits for `done` before it closes, which is what owns the work.
  std::function<void(Context&, Args&, std::function<void(platform::Result<RouteResult>)> done)> start;

  std::vector<std::string> ArgNames() const;
};

// The route table: route name to function.
using FuncMap = std::map<std::string, RPCFunc, std::less<>>;

// "a,b,c" split on each comma without trimming; "" gives no names.
std::vector<std::string> SplitArgNames(std::string_view names);

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using Inner = T;
};

template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

template <class T>
constexpr bool kIsByteString = std::is_same_v<T, platform::Bytes> ||
                               std::is_base_of_v<platform::Bytes, T>;

template <class T>
std::string KindName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_same_v<T, int> || std::is_same_v<T, unsigned>) {
      return std::is_signed_v<T> ? "int" : "uint";
    } else {
      return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (kIsByteString<T>) {
    return "slice";
  } else if constexpr (platform::amino::detail::kIsInterfacePtr<T>) {
    return "interface";
  } else if constexpr (requires(T t) { t.begin(); t.end(); t.size(); }) {
    return "slice";
  } else {
    return "struct";
  }
}

// The declaration of a plain (non-optional) parameter type T.
template <class T>
void DeclarePlain(ArgDecl& d) {
  d.kind = KindName<T>();
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    d.cls = ArgClass::kInteger;
    d.quoted_integer = sizeof(T) == 8;
  } else if constexpr (std::is_same_v<T, std::string>) {
    d.cls = ArgClass::kText;
  } else if constexpr (kIsByteString<T>) {
    d.cls = ArgClass::kBytes;
  } else {
    d.cls = ArgClass::kOther;
  }
}

[[noreturn]] void BadArgNames(size_t names, size_t params);
platform::Error UnquotedInteger(const platform::json::Node& n);

template <class T>
platform::Result<void> DecodeValue(const platform::amino::Codec& c, const platform::json::Node& n,
                                   T& v) {
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool> && sizeof(T) == 8) {
    // Amino carries 64-bit integers as quoted decimals; a bare number is refused.
    if (n.kind == platform::json::Node::Kind::kNumber) return std::unexpected(UnquotedInteger(n));
  }
  return platform::amino::detail::DecodeJsonTop(c, n, v);
}

template <class T>
T FromBytes(std::string s) {
  if constexpr (std::is_same_v<T, std::string>) {
    return s;
  } else {
    return T(platform::Bytes(s.begin(), s.end()));
  }
}

// The declaration of a parameter of (decayed) type P.
template <class P>
ArgDecl Declare(std::string name) {
  ArgDecl d;
  d.name = std::move(name);
  d.zero = [] { return std::any(P{}); };
  if constexpr (IsOptional<P>::value) {
    using T = typename IsOptional<P>::Inner;
    DeclarePlain<T>(d);
    d.optional = true;
    d.decode_json = [](const platform::amino::Codec& c,
                       const platform::json::Node& n, std::any& out) -> platform::Result<void> {
      if (n.IsNull()) {
        out = P{};
        return {};
      }
      T v{};
      if (auto r = DecodeValue<T>(c, n, v); !r) return r;
      out = P(std::move(v));
      return {};
    };
    if constexpr (std::is_same_v<T, std::string> || kIsByteString<T>) {
      d.from_bytes = [](std::string s) { return std::any(P(FromBytes<T>(std::move(s)))); };
    }
  } else {
    DeclarePlain<P>(d);
    d.decode_json = [](const platform::amino::Codec& c,
                       const platform::json::Node& n, std::any& out) -> platform::Result<void> {
      P v{};
      if (auto r = DecodeValue<P>(c, n, v); !r) return r;
      out = std::move(v);
      return {};
    };
    if constexpr (std::is_same_v<P, std::string> || kIsByteString<P>) {
      d.from_bytes = [](std::string s) { return std::any(FromBytes<P>(std::move(s))); };
    }
  }
  return d;
}

template <class R>
RouteResult MakeRouteResult(R&& r) {
  using V = std::decay_t<R>;
  if constexpr (IsSharedPtr<V>::value) {
    if (!r) return RouteResult{};
    return RouteResult{[p = std::forward<R>(r)](const platform::amino::Codec& c) {
      return c.MarshalJSON(*p);
    }};
  } else {
    return RouteResult{[v = std::make_shared<V>(std::forward<R>(r))](
                           const platform::amino::Codec& c) { return c.MarshalJSON(*v); }};
  }
}

template <class R, class... A, size_t... I>
platform::Result<RouteResult> Invoke(
    const std::function<platform::Result<R>(Context&, A...)>& f, Context& ctx, Args& args,
    std::index_sequence<I...>) {
  auto r = f(ctx, std::move(std::any_cast<std::decay_t<A>&>(args[I]))...);
  if (!r) return std::unexpected(r.error());
  return MakeRouteResult(std::move(*r));
}

template <class R, class... A>
RPCFunc MakeRPCFunc(std::function<platform::Result<R>(Context&, A...)> f,
                    std::string_view argNames, bool ws) {
  auto names = SplitArgNames(argNames);
  if (names.size() != sizeof...(A)) BadArgNames(names.size(), sizeof...(A));
  RPCFunc fn;
  fn.ws = ws;
  size_t i = 0;
  (fn.args.push_back(Declare<std::decay_t<A>>(names[i++])), ...);
  fn.call = [f = std::move(f)](Context& ctx, Args& args) -> platform::Result<RouteResult> {
    return Invoke(f, ctx, args, std::index_sequence_for<A...>{});
  };
  return fn;
}

}  // namespace detail

// A route served over HTTP, URI and websocket alike. `argNames` must name each parameter after
// the context, in order; a mismatch is a programming error (Panic).
template <class R, class... A>
RPCFunc NewRPCFunc(std::function<platform::Result<R>(Context&, A...)> f,
                   std::string_view argNames) {
  return detail::MakeRPCFunc(std::move(f), argNames, false);
}
template <class R, class... A>
RPCFunc NewRPCFunc(platform::Result<R> (*f)(Context&, A...), std::string_view argNames) {
  return detail::MakeRPCFunc(std::function<platform::Result<R>(Context&, A...)>(f), argNames,
                             false);
}

// A route served only over a websocket; the HTTP entrances answer "Method not found".
template <class R, class... A>
RPCFunc NewWSRPCFunc(std::function<platform::Result<R>(Context&, A...)> f,
                     std::string_view argNames) {
  return detail::MakeRPCFunc(std::move(f), argNames, true);
}
template <class R, class... A>
RPCFunc NewWSRPCFunc(platform::Result<R> (*f)(Context&, A...), std::string_view argNames) {
  return detail::MakeRPCFunc(std::function<platform::Result<R>(Context&, A...)>(f), argNames,
                             true);
}

}  // namespace engine::rpc::jsonrpc::server

#include "engine/rpc/jsonrpc/server/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <chrono>
#include <exception>
#include <mutex>
#include <typeinfo>

#include "engine/rpc/jsonrpc/server/args.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/http/serve_mux.h"
#include "platform/http/server.h"

namespace engine::rpc::jsonrpc::server {

namespace http = platform::http;
using platform::Err;
using platform::Error;
using platform::Result;
using types::JSONRPCID;
using types::RPCResponse;

Config DefaultConfig() { return Config{}; }

// ---- reply writers ----

namespace {

void WriteJSON(http::ResponseWriter& w, int status, const std::string& body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  if (auto r = w.Write(body); !r) throw platform::ErrorPanic(r.error());
}

}  // namespace

void WriteRPCResponseHTTP(http::ResponseWriter& w, const RPCResponse& res) {
  WriteJSON(w, 200, types::MarshalRPCResponse(res, true));
}

void WriteRPCResponseHTTPError(http::ResponseWriter& w, int httpCode, const RPCResponse& res) {
  WriteJSON(w, httpCode, types::MarshalRPCResponse(res, true));
}

void WriteRPCResponseArrayHTTP(http::ResponseWriter& w, const std::vector<RPCResponse>& res) {
  if (res.empty()) return;
  if (res.size() == 1) return WriteRPCResponseHTTP(w, res[0]);
  std::string compact = "[";
  for (size_t i = 0; i < res.size(); ++i) {
    if (i) compact += ',';
    compact += types::MarshalRPCResponse(res[i], false);
  }
  compact += ']';
  WriteJSON(w, 200, platform::json::Indent(compact, "", "  "));
}

// ---- calling a route ----

namespace {

const RPCResponse& NotFoundTemplate() {
  static const auto* r = new RPCResponse(types::RPCMethodNotFoundError(std::nullopt));
  return *r;
}

// The reply of one call whose arguments are bound: the route's error, the encoded result or the
// encoding failure.
RPCResponse CallRoute(const RPCFunc& fn, Context& ctx, Args& args,
                      const platform::amino::Codec& cdc, const types::OptionalID& id,
                      std::string* returns) {
  auto r = fn.call(ctx, args);
  if (!r) return types::RPCInternalError(id, Error(r.error().Text()));
  if (!r->encode) return types::NewRPCSuccessResponse(id, "");
  auto enc = r->encode(cdc);
  if (!enc) {
    return types::RPCInternalError(id, Error::Wrap(enc.error(), "Error marshalling response"));
  }
  if (returns) *returns = *enc;
  return types::NewRPCSuccessResponse(id, std::move(*enc));
}

// A route that takes arguments called without params: there is nothing to bind them from, so
// the call fails as a handler failure.
[[noreturn]] void NoParams(std::string_view method, const RPCFunc& fn) {
  throw platform::Panic(fmt::format("method {} takes {} arguments but the request has no params",
                                    method, fn.args.size()));
}

// The reply to one JSON-RPC request: not found for an unknown or websocket-only method, invalid
// params when they do not bind, else the route's. `called` tells whether the route ran.
RPCResponse CallRequest(const FuncMap& funcMap, const platform::amino::Codec& cdc,
                        const std::shared_ptr<types::RPCRequest>& request, http::Request* httpReq,
                        std::string* returns, bool* called) {
  *called = false;
  auto it = funcMap.find(request->Method);
  if (it == funcMap.end() || it->second.ws) {
    RPCResponse nf = NotFoundTemplate();
    nf.ID = request->ID;
    return nf;
  }
  const RPCFunc& fn = it->second;
  Context ctx;
  ctx.JSONReq = request;
  ctx.HTTPReq = httpReq;
  Args args;
  if (!request->Params.empty()) {
    auto a = JSONParamsToArgs(fn, cdc, request->Params);
    if (!a) {
      return types::RPCInvalidParamsError(request->ID,
                                          Error::Wrap(a.error(), "error converting json params to arguments"));
    }
    args = std::move(*a);
  } else if (!fn.args.empty()) {
    NoParams(request->Method, fn);
  }
  *called = true;
  return CallRoute(fn, ctx, args, cdc, request->ID, returns);
}

std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

void WriteListOfEndpoints(http::ResponseWriter& w, const http::Request& r,
                          const FuncMap& funcMap) {
  std::vector<std::string> noArgs;
  std::vector<std::string> withArgs;
  for (const auto& [name, fn] : funcMap) {
    (fn.args.empty() ? noArgs : withArgs).push_back(name);
  }
  std::sort(noArgs.begin(), noArgs.end());
  std::sort(withArgs.begin(), withArgs.end());
  // The Host header comes from the client; escaped so it cannot write markup into the page.
  const std::string host = HTMLEscape(r.host);
  std::string buf = "<html><body>";
  buf += "<br>Available endpoints:<br>";
  for (const auto& name : noArgs) {
    const std::string link = fmt::format("//{}/{}", host, name);
    buf += fmt::format("<a href=\"{}\">{}</a></br>", link, link);
  }
  buf += "<br>Endpoints that require arguments:<br>";
  for (const auto& name : withArgs) {
    std::string link = fmt::format("//{}/{}?", host, name);
    const RPCFunc& fn = funcMap.find(name)->second;
    // The argument names come from the route table, not from the client; the pairs are joined
    // with a bare "&", which HTML reads as itself where no character reference follows.
    for (size_t i = 0; i < fn.args.size(); ++i) {
      if (i) link += "&";
      link += fn.args[i].name + "=_";
    }
    buf += fmt::format("<a href=\"{}\">{}</a></br>", link, link);
  }
  buf += "</body></html>";
  w.Header().Set("Content-Type", "text/html");
  w.WriteHeader(200);
  if (auto res = w.Write(buf); !res) throw platform::ErrorPanic(res.error());
}

}  // namespace

RPCResponse CallLocal(const FuncMap& funcMap, const platform::amino::Codec& cdc, types::RPCRequest request) {
  bool called = false;
  return CallRequest(funcMap, cdc, std::make_shared<types::RPCRequest>(std::move(request)), nullptr, nullptr,
                     &called);
}

http::Handler MakeJSONRPCHandler(const FuncMap& funcMap, const platform::amino::Codec& cdc,
                                 libs::log::LoggerPtr logger) {
  return [&funcMap, &cdc, logger](http::Request& r, http::ResponseWriter& w) {
    auto body = r.Body().ReadAll();
    if (!body) {
      WriteRPCResponseHTTP(w, types::RPCInvalidRequestError(
                                  std::nullopt, Error::Wrap(body.error(), "error reading request body")));
      return;
    }
    if (body->empty()) {
      WriteListOfEndpoints(w, r, funcMap);
      return;
    }
    // A batch is an array of requests; anything else is one request.
    std::vector<types::RPCRequest> requests;
    {
      auto tree = platform::json::Parse(*body);
      bool batch = tree && tree->kind == platform::json::Node::Kind::kArray;
      if (batch) {
        requests.reserve(tree->children.size());
        for (const auto& el : tree->children) {
          auto req = types::UnmarshalRPCRequest(el.raw);
          if (!req) {
            batch = false;
            requests.clear();
            break;
          }
          requests.push_back(std::move(*req));
        }
      }
      if (!batch) {
        auto req = types::UnmarshalRPCRequest(*body);
        if (!req) {
          WriteRPCResponseHTTP(
              w, types::RPCParseError(Error::Wrap(req.error(), "error unmarshalling request")));
          return;
        }
        // The literal null is an empty batch.
        if (!(tree && tree->IsNull())) requests.push_back(std::move(*req));
      }
    }
    std::vector<RPCResponse> responses;
    responses.reserve(requests.size());
    for (auto& request : requests) {
      if (!request.ID) {
        logger->Debug(
            "HTTPJSONRPC received a notification, skipping... (please send a non-empty ID if you "
            "want to call a method)",
            {"req", request.String()});
        continue;
      }
      auto shared = std::make_shared<types::RPCRequest>(std::move(request));
      std::string returns;
      bool called = false;
      responses.push_back(CallRequest(funcMap, cdc, shared, &r, &returns, &called));
      if (!called) continue;
      logger->Info("HTTPJSONRPC", {"method", shared->Method, "args",
                                   libs::log::Record{shared->Params}, "returns",
                                   libs::log::Record{std::move(returns)}});
    }
    WriteRPCResponseArrayHTTP(w, responses);
  };
}

namespace {

// The URI form of one route.
http::Handler MakeHTTPHandler(const std::string& name, const RPCFunc& fn,
                              const platform::amino::Codec& cdc, libs::log::LoggerPtr logger) {
  const auto uriID = types::OptionalID(JSONRPCID::Int(-1));
  if (fn.ws) {
    return [uriID](http::Request&, http::ResponseWriter& w) {
      WriteRPCResponseHTTP(w, types::RPCMethodNotFoundError(uriID));
    };
  }
  return [&fn, &cdc, logger, uriID, name](http::Request& r, http::ResponseWriter& w) {
    logger->Debug("HTTP HANDLER", {"req", r.target});
    Context ctx;
    ctx.HTTPReq = &r;
    auto args = HTTPParamsToArgs(fn, cdc, r);
    if (!args) {
      WriteRPCResponseHTTP(w, types::RPCInvalidParamsError(
                                  uriID, Error::Wrap(args.error(),
                                                     "error converting http params to arguments")));
      return;
    }
    std::string returns;
    RPCResponse res = CallRoute(fn, ctx, *args, cdc, uriID, &returns);
    logger->Info("HTTPRestRPC", {"method", r.path, "args", libs::log::Record{r.raw_query},
                                 "returns", libs::log::Record{std::move(returns)}});
    WriteRPCResponseHTTP(w, res);
  };
}

}  // namespace

void RegisterRPCFuncs(http::ServeMux& mux, const FuncMap& funcMap,
                      const platform::amino::Codec& cdc, libs::log::LoggerPtr logger) {
  for (const auto& [name, fn] : funcMap) {
    mux.HandleFunc("/" + name, MakeHTTPHandler(name, fn, cdc, logger));
  }
  auto jsonrpc = MakeJSONRPCHandler(funcMap, cdc, logger);
  mux.HandleFunc("/", [jsonrpc](http::Request& r, http::ResponseWriter& w) {
    if (r.path != "/") {
      http::WriteError(w, "404 page not found", 404);
      return;
    }
    jsonrpc(r, w);
  });
}

// ---- the logging wrapper and the body limit ----

namespace {

std::string ExceptionText(std::exception_ptr e, std::string* type) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    *type = typeid(ex).name();
    return ex.what();
  } catch (...) {
    *type = "unknown";
    return "unknown failure";
  }
}

// Yields at most `limit` bytes of the guarded body and fails once more are there. A body whose
// declared length is already over the limit fails at the first read without touching the
// connection: a client waiting for "100 Continue" then gets the refusal instead, and never
// starts sending a body that would only be cut off.
class MaxBytesReader final : public http::BodyReader {
 public:
  MaxBytesReader(std::unique_ptr<http::BodyReader> inner, int64_t limit, int64_t declared)
      : inner_(std::move(inner)), left_(limit), failed_(declared > limit) {}

  Result<size_t> Read(char* buf, size_t n) override {
    if (failed_) return Err("http: request body too large");
    if (n == 0) return size_t{0};
    // Ask for one byte more than allowed, so a body that goes over is noticed.
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), left_ + 1));
    auto got = inner_->Read(buf, want);
    if (!got) return got;
    if (static_cast<int64_t>(*got) > left_) {
      failed_ = true;
      return Err("http: request body too large");
    }
    left_ -= static_cast<int64_t>(*got);
    return got;
  }

 private:
  std::unique_ptr<http::BodyReader> inner_;
  int64_t left_;
  bool failed_ = false;
};

}  // namespace

http::Handler RecoverAndLogHandler(http::Handler h, libs::log::LoggerPtr logger) {
  return [h = std::move(h), logger](http::Request& r, http::ResponseWriter& w) {
    const auto start = std::chrono::steady_clock::now();
    const auto unix = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    w.Header().Set("X-Server-Time", std::to_string(unix));
    try {
      h(r, w);
    } catch (...) {
      std::string type;
      const std::string text = ExceptionText(std::current_exception(), &type);
      logger->Error("Panic in RPC HTTP handler", {"err", text, "stack", type});
      // Once the head is out a reply can no longer be replaced: drop the connection instead.
      if (w.HeaderWritten()) throw;
      WriteRPCResponseHTTPError(
          w, 500, types::RPCInternalError(types::OptionalID(JSONRPCID::Int(-1)), Error(text)));
    }
    int status = w.Status();
    if (status <= 0) status = 200;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    logger->Info("Served RPC HTTP response", {"method", r.method, "url", r.target, "status",
                                              status, "duration", ms, "remoteAddr",
                                              r.remote_addr});
  };
}

namespace {

http::Handler MaxBytesHandler(http::Handler h, int64_t n) {
  return [h = std::move(h), n](http::Request& r, http::ResponseWriter& w) {
    r.SetBody(std::make_unique<MaxBytesReader>(r.TakeBody(), n, r.content_length));
    h(r, w);
  };
}

}  // namespace

// ---- listener ----

struct Listener::Impl {
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<http::Handler> handler;  // set by StartHTTPServer; guarded by mu
  std::unique_ptr<http::Server> server;
  std::atomic<bool> closed{false};
  std::string host;
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::~Listener() { Close(std::chrono::milliseconds(0)); }

std::string Listener::Addr() const { return impl_->server->Address(); }
uint16_t Listener::Port() const { return impl_->server->Port(); }

void Listener::Close(std::chrono::milliseconds grace) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->closed = true;
  }
  impl_->cv.notify_all();
  impl_->server->Shutdown(grace);
}

Result<std::unique_ptr<Listener>> Listen(std::string_view addr, const Config& config) {
  const size_t sep = addr.find("://");
  if (sep == std::string_view::npos) {
    return Err(fmt::format(
        "invalid listening address {} (use fully formed addresses, including the tcp:// or "
        "unix:// prefix)",
        addr));
  }
  const std::string_view proto = addr.substr(0, sep);
  const std::string_view hostport = addr.substr(sep + 3);
  if (proto != "tcp" && proto != "unix") {
    return Err(fmt::format("failed to listen on {}: protocol {} is not supported", hostport,
                           proto));
  }
  std::string host;
  unsigned port = 0;
  if (proto == "tcp") {
    const size_t colon = hostport.rfind(':');
    if (colon == std::string_view::npos) {
      return Err(fmt::format("failed to listen on {}: missing port in address", hostport));
    }
    host = std::string(hostport.substr(0, colon));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    const std::string_view portText = hostport.substr(colon + 1);
    auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (ec != std::errc() || p != portText.data() + portText.size() || port > 65535) {
      return Err(fmt::format("failed to listen on {}: invalid port", hostport));
    }
  }

  auto impl = std::make_unique<Listener::Impl>();
  http::ServerOptions opts;
  opts.max_header_bytes = config.MaxHeaderBytes > 0 ? static_cast<uint32_t>(config.MaxHeaderBytes)
                                                    : (1u << 20);
  // The body limit is applied by the handler chain, so that an oversized body gets a JSON-RPC
  // reply rather than a bare 413.
  opts.max_body_bytes = 0;
  opts.read_header_timeout = config.ReadTimeout;
  opts.read_timeout = config.ReadTimeout;
  // A connection waiting for its first or next request gets the read time-out too, so idle
  // sockets cannot hold the connection slots for longer than a slow request could.
  opts.idle_timeout = config.ReadTimeout;
  opts.write_timeout = config.WriteTimeout;
  if (config.MaxOpenConnections > 0) opts.max_connections = config.MaxOpenConnections;
  Listener::Impl* raw = impl.get();
  auto handler = [raw](http::Request& r, http::ResponseWriter& w) {
    // A client that comes between Listen and StartHTTPServer waits for the handler.
    std::shared_ptr<http::Handler> h;
    {
      std::unique_lock lock(raw->mu);
      raw->cv.wait(lock, [raw] { return raw->handler || raw->closed; });
      h = raw->handler;
    }
    if (!h) {
      http::WriteError(w, "RPC server is closed", 503);
      return;
    }
    (*h)(r, w);
  };
  impl->server = std::make_unique<http::Server>(handler, opts);
  auto l = proto == "unix" ? impl->server->ListenUnix(hostport)
                           : impl->server->Listen(host, static_cast<uint16_t>(port));
  if (!l) {
    return std::unexpected(Error::Wrap(l.error(), fmt::format("failed to listen on {}", hostport)));
  }
  return std::make_unique<Listener>(std::move(impl));
}

Result<void> StartHTTPServer(Listener& listener, http::Handler handler,
                             libs::log::LoggerPtr logger, const Config& config) {
  logger->Info("Starting RPC HTTP server");
  auto chain = std::make_shared<http::Handler>(
      RecoverAndLogHandler(MaxBytesHandler(std::move(handler), config.MaxBodyBytes), logger));
  Listener::Impl& impl = *listener.impl();
  {
    std::lock_guard lock(impl.mu);
    impl.handler = chain;
  }
  impl.cv.notify_all();
  impl.server->Wait();
  logger->Info("RPC HTTP server stopped", {"err", "http: Server closed"});
  return {};
}

}  // namespace engine::rpc::jsonrpc::server

// The HTTP side of the engine's RPC server: mounting a route table (JSON-RPC 2.0 at "/" with
// batches and the HTML route list, the URI form at "/<route>"), the reply writers, the wrapper
// that turns a failing handler into a 500 reply and logs every request, and the listener with
// its limits.
//
// How a node serves its routes:
//
//   platform::http::ServeMux mux;
//   auto wm = std::make_shared<WebsocketManager>(routes, cdc, std::vector<WSConnOption>{
//       OnDisconnect([&](const std::string& addr) { ... }), ReadLimit(cfg.MaxBodyBytes)});
//   wm->SetLogger(rpcLogger->With({{"protocol", "websocket"}}));
//   mux.HandleFunc("/websocket", wm->Handler());
//   RegisterRPCFuncs(mux, routes, cdc, rpcLogger);
//   auto l = Listen("tcp://127.0.0.1:26657", cfg);            // binds now
//   std::thread t([&] { StartHTTPServer(**l, mux.AsHandler(), rpcLogger, cfg); });
//   ...
//   (*l)->Close();  t.join();                                  // StartHTTPServer returns
//
// The route table, the codec and the multiplexer must outlive the server; they are only read
// while it serves, from any number of request threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/libs/log/logger.h"
#include "engine/rpc/jsonrpc/server/rpc_func.h"
#include "engine/rpc/jsonrpc/types/types.h"
#include "platform/error.h"
#include "platform/http/handler.h"

namespace platform::http {
class ServeMux;
class Server;
}  // namespace platform::http

namespace engine::rpc::jsonrpc::server {

struct Config {
  // Most connections open at once; 0 or less: no limit. Further clients wait until one closes.
  int MaxOpenConnections = 0;
  // Time for reading a request, head and body; 0: none.
  std::chrono::milliseconds ReadTimeout{std::chrono::seconds(10)};
  // Time for writing a reply; 0: none.
  std::chrono::milliseconds WriteTimeout{std::chrono::seconds(10)};
  // Most bytes of a request body a handler may read (0 admits only empty bodies).
  int64_t MaxBodyBytes = 1000000;
  // Most bytes of request headers; 0: 1 MiB.
  int MaxHeaderBytes = 1 << 20;
};
Config DefaultConfig();

// Mounts "/<name>" (the URI form) for every route and "/" (JSON-RPC, batches, the route list)
// on `mux`. Other paths that reach "/" get 404 "404 page not found".
void RegisterRPCFuncs(platform::http::ServeMux& mux, const FuncMap& funcMap,
                      const platform::amino::Codec& cdc, libs::log::LoggerPtr logger);

// The JSON-RPC handler of "/" alone, without the path guard (for tests and benchmarks).
platform::http::Handler MakeJSONRPCHandler(const FuncMap& funcMap,
                                           const platform::amino::Codec& cdc,
                                           libs::log::LoggerPtr logger);

// The reply the JSON-RPC entrance gives to `request` (unknown method, params that do not bind,
// the route's error or its encoded result), for callers inside the process: no HTTP, no access
// log; the route sees no HTTP request and a context that never ends. A route that raises passes
// the exception on, as it does over HTTP to the server's guard.
types::RPCResponse CallLocal(const FuncMap& funcMap, const platform::amino::Codec& cdc, types::RPCRequest request);

// Reply writers: "Content-Type: application/json", the reply indented by two blanks. The
// array form writes nothing for no replies, a single object for one and an array for more.
void WriteRPCResponseHTTP(platform::http::ResponseWriter& w, const types::RPCResponse& res);
void WriteRPCResponseHTTPError(platform::http::ResponseWriter& w, int httpCode,
                               const types::RPCResponse& res);
void WriteRPCResponseArrayHTTP(platform::http::ResponseWriter& w,
                               const std::vector<types::RPCResponse>& res);

// Wraps `h`: a handler that throws gets (if nothing was written yet) status 500 with an
// internal-error reply of id -1 whose data is the failure's text; every request is logged as
// "Served RPC HTTP response" with method, url, status, duration and remoteAddr; every reply
// carries "X-Server-Time" (Unix seconds).
platform::http::Handler RecoverAndLogHandler(platform::http::Handler h,
                                             libs::log::LoggerPtr logger);

// A bound listener, made by Listen and served by StartHTTPServer.
class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // "host:port" actually bound (port 0 in the address picks a free one).
  std::string Addr() const;
  uint16_t Port() const;
  // Stops accepting and ends the connections (after up to `grace` for requests in progress);
  // StartHTTPServer then returns. Safe to call more than once, from any thread but a handler.
  void Close(std::chrono::milliseconds grace = std::chrono::seconds(1));

  struct Impl;
  explicit Listener(std::unique_ptr<Impl> impl);
  Impl* impl() { return impl_.get(); }

 private:
  std::unique_ptr<Impl> impl_;
};

// Binds "tcp://host:port" or "unix:///path/to.sock" (a socket file left at the path is
// replaced) with the configuration's connection limit. An address without "://"
// fails with "invalid listening address ... (use fully formed addresses, including the tcp://
// or unix:// prefix)"; a bind failure with "failed to listen on <addr>: <cause>".
platform::Result<std::unique_ptr<Listener>> Listen(std::string_view addr, const Config& config);

// Serves `handler` on the listener (the logging wrapper outermost, then the body limit) until
// the listener is closed; blocks that long and returns the final error, if any.
platform::Result<void> StartHTTPServer(Listener& listener, platform::http::Handler handler,
                                       libs::log::LoggerPtr logger, const Config& config);

}  // namespace engine::rpc::jsonrpc::server

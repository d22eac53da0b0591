// The chain's REST server ("rest-server"): a router, the one client context the routes get
// copies of, and the listener. Every reply carries "X-Server-Time"; a request body past
// 1,000,000 bytes fails to read (the body readers answer 400); a handler that fails gets a
// status-500 reply and the process goes on. Access log lines name the route pattern, never the
// request path, since some routes carry names and passwords in path segments.
//
// Build, register routes, then Start on a thread of its own; Close from any other thread ends
// Start. The routes are only read while serving, by any number of request threads.
#pragma once

#include <functional>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <string>

#include "engine/libs/log/logger.h"
#include "engine/libs/os/os.h"
#include "framework/client/context/context.h"
#include "framework/client/flags/flags.h"
#include "platform/error.h"
#include "platform/http/router.h"

namespace engine::rpc::jsonrpc::server {
class Listener;
}

namespace engine::rpc::jsonrpc::client {
class JSONRPCCaller;
}

namespace framework::client::lcd {

class RestServer {
 public:
  ~RestServer();

  platform::http::Router Mux;
  context::CLIContext CliCtx;
  engine::libs::log::LoggerPtr log;

  // Listens on `listenAddr` ("tcp://host:port") with the limits given, logs "Starting application
  // REST service" and serves until Close. A bad address or a busy port is returned before serving.
  platform::Result<void> Start(const std::string& listenAddr, int maxOpen, int readTimeoutSec, int writeTimeoutSec);
  // Closes the listener; Start then returns. Safe before Start and more than once.
  void Close();
  // "host:port" bound once listening; empty before.
  std::string Addr() const;
  // Blocks until the listener is bound (true) or Start failed or the server was closed (false).
  bool WaitListening() const;

 private:
  friend std::unique_ptr<RestServer> NewRestServer(const platform::amino::Codec&, engine::libs::log::LoggerPtr,
                                                   std::shared_ptr<engine::rpc::jsonrpc::client::JSONRPCCaller>);
  RestServer() = default;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::unique_ptr<engine::rpc::jsonrpc::server::Listener> listener_;  // guarded by mu_
  bool closed_ = false;                                                // guarded by mu_
  bool failed_ = false;                                                // guarded by mu_
};

// A server with an empty router, the context built from the settings registry (with `cdc` as its
// codec) and `logger` (or a standard-output logger) with "module" "rest-server". With `localEngine`
// (the engine of the same process), the context's engine client answers its calls through it
// rather than over a loopback connection to the "node" address; batches and event subscriptions
// still use that address.
std::unique_ptr<RestServer> NewRestServer(
    const platform::amino::Codec& cdc, engine::libs::log::LoggerPtr logger,
    std::shared_ptr<engine::rpc::jsonrpc::client::JSONRPCCaller> localEngine = nullptr);

// Mounts "/swagger-ui/": the documentation page ("index.html" for the folder itself) and
// "swagger.yaml", the description of the node routes; any other name gets 404.
void registerSwaggerUI(RestServer& rs);

// What the access log writes for a served request: the route pattern of a matched route
// ("{name}" for each variable), or the first segment of a path that matched none, so names
// and passwords carried in paths never reach the log.
std::string RoutePattern(const platform::http::Request& r, int status);
inline void RegisterSwaggerUI(RestServer& rs) { registerSwaggerUI(rs); }

using RouteRegistration = std::function<void(RestServer&)>;

// The "rest-server" command: when run it makes the server, registers the routes, mounts the
// documentation pages and serves on `listenAddr` with 1000 connections and 10 s time-outs. The
// server it makes is handed to `onServer` before serving, so its owner can close it.
struct ServeCommand {
  flags::Command cmd;
  std::function<engine::libs::os::CommandResult()> run;
};
// `localEngine` as for NewRestServer.
ServeCommand ServeCommand2(const platform::amino::Codec& cdc, RouteRegistration registerRoutesFn,
                           std::string listenAddr, engine::libs::log::LoggerPtr logger,
                           std::function<void(std::shared_ptr<RestServer>)> onServer = nullptr,
                           std::shared_ptr<engine::rpc::jsonrpc::client::JSONRPCCaller> localEngine = nullptr);

}  // namespace framework::client::lcd

#include "framework/client/lcd/rest_server.h"

#include <CLI/CLI.hpp>

#include "engine/libs/log/tmfmt_logger.h"
#include "engine/libs/log/writer.h"
#include "engine/rpc/client/http.h"
#include "engine/rpc/jsonrpc/client/http_client.h"
#include "engine/rpc/jsonrpc/server/server.h"
#include "platform/http/loopback_guard.h"
#include "platform/http/url.h"

namespace framework::client::lcd {

namespace rpcserver = engine::rpc::jsonrpc::server;

// Kept-alive connections to the node that wait for reuse: enough for the concurrency of busy
// clients, well below the node's own connection cap.
constexpr size_t kNodeConnectionsKept = 128;

// The request path with every segment that a route variable took replaced by "{name}": the route
// pattern as far as the log needs it, without names or passwords that travel in the path.
std::string RoutePattern(const platform::http::Request& r, int status) {
  if (r.Vars().empty()) {
    // A path that matched no route (a wrong method, no such route, a path that is redirected to
    // its clean form, a request refused before routing) may carry a name or a password in any
    // of its segments, the first one included ("/createAccount/../secret" is redirected to
    // "/secret"): none of them is logged.
    if (status != 301 && status != 403 && status != 404 && status != 405) return r.path;
    return "/...";
  }
  // Routes match the path as sent, so each variable is exactly one segment of it, where a value
  // holding an encoded "/" stays one segment; the decoded path would split it in two.
  const std::string& path = r.raw_path.empty() ? r.path : r.raw_path;
  std::string out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string seg = path.substr(i, j - i);
    if (!seg.empty()) {
      auto decoded = platform::http::PathUnescape(seg);
      const std::string& value = decoded ? *decoded : seg;
      for (const auto& [k, v] : r.Vars()) {
        if (value == v) {
          seg = "{" + k + "}";
          break;
        }
      }
    }
    out += seg;
    if (j < path.size()) out += '/';
    i = j + 1;
  }
  return out;
}

RestServer::~RestServer() { Close(); }

std::unique_ptr<RestServer> NewRestServer(const platform::amino::Codec& cdc, engine::libs::log::LoggerPtr logger,
                                          std::shared_ptr<engine::rpc::jsonrpc::client::JSONRPCCaller> localEngine) {
  std::unique_ptr<RestServer> rs(new RestServer());
  // Route values such as passwords may hold an encoded "/": match on the path as sent.
  rs->Mux.UseEncodedPath();
  rs->CliCtx = context::NewCLIContext().WithCodec(cdc);
  // Most routes relay their request to the node. The node's client keeps as many connections
  // alive as requests usually run at once: with the client's small default pool, every request
  // beyond it paid for a new connection to the node, and the node for a new thread to serve it.
  if (!rs->CliCtx.NodeURI.empty()) {
    auto hc = engine::rpc::jsonrpc::client::DefaultHTTPClient(rs->CliCtx.NodeURI, kNodeConnectionsKept);
    if (!hc) throw platform::ErrorPanic(hc.error());
    auto client = localEngine ? context::RPCClient::NewWithCaller(rs->CliCtx.NodeURI, "/websocket", *hc, localEngine)
                         : context::RPCClient::NewWithClient(rs->CliCtx.NodeURI, "/websocket", *hc);
    if (!client) throw platform::ErrorPanic(client.error());
    rs->CliCtx = rs->CliCtx.WithClient(std::shared_ptr<context::RPCClient>(std::move(*client)));
  }
  if (!logger) logger = engine::libs::log::NewTMLogger(engine::libs::log::NewSyncWriter(engine::libs::log::NewFdWriter(1)));
  rs->log = logger->With({"module", "rest-server"});
  return rs;
}

platform::Result<void> RestServer::Start(const std::string& listenAddr, int maxOpen, int readTimeoutSec,
                                         int writeTimeoutSec) {
  rpcserver::Config cfg = rpcserver::DefaultConfig();
  cfg.MaxOpenConnections = maxOpen;
  cfg.ReadTimeout = std::chrono::seconds(readTimeoutSec);
  cfg.WriteTimeout = std::chrono::seconds(writeTimeoutSec);
  cfg.MaxBodyBytes = 1000000;
  cfg.MaxHeaderBytes = 1 << 20;
  // Only this machine may reach the keys: the listener takes a loopback address only.
  std::string_view hostPort = listenAddr;
  if (const size_t scheme = hostPort.find("://"); scheme != std::string_view::npos) hostPort.remove_prefix(scheme + 3);
  rpcserver::Listener* l = nullptr;
  {
    std::unique_lock lock(mu_);
    if (closed_) return platform::Err("rest server closed");
    decltype(rpcserver::Listen(listenAddr, cfg)) bound =
        platform::Err("rest server: listen address " + listenAddr + " is not a loopback address");
    if (platform::http::LoopbackHost(hostPort)) bound = rpcserver::Listen(listenAddr, cfg);
    if (!bound) {
      failed_ = true;
      cv_.notify_all();
      return std::unexpected(bound.error());
    }
    listener_ = std::move(*bound);
    l = listener_.get();
  }
  cv_.notify_all();
  log->Info("Starting application REST service");
  // The server holds the wallet keys and signs: only this machine may drive it, and no web page
  // that a browser on it shows, not even the front-end (it talks to the local API). A page's
  // image or form carries an Origin or a "Sec-Fetch-Site"; the program's own chain bridge and
  // command line send neither. Refusals come before any route.
  platform::http::Handler guarded = platform::http::ProgramCallersOnly(Mux.AsHandler());
  // The access log line is written after the handler by the outer wrapper from the request's
  // target, so the inner wrapper leaves the route pattern there once routing is done.
  platform::http::Handler h = [guarded = std::move(guarded)](platform::http::Request& r,
                                                             platform::http::ResponseWriter& w) {
    struct Restore {
      platform::http::Request& r;
      platform::http::ResponseWriter& w;
      ~Restore() { r.target = RoutePattern(r, w.Status()); }
    } restore{r, w};
    guarded(r, w);
  };
  return rpcserver::StartHTTPServer(*l, std::move(h), log, cfg);
}

void RestServer::Close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  if (listener_) listener_->Close(std::chrono::milliseconds(200));
  cv_.notify_all();
}

std::string RestServer::Addr() const {
  std::lock_guard lock(mu_);
  return listener_ ? listener_->Addr() : "";
}

bool RestServer::WaitListening() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return listener_ || failed_ || closed_; });
  return listener_ != nullptr;
}

ServeCommand ServeCommand2(const platform::amino::Codec& cdc, RouteRegistration registerRoutesFn,
                           std::string listenAddr, engine::libs::log::LoggerPtr logger,
                           std::function<void(std::shared_ptr<RestServer>)> onServer,
                           std::shared_ptr<engine::rpc::jsonrpc::client::JSONRPCCaller> localEngine) {
  auto cmd = std::make_shared<CLI::App>("Start LCD (light-client daemon), a local REST server", "rest-server");
  flags::RegisterRestServerFlags(cmd);
  ServeCommand out;
  out.cmd = cmd;
  const platform::amino::Codec* codec = &cdc;
  out.run = [codec, registerRoutesFn = std::move(registerRoutesFn), listenAddr = std::move(listenAddr), logger,
             onServer = std::move(onServer), localEngine = std::move(localEngine)]() -> engine::libs::os::CommandResult {
    std::shared_ptr<RestServer> rs = NewRestServer(*codec, logger, localEngine);
    if (registerRoutesFn) registerRoutesFn(*rs);
    registerSwaggerUI(*rs);
    if (onServer) onServer(rs);
    auto r = rs->Start(listenAddr, 1000, 10, 10);
    if (!r) return std::unexpected(engine::libs::os::CommandFailure{r.error(), std::nullopt});
    return {};
  };
  return out;
}

}  // namespace framework::client::lcd

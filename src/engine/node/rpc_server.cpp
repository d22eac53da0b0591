// The node's RPC listeners: the route table over the node's environment, the event routes, and
// per listen address a multiplexer, a websocket manager, a listener and its serving thread.
#include <fmt/format.h>

#include <thread>

#include "engine/node/node.h"
#include "engine/rpc/core/events.h"
#include "engine/rpc/core/route_table.h"
#include "engine/rpc/core/types/responses.h"
#include "engine/rpc/grpc/server.h"
#include "engine/rpc/jsonrpc/server/local_caller.h"
#include "engine/rpc/jsonrpc/server/server.h"
#include "engine/rpc/jsonrpc/server/ws_server.h"
#include "engine/types/event_bus.h"
#include "platform/amino/codec.h"
#include "platform/http/cors.h"
#include "platform/http/serve_mux.h"

namespace engine::node {

namespace jserver = rpc::jsonrpc::server;

// What the RPC listeners serve. Built once in startRPC, before any listener opens; read by the
// serving threads until stopRPC has joined them.
struct Node::RPCServers {
  std::unique_ptr<platform::amino::Codec> cdc;
  jserver::FuncMap routes;
  std::unique_ptr<rpc::core::EventRoutes> events;
  struct Served {
    std::unique_ptr<platform::http::ServeMux> mux;
    std::shared_ptr<jserver::WebsocketManager> wm;
    std::unique_ptr<jserver::Listener> listener;
    std::thread thread;
  };
  std::vector<std::unique_ptr<Served>> served;
  // The gRPC broadcast service, when grpc_laddr is set, and the thread that serves it.
  std::unique_ptr<rpc::grpc::Server> grpc;
  std::thread grpcThread;
};

platform::Result<void> Node::startRPC() {
  ConfigureRPC();
  auto addrs = splitAndTrimEmpty(config_->RPC->ListenAddress, ",", " ");
  rpc_ = std::make_shared<RPCServers>();
  rpc_->cdc = std::make_unique<platform::amino::Codec>();
  rpc::core::types::RegisterAmino(*rpc_->cdc);
  rpc_->routes = rpc::core::Routes(rpcEnv_);
  if (config_->RPC->Unsafe) rpc::core::AddUnsafeRoutes(rpc_->routes, rpcEnv_);
  rpc::core::EventRoutesConfig ec;
  ec.MaxSubscriptionClients = static_cast<int>(config_->RPC->MaxSubscriptionClients);
  ec.MaxSubscriptionsPerClient = static_cast<int>(config_->RPC->MaxSubscriptionsPerClient);
  rpc_->events = std::make_unique<rpc::core::EventRoutes>(*eventBus_, ec, rpcEnv_->Logger);
  rpc_->events->AddTo(rpc_->routes);

  const auto& rc = *config_->RPC;
  jserver::Config cfg = jserver::DefaultConfig();
  cfg.MaxBodyBytes = rc.MaxBodyBytes;
  cfg.MaxHeaderBytes = static_cast<int>(rc.MaxHeaderBytes);
  cfg.MaxOpenConnections = static_cast<int>(rc.MaxOpenConnections);
  // A commit broadcast may wait its whole time-out before it answers.
  auto commitTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(rc.TimeoutBroadcastTxCommit);
  if (cfg.WriteTimeout <= commitTimeout) cfg.WriteTimeout = commitTimeout + std::chrono::seconds(1);

  auto rpcLogger = Logger()->With({"module", "rpc-server"});
  auto wsLogger = rpcLogger->With({"protocol", "websocket"});
  for (const auto& addr : addrs) {
    auto s = std::make_unique<RPCServers::Served>();
    s->mux = std::make_unique<platform::http::ServeMux>();
    rpc::core::EventRoutes* events = rpc_->events.get();
    s->wm = std::make_shared<jserver::WebsocketManager>(
        rpc_->routes, *rpc_->cdc,
        std::vector<jserver::WSConnOption>{jserver::OnDisconnect([events](const std::string& remote) {
                                             events->OnDisconnect(remote);
                                           }),
                                           jserver::ReadLimit(rc.MaxBodyBytes)});
    s->wm->SetLogger(wsLogger);
    if (rc.MaxOpenConnections > 0) s->wm->SetMaxConnections(static_cast<size_t>(rc.MaxOpenConnections));
    s->mux->HandleFunc("/websocket", s->wm->Handler());
    jserver::RegisterRPCFuncs(*s->mux, rpc_->routes, *rpc_->cdc, rpcLogger);
    auto l = jserver::Listen(addr, cfg);
    if (!l) return std::unexpected(l.error());
    s->listener = std::move(*l);
    platform::http::Handler root = s->mux->AsHandler();
    if (rc.IsCorsEnabled()) {
      platform::http::CorsOptions co;
      co.allowed_origins = rc.CORSAllowedOrigins;
      co.allowed_methods = rc.CORSAllowedMethods;
      co.allowed_headers = rc.CORSAllowedHeaders;
      root = platform::http::Cors(co, std::move(root));
    }
    s->thread = std::thread([listener = s->listener.get(), root = std::move(root), rpcLogger, cfg] {
      (void)jserver::StartHTTPServer(*listener, root, rpcLogger, cfg);
    });
    rpc_->served.push_back(std::move(s));
  }
  if (!rc.GRPCListenAddress.empty()) {
    auto g = rpc::grpc::Listen(rc.GRPCListenAddress, rpcEnv_, static_cast<int>(rc.GRPCMaxOpenConnections));
    if (!g) return std::unexpected(g.error());
    rpc_->grpc = std::move(*g);
    rpc_->grpcThread = std::thread([s = rpc_->grpc.get()] { (void)rpc::grpc::StartGRPCServer(*s); });
  }
  return {};
}

void Node::stopRPC() {
  if (!rpc_) return;
  for (auto& s : rpc_->served) {
    Logger()->Info("Closing rpc listener", {"listener", s->listener->Addr()});
    s->listener->Close();
    if (s->thread.joinable()) s->thread.join();
  }
  rpc_->served.clear();
  if (rpc_->grpc) {
    Logger()->Info("Closing rpc listener", {"listener", rpc_->grpc->Addr()});
    rpc_->grpc->Close();
    if (rpc_->grpcThread.joinable()) rpc_->grpcThread.join();
    rpc_->grpc.reset();
  }
  if (rpc_->events) rpc_->events->Stop();
}

std::string Node::GRPCListenAddress() const { return rpc_ && rpc_->grpc ? rpc_->grpc->Addr() : ""; }

std::shared_ptr<rpc::jsonrpc::client::JSONRPCCaller> Node::LocalRPC() const {
  if (!rpc_) return nullptr;
  return std::make_shared<jserver::LocalCaller>(rpc_, rpc_->routes, *rpc_->cdc);
}

std::vector<std::string> Node::RPCListenAddresses() const {
  std::vector<std::string> out;
  if (!rpc_) return out;
  for (const auto& s : rpc_->served) out.push_back(s->listener->Addr());
  return out;
}

}  // namespace engine::node

#include "engine/lite2/proxy/proxy.h"

#include "engine/libs/pubsub/pubsub.h"
#include "engine/rpc/core/types/responses.h"
#include "engine/rpc/jsonrpc/server/ws_server.h"
#include "platform/amino/codec.h"
#include "platform/http/serve_mux.h"

namespace engine::lite2::proxy {

namespace jserver = ::engine::rpc::jsonrpc::server;

struct Proxy::State {
  jserver::FuncMap routes;
  platform::http::ServeMux mux;
  std::unique_ptr<jserver::WebsocketManager> wm;
  std::unique_ptr<jserver::Listener> listener;
};

Proxy::Proxy() : Config(), Logger(libs::log::NewNopLogger()) {}

Proxy::~Proxy() { Close(); }

platform::Result<void> Proxy::Listen() {
  if (!Codec) Codec = std::make_shared<platform::amino::Codec>();
  if (!Logger) Logger = libs::log::NewNopLogger();
  ::engine::rpc::core::types::RegisterAmino(*Codec);
  auto st = std::make_unique<State>();
  st->routes = RPCRoutes(Client);
  jserver::RegisterRPCFuncs(st->mux, st->routes, *Codec, Logger);

  auto wsLogger = Logger->With({"protocol", "websocket"});
  std::weak_ptr<rpc::Client> weak = Client;
  st->wm = std::make_unique<jserver::WebsocketManager>(
      st->routes, *Codec,
      std::vector<jserver::WSConnOption>{
          jserver::OnDisconnect([weak, wsLogger](const std::string& addr) {
            auto c = weak.lock();
            if (!c) return;
            // Only this connection's subscriptions end; the others' stay.
            if (auto r = c->UnsubscribeAll(addr); !r && !r.error().Is(libs::pubsub::ErrSubscriptionNotFound())) {
              wsLogger->Error("Failed to unsubscribe addr from events", {"addr", addr, "err", r.error().Text()});
            }
          }),
          jserver::ReadLimit(Config.MaxBodyBytes)});
  st->wm->SetLogger(wsLogger);
  st->mux.HandleFunc("/websocket", st->wm->Handler());

  if (!Client->IsRunning()) {
    if (auto r = Client->Start(); !r) return platform::Err(platform::Error::Wrap(r.error(), "Client#Start"));
  }
  auto l = jserver::Listen(Addr, Config);
  if (!l) return std::unexpected(l.error());
  st->listener = std::move(*l);
  std::lock_guard lock(mu_);
  st_ = std::move(st);
  return {};
}

platform::Result<void> Proxy::Serve() {
  jserver::Listener* l = nullptr;
  {
    std::lock_guard lock(mu_);
    if (!st_) return platform::Err("proxy: Serve before Listen");
    l = st_->listener.get();
  }
  return jserver::StartHTTPServer(*l, st_->mux.AsHandler(), Logger, Config);
}

platform::Result<void> Proxy::ListenAndServe() {
  if (auto r = Listen(); !r) return r;
  return Serve();
}

std::string Proxy::ListenAddr() {
  std::lock_guard lock(mu_);
  return st_ ? st_->listener->Addr() : std::string();
}

void Proxy::Close() {
  std::lock_guard lock(mu_);
  if (st_) st_->listener->Close();
}

}  // namespace engine::lite2::proxy

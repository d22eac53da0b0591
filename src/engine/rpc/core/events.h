// The event routes of the RPC server, served only over a websocket: subscribe (by a query in the
// event query language), unsubscribe and unsubscribe_all. A subscriber is known by the remote
// address of its connection; each subscription has a forwarding thread that sends every matching
// event of the event bus to the connection's write queue without waiting (a full queue loses the
// event), with the id of the subscribe request.
//
// EventRoutes owns the forwarding threads: each ends with its subscription (an unsubscribe, the
// connection's close through DisconnectHook, the bus stopping, a subscriber too slow for the
// bus) or at Stop, and Stop (or the destructor) joins them all. Handlers run on any thread.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "engine/libs/log/logger.h"
#include "engine/rpc/core/types/event_results.h"
#include "engine/rpc/jsonrpc/server/rpc_func.h"
#include "engine/types/event_bus.h"
#include "platform/concurrency/chan.h"

namespace engine::rpc::core {

struct EventRoutesConfig {
  int MaxSubscriptionClients = 100;
  int MaxSubscriptionsPerClient = 5;
};

class EventRoutes {
 public:
  // The bus must outlive this object.
  EventRoutes(engine::types::EventBus& bus, EventRoutesConfig config,
              libs::log::LoggerPtr logger);
  ~EventRoutes();
  EventRoutes(const EventRoutes&) = delete;
  EventRoutes& operator=(const EventRoutes&) = delete;

  platform::Result<types::ResultSubscribe> Subscribe(jsonrpc::server::Context& ctx,
                                                     std::string query);
  platform::Result<types::ResultUnsubscribe> Unsubscribe(jsonrpc::server::Context& ctx,
                                                         std::string query);
  platform::Result<types::ResultUnsubscribe> UnsubscribeAll(jsonrpc::server::Context& ctx);

  // Adds "subscribe" (query), "unsubscribe" (query) and "unsubscribe_all" as websocket-only
  // routes. This object must outlive the table's use.
  void AddTo(jsonrpc::server::FuncMap& routes);
  // For the websocket manager's OnDisconnect: drops every subscription of the address.
  void OnDisconnect(const std::string& remoteAddr);

  // Ends and joins every forwarding thread. Safe to call more than once.
  void Stop();

 private:
  struct Forwarder {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void Reap();

  engine::types::EventBus& bus_;
  EventRoutesConfig config_;
  libs::log::LoggerPtr logger_;
  platform::concurrency::Chan<platform::concurrency::Empty> quit_;
  std::once_flag stopOnce_;
  std::mutex mu_;
  std::list<Forwarder> forwarders_;  // guarded by mu_
  bool stopped_ = false;             // guarded by mu_
};

}  // namespace engine::rpc::core

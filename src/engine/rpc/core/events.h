// The event routes of the RPC server, served only over a websocket: subscribe (by a query in the
// event query language), unsubscribe and unsubscribe_all. A subscriber is known by the remote
// address of its connection; each subscription has a forwarding task that sends every matching
// event of the event bus to the connection's write queue without waiting (a full queue loses the
// event), with the id of the subscribe request. The tasks are coroutines on the shared network
// pool: a subscription that waits for events holds no thread, so hundreds of subscribed
// websockets cost none.
//
// EventRoutes owns the forwarding tasks: each ends with its subscription (an unsubscribe, the
// connection's close through DisconnectHook, the bus stopping, a subscriber too slow for the
// bus) or at Stop, and Stop (or the destructor) waits for them all; call it from a thread
// outside the shared pools. Handlers run on any thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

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

  // Ends every forwarding task and waits until each is done. Safe to call more than once.
  void Stop();

  // The number of forwarding tasks running (one per live subscription).
  size_t Forwarders() const;

  // Counts the forwarding tasks; shared with them, so the last one's end may touch it after Stop
  // returned.
  struct Tasks {
    std::mutex mu;
    std::condition_variable cv;
    size_t running = 0;  // guarded by mu
  };

 private:
  engine::types::EventBus& bus_;
  EventRoutesConfig config_;
  libs::log::LoggerPtr logger_;
  platform::concurrency::Chan<platform::concurrency::Empty> quit_;
  std::once_flag stopOnce_;
  std::shared_ptr<Tasks> tasks_ = std::make_shared<Tasks>();
  std::mutex mu_;
  bool stopped_ = false;  // guarded by mu_
};

}  // namespace engine::rpc::core

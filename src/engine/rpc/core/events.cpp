#include "engine/rpc/core/events.h"

#include <fmt/format.h>

#include "engine/libs/pubsub/pubsub.h"
#include "engine/libs/pubsub/query/query.h"
#include "platform/amino/amino.h"
#include "platform/concurrency/awaitable.h"
#include "platform/concurrency/executor.h"
#include "platform/concurrency/select.h"

namespace engine::rpc::core {

namespace cc = platform::concurrency;
using jsonrpc::server::Context;
using platform::Err;
using platform::Error;
using platform::Result;

EventRoutes::EventRoutes(engine::types::EventBus& bus, EventRoutesConfig config,
                         libs::log::LoggerPtr logger)
    : bus_(bus),
      config_(config),
      logger_(logger ? std::move(logger) : libs::log::NewNopLogger()),
      quit_(cc::Chan<cc::Empty>::Make()) {}

EventRoutes::~EventRoutes() { Stop(); }

void EventRoutes::Stop() {
  std::call_once(stopOnce_, [this] { quit_.Close(); });
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  std::unique_lock lock(tasks_->mu);
  tasks_->cv.wait(lock, [this] { return tasks_->running == 0; });
}

size_t EventRoutes::Forwarders() const {
  std::lock_guard lock(tasks_->mu);
  return tasks_->running;
}

namespace {

// Sends the subscription's events to the connection until the subscription ends, the routes
// stop or the connection closes; waits without a thread. A subscribe that finished after its
// connection closed (and dropped its subscriptions) made one nobody would remove: the closing
// connection ends it here, freeing the connection and the subscriber's slot at once.
cc::Task<void> Forward(std::shared_ptr<EventRoutes::Tasks> tasks, libs::log::LoggerPtr logger,
                       cc::Chan<cc::Empty> quit, engine::types::EventBus* bus,
                       std::shared_ptr<jsonrpc::types::WSRPCConnection> conn,
                       jsonrpc::types::OptionalID id, std::string query, std::string subscriber,
                       libs::pubsub::QueryPtr q, libs::pubsub::SubscriptionPtr s) {
  const cc::Context connCtx = conn ? conn->Context() : cc::Background();
  bool end = false;
  bool closed = false;
  while (!end) {
    cc::Select sel;
    sel.Recv(s->Out(),
             [&](libs::pubsub::Message msg, bool ok) {
               if (!ok || !conn) return;
               types::ResultEvent ev;
               ev.Query = query;
               if (const auto* d =
                       std::any_cast<std::shared_ptr<const engine::types::TMEventData>>(&msg.Data())) {
                 ev.Data = *d;
               }
               ev.Events.Map = msg.Events();
               auto json = conn->Codec().MarshalJSON(ev);
               if (!json) {
                 logger->Error("Failed to encode event", {"err", json.error()});
                 return;
               }
               (void)conn->TryWriteRPCResponse(jsonrpc::types::NewRPCSuccessResponse(id, std::move(*json)));
             })
        .Recv(s->Cancelled(),
              [&] {
                end = true;
                auto err = s->Err();
                if (err && err->Is(libs::pubsub::ErrUnsubscribed())) return;
                const std::string reason = err ? err->Text() : "Zidudodaro exited";
                if (conn) {
                  (void)conn->TryWriteRPCResponse(jsonrpc::types::RPCServerError(
                      id, Error(fmt::format("subscription was cancelled (reason: {})", reason))));
                }
              })
        .Recv(quit, [&] { end = true; })
        .Done(connCtx, [&] { end = closed = true; });
    co_await cc::AsyncRun(sel);
  }
  if (closed) {
    // Already gone when the connection dropped its subscriptions first.
    auto r = bus->Unsubscribe(cc::Background(), subscriber, q);
    if (!r && !r.error().Is(libs::pubsub::ErrSubscriptionNotFound())) {
      logger->Error("Failed to unsubscribe a closed connection", {"addr", subscriber, "err", r.error()});
    }
  }
  // What the task holds goes before the count drops: once it is zero the routes may be gone.
  conn.reset();
  s.reset();
  std::lock_guard lock(tasks->mu);
  if (--tasks->running == 0) tasks->cv.notify_all();
}

}  // namespace

Result<types::ResultSubscribe> EventRoutes::Subscribe(Context& ctx, std::string query) {
  const std::string addr = ctx.RemoteAddr();
  if (bus_.NumClients() >= config_.MaxSubscriptionClients) {
    return Err(fmt::format("max_subscription_clients {} reached", config_.MaxSubscriptionClients));
  }
  if (bus_.NumClientSubscriptions(addr) >= config_.MaxSubscriptionsPerClient) {
    return Err(fmt::format("max_subscriptions_per_client {} reached",
                           config_.MaxSubscriptionsPerClient));
  }
  logger_->Info("Subscribe to query", {"remote", addr, "query", query});
  auto q = libs::pubsub::query::Query::New(query);
  if (!q) return std::unexpected(Error::Wrap(q.error(), "failed to parse query"));
  auto [subCtx, cancel] = cc::WithTimeout(ctx.CallContext(), std::chrono::seconds(5));
  auto sub = bus_.Subscribe(subCtx, addr, *q);
  cancel();
  if (!sub) return std::unexpected(sub.error());

  auto conn = ctx.WSConn;
  const jsonrpc::types::OptionalID id = ctx.JSONReq ? ctx.JSONReq->ID : std::nullopt;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return Err("event routes stopped");
    std::lock_guard count(tasks_->mu);
    ++tasks_->running;
  }
  auto task = Forward(tasks_, logger_, quit_, &bus_, conn, id, query, addr, *q, *sub);
  cc::Spawn(cc::ExecutorPool::Network().Executor(), std::move(task));
  return types::ResultSubscribe{};
}

Result<types::ResultUnsubscribe> EventRoutes::Unsubscribe(Context& ctx, std::string query) {
  const std::string addr = ctx.RemoteAddr();
  logger_->Info("Unsubscribe from query", {"remote", addr, "query", query});
  auto q = libs::pubsub::query::Query::New(query);
  if (!q) return std::unexpected(Error::Wrap(q.error(), "failed to parse query"));
  if (auto r = bus_.Unsubscribe(cc::Background(), addr, *q); !r) {
    return std::unexpected(r.error());
  }
  return types::ResultUnsubscribe{};
}

Result<types::ResultUnsubscribe> EventRoutes::UnsubscribeAll(Context& ctx) {
  const std::string addr = ctx.RemoteAddr();
  logger_->Info("Unsubscribe from all", {"remote", addr});
  if (auto r = bus_.UnsubscribeAll(cc::Background(), addr); !r) return std::unexpected(r.error());
  return types::ResultUnsubscribe{};
}

void EventRoutes::OnDisconnect(const std::string& remoteAddr) {
  auto r = bus_.UnsubscribeAll(cc::Background(), remoteAddr);
  if (!r && !r.error().Is(libs::pubsub::ErrSubscriptionNotFound())) {
    logger_->Error("Failed to unsubscribe addr from events", {"addr", remoteAddr, "err", r.error()});
  }
}

void EventRoutes::AddTo(jsonrpc::server::FuncMap& routes) {
  using jsonrpc::server::NewWSRPCFunc;
  routes["subscribe"] = NewWSRPCFunc(
      std::function<Result<types::ResultSubscribe>(Context&, std::string)>(
          [this](Context& c, std::string q) { return Subscribe(c, std::move(q)); }),
      "query");
  routes["unsubscribe"] = NewWSRPCFunc(
      std::function<Result<types::ResultUnsubscribe>(Context&, std::string)>(
          [this](Context& c, std::string q) { return Unsubscribe(c, std::move(q)); }),
      "query");
  routes["unsubscribe_all"] = NewWSRPCFunc(
      std::function<Result<types::ResultUnsubscribe>(Context&)>(
          [this](Context& c) { return UnsubscribeAll(c); }),
      "");
}

}  // namespace engine::rpc::core

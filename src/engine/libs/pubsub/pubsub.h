// The publish/subscribe server: publishers hand in a value with its event map, and the server
// delivers it to every subscription whose query matches that map.
//
// All delivery state belongs to one loop thread, started by `Start` and joined by `Stop`; every
// public call only hands a command to it, waiting for whichever comes first of the loop taking
// the command, the caller's context ending, or the server stopping. The command queue holds
// `BufferCapacity` commands (none by default, so every hand-over waits for the loop).
//
// Buffered subscriptions (capacity 1 or more) that are full when a message arrives are ended
// with ErrOutOfCapacity; an unbuffered subscription is never ended for being slow, it holds up
// the loop instead. Each subscriber receives its messages in publish order. A caller-side record
// (client id -> query texts) refuses duplicate and missing subscriptions without asking the
// loop. Any thread may call any operation.
#pragma once

#include <any>
#include <map>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "engine/libs/pubsub/events.h"
#include "engine/libs/pubsub/subscription.h"
#include "engine/libs/service/service.h"
#include "platform/concurrency/context.h"
#include "platform/concurrency/thread.h"

namespace engine::libs::pubsub {

const platform::Error& ErrSubscriptionNotFound();  // "subscription not found"
const platform::Error& ErrAlreadySubscribed();     // "already subscribed"
const platform::Error& ErrUnsubscribed();          // "client unsubscribed"
const platform::Error& ErrOutOfCapacity();         // "client is not pulling messages fast enough"
// Returned by Subscribe when the server stopped before the loop took the request.
const platform::Error& ErrServerStopped();         // "pubsub server is stopped"

namespace detail {
enum class Op { sub = 0, pub = 1, unsub = 2, shutdown = 3 };
// One command for the server loop.
struct Cmd {
  Op op = Op::pub;
  QueryPtr query;
  SubscriptionPtr subscription;
  std::string clientID;
  std::any msg;
  std::shared_ptr<const Events> events;
};
}  // namespace detail

class Server;
using Option = std::function<void(Server&)>;
// Sets the command queue's capacity when `cap` is above 0.
Option BufferCapacity(int cap);

class Server : public service::BaseService {
 public:
  explicit Server(const std::vector<Option>& options = {});
  ~Server() override;

  int BufferCapacity() const { return cmdsCap_; }

  // Buffered subscription; capacity 1 unless `outCapacity` gives one. A capacity below 1
  // raises "Negative or zero capacity. Use SubscribeUnbuffered if you want an unbuffered channel".
  platform::Result<SubscriptionPtr> Subscribe(const platform::concurrency::Context& ctx,
                                              const std::string& clientID, QueryPtr query,
                                              std::vector<int> outCapacity = {});
  platform::Result<SubscriptionPtr> SubscribeUnbuffered(const platform::concurrency::Context& ctx,
                                                        const std::string& clientID, QueryPtr query);
  platform::Result<void> Unsubscribe(const platform::concurrency::Context& ctx, const std::string& clientID,
                                     const QueryPtr& query);
  platform::Result<void> UnsubscribeAll(const platform::concurrency::Context& ctx, const std::string& clientID);
  int NumClients() const;
  int NumClientSubscriptions(const std::string& clientID) const;

  // A message with no events reaches nobody.
  platform::Result<void> Publish(const platform::concurrency::Context& ctx, std::any msg);
  platform::Result<void> PublishWithEvents(const platform::concurrency::Context& ctx, std::any msg, Events events);

  platform::Result<void> OnStart() override;
  void OnStop() override;
  platform::Result<void> OnReset() override { return {}; }

 private:
  friend Option pubsub::BufferCapacity(int cap);
  using Op = detail::Op;
  using Cmd = detail::Cmd;
  struct QueryPlusRefCount {
    QueryPtr q;
    int refCount = 0;
  };
  // Owned by the loop thread alone.
  struct State {
    std::map<std::string, std::map<std::string, SubscriptionPtr>> subscriptions;
    std::map<std::string, QueryPlusRefCount> queries;
  };

  platform::Result<SubscriptionPtr> subscribe(const platform::concurrency::Context& ctx, const std::string& clientID,
                                              QueryPtr query, size_t capacity);
  // 0: taken, 1: context done, 2: server quit.
  int HandOver(const platform::concurrency::Context& ctx, Cmd cmd);
  void Loop();
  static void Add(State& s, const std::string& clientID, const QueryPtr& q, SubscriptionPtr sub);
  static void Remove(State& s, const std::string& clientID, const std::string& query,
                     std::optional<platform::Error> reason);
  static void RemoveClient(State& s, const std::string& clientID, std::optional<platform::Error> reason);
  static void RemoveAll(State& s, std::optional<platform::Error> reason);
  static platform::Result<void> Send(State& s, const std::any& msg, const std::shared_ptr<const Events>& events);

  int cmdsCap_ = 0;
  platform::concurrency::Chan<Cmd> cmds_;
  mutable std::shared_mutex mtx_;  // guards subscriptions_
  std::map<std::string, std::set<std::string>> subscriptions_;
  platform::concurrency::Thread loop_;  // started by OnStart, joined by OnStop
};

}  // namespace engine::libs::pubsub

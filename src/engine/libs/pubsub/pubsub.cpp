#include "engine/libs/pubsub/pubsub.h"

#include <mutex>

#include "platform/concurrency/select.h"

namespace engine::libs::pubsub {

using platform::concurrency::Chan;
using platform::concurrency::Context;
using platform::concurrency::Select;

// The errors the server's loop hands out are never destroyed: a loop still running while the
// process exits may hand one out after the static objects have begun to go.
const platform::Error& ErrSubscriptionNotFound() {
  static const auto* e = new platform::Error("subscription not found");
  return *e;
}
const platform::Error& ErrAlreadySubscribed() {
  static const auto* e = new platform::Error("already subscribed");
  return *e;
}
const platform::Error& ErrUnsubscribed() {
  static const auto* e = new platform::Error("client unsubscribed");
  return *e;
}
const platform::Error& ErrOutOfCapacity() {
  static const auto* e = new platform::Error("client is not pulling messages fast enough");
  return *e;
}
const platform::Error& ErrServerStopped() {
  static const auto* e = new platform::Error("pubsub server is stopped");
  return *e;
}

Option BufferCapacity(int cap) {
  return [cap](Server& s) {
    if (cap > 0) s.cmdsCap_ = cap;
  };
}

Server::Server(const std::vector<Option>& options) : BaseService(nullptr, "PubSub") {
  for (const auto& o : options) o(*this);
  cmds_ = Chan<Cmd>::Make(static_cast<size_t>(cmdsCap_));
}

Server::~Server() {
  if (IsRunning()) (void)Stop();
}

int Server::HandOver(const Context& ctx, Cmd cmd) {
  int outcome = 0;
  Select()
      .Send(cmds_, std::move(cmd), [&] { outcome = 0; })
      .Done(ctx, [&] { outcome = 1; })
      .Recv(Quit(), [&] { outcome = 2; })
      .Run();
  return outcome;
}

platform::Result<SubscriptionPtr> Server::Subscribe(const Context& ctx, const std::string& clientID,
                                                    QueryPtr query, std::vector<int> outCapacity) {
  size_t cap = 1;
  if (!outCapacity.empty()) {
    if (outCapacity[0] < 1) {
      throw platform::Panic("Negative or zero capacity. Use SubscribeUnbuffered if you want an unbuffered channel");
    }
    cap = static_cast<size_t>(outCapacity[0]);
  }
  return subscribe(ctx, clientID, std::move(query), cap);
}

platform::Result<SubscriptionPtr> Server::SubscribeUnbuffered(const Context& ctx, const std::string& clientID,
                                                              QueryPtr query) {
  return subscribe(ctx, clientID, std::move(query), 0);
}

platform::Result<SubscriptionPtr> Server::subscribe(const Context& ctx, const std::string& clientID, QueryPtr query,
                                                    size_t capacity) {
  const std::string text = query->String();
  // The pair is reserved in the record before the hand-over and released again when the
  // hand-over fails, so two concurrent calls for one pair cannot both reach the loop.
  {
    std::unique_lock lock(mtx_);
    auto& set = subscriptions_[clientID];
    if (!set.insert(text).second) return platform::Err(ErrAlreadySubscribed());
  }
  auto release = [&] {
    std::unique_lock lock(mtx_);
    auto it = subscriptions_.find(clientID);
    if (it == subscriptions_.end()) return;
    it->second.erase(text);
    if (it->second.empty()) subscriptions_.erase(it);
  };
  auto sub = std::make_shared<Subscription>(capacity);
  Cmd cmd;
  cmd.op = Op::sub;
  cmd.query = std::move(query);
  cmd.subscription = sub;
  cmd.clientID = clientID;
  switch (HandOver(ctx, std::move(cmd))) {
    case 0:
      return sub;
    case 1:
      release();
      return platform::Err(ctx.Err().value_or(platform::concurrency::Canceled()));
    default:
      release();
      return platform::Err(ErrServerStopped());
  }
}

platform::Result<void> Server::Unsubscribe(const Context& ctx, const std::string& clientID, const QueryPtr& query) {
  const std::string text = query->String();
  {
    std::shared_lock lock(mtx_);
    auto it = subscriptions_.find(clientID);
    if (it == subscriptions_.end() || !it->second.count(text)) return platform::Err(ErrSubscriptionNotFound());
  }
  Cmd cmd;
  cmd.op = Op::unsub;
  cmd.query = query;
  cmd.clientID = clientID;
  switch (HandOver(ctx, std::move(cmd))) {
    case 1:
      return platform::Err(ctx.Err().value_or(platform::concurrency::Canceled()));
    case 2:
      return {};
    default:
      break;
  }
  std::unique_lock lock(mtx_);
  auto it = subscriptions_.find(clientID);
  if (it != subscriptions_.end()) {
    it->second.erase(text);
    if (it->second.empty()) subscriptions_.erase(it);
  }
  return {};
}

platform::Result<void> Server::UnsubscribeAll(const Context& ctx, const std::string& clientID) {
  {
    std::shared_lock lock(mtx_);
    if (!subscriptions_.count(clientID)) return platform::Err(ErrSubscriptionNotFound());
  }
  Cmd cmd;
  cmd.op = Op::unsub;
  cmd.clientID = clientID;
  switch (HandOver(ctx, std::move(cmd))) {
    case 1:
      return platform::Err(ctx.Err().value_or(platform::concurrency::Canceled()));
    case 2:
      return {};
    default:
      break;
  }
  std::unique_lock lock(mtx_);
  subscriptions_.erase(clientID);
  return {};
}

int Server::NumClients() const {
  std::shared_lock lock(mtx_);
  return static_cast<int>(subscriptions_.size());
}

int Server::NumClientSubscriptions(const std::string& clientID) const {
  std::shared_lock lock(mtx_);
  auto it = subscriptions_.find(clientID);
  return it == subscriptions_.end() ? 0 : static_cast<int>(it->second.size());
}

platform::Result<void> Server::Publish(const Context& ctx, std::any msg) {
  return PublishWithEvents(ctx, std::move(msg), Events{});
}

platform::Result<void> Server::PublishWithEvents(const Context& ctx, std::any msg, Events events) {
  Cmd cmd;
  cmd.op = Op::pub;
  cmd.msg = std::move(msg);
  cmd.events = std::make_shared<const Events>(std::move(events));
  if (HandOver(ctx, std::move(cmd)) == 1) {
    return platform::Err(ctx.Err().value_or(platform::concurrency::Canceled()));
  }
  return {};
}

platform::Result<void> Server::OnStart() {
  loop_ = platform::concurrency::Thread("pubsub", [this] { Loop(); });
  return {};
}

void Server::OnStop() {
  Cmd cmd;
  cmd.op = Op::shutdown;
  cmds_.Send(std::move(cmd));
  loop_.Join();
}

void Server::Loop() {
  State state;
  while (true) {
    auto [cmd, ok] = cmds_.Recv();
    if (!ok) return;
    switch (cmd.op) {
      case Op::sub:
        Add(state, cmd.clientID, cmd.query, cmd.subscription);
        break;
      case Op::pub:
        if (auto r = Send(state, cmd.msg, cmd.events); !r) {
          Logger()->Error("Error querying for events", {"err", r.error()});
        }
        break;
      case Op::unsub:
        if (cmd.query) {
          Remove(state, cmd.clientID, cmd.query->String(), ErrUnsubscribed());
        } else {
          RemoveClient(state, cmd.clientID, ErrUnsubscribed());
        }
        break;
      case Op::shutdown:
        RemoveAll(state, std::nullopt);
        return;
    }
  }
}

void Server::Add(State& s, const std::string& clientID, const QueryPtr& q, SubscriptionPtr sub) {
  const std::string text = q->String();
  s.subscriptions[text][clientID] = std::move(sub);
  auto& entry = s.queries[text];
  if (!entry.q) entry.q = q;
  entry.refCount++;
}

void Server::Remove(State& s, const std::string& clientID, const std::string& query,
                    std::optional<platform::Error> reason) {
  auto it = s.subscriptions.find(query);
  if (it == s.subscriptions.end()) return;
  auto cit = it->second.find(clientID);
  if (cit == it->second.end()) return;
  cit->second->Cancel(std::move(reason));
  it->second.erase(cit);
  if (it->second.empty()) s.subscriptions.erase(it);
  auto qit = s.queries.find(query);
  if (qit != s.queries.end() && --qit->second.refCount <= 0) s.queries.erase(qit);
}

void Server::RemoveClient(State& s, const std::string& clientID, std::optional<platform::Error> reason) {
  std::vector<std::string> texts;
  for (const auto& [text, clients] : s.subscriptions) {
    if (clients.count(clientID)) texts.push_back(text);
  }
  for (const auto& t : texts) Remove(s, clientID, t, reason);
}

void Server::RemoveAll(State& s, std::optional<platform::Error> reason) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& [text, clients] : s.subscriptions) {
    for (const auto& [client, _] : clients) pairs.emplace_back(text, client);
  }
  for (const auto& [text, client] : pairs) Remove(s, client, text, reason);
}

platform::Result<void> Server::Send(State& s, const std::any& msg, const std::shared_ptr<const Events>& events) {
  std::vector<std::string> texts;
  texts.reserve(s.subscriptions.size());
  for (const auto& [text, _] : s.subscriptions) texts.push_back(text);
  for (const auto& text : texts) {
    auto it = s.subscriptions.find(text);
    if (it == s.subscriptions.end()) continue;
    const QueryPtr& q = s.queries.at(text).q;
    auto match = q->Matches(*events);
    if (!match) return platform::Err(platform::Error::Wrap(match.error(), "failed to match against query " + text));
    if (!*match) continue;
    std::vector<std::pair<std::string, SubscriptionPtr>> clients(it->second.begin(), it->second.end());
    for (const auto& [client, sub] : clients) {
      Message m(msg, events);
      if (sub->Capacity() == 0) {
        sub->Out().Send(std::move(m));
      } else if (!sub->Out().TrySend(std::move(m))) {
        Remove(s, client, text, ErrOutOfCapacity());
      }
    }
  }
  return {};
}

}  // namespace engine::libs::pubsub

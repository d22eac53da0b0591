// An in-process publish/subscribe hub keyed by topic. Subscribers hand in their own queues
// (channels); the hub delivers into them and owns closing them.
//
// - SubOnceEach(q, topics): q receives at most one message per topic and leaves each topic
//   after its message; once it has left its last topic the hub closes q. Repeated topics count
//   once.
// - Sub(q, topics, delivery): q stays subscribed until Unsub or Shutdown. With kWait the hub
//   waits for room in q (without a thread); with kDropOldest a full q loses its oldest message
//   instead, so a slow reader never holds up other subscribers.
// - Unsub(q) takes q off all its topics (and closes it, having left its last topic).
// - Shutdown closes every subscribed queue; later calls do nothing.
//
// Commands reach the hub's loop (a coroutine on the network pool) through a queue without a
// buffer: each call returns once the loop has taken it, so one caller's commands apply in
// order. Publishing to a kWait queue that nobody reads holds up the hub, as the subscriber
// asked. The blocking forms are for threads outside the network pool; coroutines use the
// Async forms. The destructor shuts down and waits for the loop (call it off the pool).
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "platform/concurrency/awaitable.h"
#include "platform/concurrency/executor.h"

namespace platform::concurrency {

template <class Msg>
class TopicHub {
 public:
  enum class Delivery { kWait, kDropOldest };

  TopicHub() : cmds_(Chan<Cmd>::Make()), done_(Chan<Empty>::Make()) {
    Spawn(ExecutorPool::Network().Executor(), Loop(cmds_, done_));
  }
  ~TopicHub() {
    Shutdown();
    done_.Recv();
  }
  TopicHub(const TopicHub&) = delete;
  TopicHub& operator=(const TopicHub&) = delete;

  // (Plain functions returning the command's task: g++ 12 mis-destroys aggregate
  // temporaries built inside a co_await expression.)
  Task<void> AsyncPublish(std::string topic, Msg msg) {
    return AsyncCommand(Cmd{Publish_{std::move(topic), std::move(msg)}});
  }
  Task<void> AsyncSubOnceEach(Chan<Msg> q, std::vector<std::string> topics) {
    return AsyncCommand(Cmd{Sub_{std::move(q), std::move(topics), true, Delivery::kWait}});
  }
  Task<void> AsyncSub(Chan<Msg> q, std::vector<std::string> topics, Delivery d = Delivery::kWait) {
    return AsyncCommand(Cmd{Sub_{std::move(q), std::move(topics), false, d}});
  }
  Task<void> AsyncUnsub(Chan<Msg> q) { return AsyncCommand(Cmd{Unsub_{std::move(q)}}); }
  Task<void> AsyncShutdown() { return AsyncCommand(Cmd{Shutdown_{}}); }

  void Publish(std::string topic, Msg msg) { Command(Cmd{Publish_{std::move(topic), std::move(msg)}}); }
  void SubOnceEach(Chan<Msg> q, std::vector<std::string> topics) {
    Command(Cmd{Sub_{std::move(q), std::move(topics), true, Delivery::kWait}});
  }
  void Sub(Chan<Msg> q, std::vector<std::string> topics, Delivery d = Delivery::kWait) {
    Command(Cmd{Sub_{std::move(q), std::move(topics), false, d}});
  }
  void Unsub(Chan<Msg> q) { Command(Cmd{Unsub_{std::move(q)}}); }
  void Shutdown() { Command(Cmd{Shutdown_{}}); }

 private:
  struct Publish_ {
    std::string topic;
    Msg msg;
  };
  struct Sub_ {
    Chan<Msg> q;
    std::vector<std::string> topics;
    bool once = false;
    Delivery delivery = Delivery::kWait;
  };
  struct Unsub_ {
    Chan<Msg> q;
  };
  struct Shutdown_ {};
  struct Cmd {
    std::variant<std::monostate, Publish_, Sub_, Unsub_, Shutdown_> v;
  };
  struct Subscriber {
    Chan<Msg> q;
    std::vector<std::string> topics;
    bool once = false;
    Delivery delivery = Delivery::kWait;
  };
  using SubPtr = std::shared_ptr<Subscriber>;

  void Command(Cmd c) {
    Select sel;
    sel.Send(cmds_, std::move(c)).Recv(done_);
    sel.Run();
  }
  Task<void> AsyncCommand(Cmd c) {
    Select sel;
    sel.Send(cmds_, std::move(c)).Recv(done_);
    co_await AsyncRun(sel);
  }

  static Task<void> Loop(Chan<Cmd> cmds, Chan<Empty> done) {
    std::unordered_map<std::string, std::vector<SubPtr>> topics;
    std::vector<SubPtr> subs;
    auto find = [&subs](const Chan<Msg>& q) -> SubPtr {
      for (auto& s : subs)
        if (s->q == q) return s;
      return nullptr;
    };
    // Takes `s` off `topic`; closes its queue when that was its last.
    auto leave = [&](const SubPtr& s, const std::string& topic) {
      auto it = topics.find(topic);
      if (it != topics.end()) {
        std::erase(it->second, s);
        if (it->second.empty()) topics.erase(it);
      }
      std::erase(s->topics, topic);
      if (s->topics.empty()) {
        s->q.Close();
        std::erase(subs, s);
      }
    };
    for (;;) {
      auto [cmd, ok] = co_await AsyncRecv(cmds);
      if (!ok || std::holds_alternative<Shutdown_>(cmd.v)) break;
      if (auto* p = std::get_if<Publish_>(&cmd.v)) {
        auto it = topics.find(p->topic);
        if (it == topics.end()) continue;
        std::vector<SubPtr> targets = it->second;
        for (auto& s : targets) {
          if (s->delivery == Delivery::kDropOldest) {
            while (!s->q.TrySend(Msg(p->msg))) s->q.TryRecv();
          } else {
            co_await AsyncSend(s->q, Msg(p->msg));
          }
          if (s->once) leave(s, p->topic);
        }
      } else if (auto* sub = std::get_if<Sub_>(&cmd.v)) {
        SubPtr s = find(sub->q);
        if (!s) {
          s = std::make_shared<Subscriber>(Subscriber{sub->q, {}, sub->once, sub->delivery});
          subs.push_back(s);
        }
        for (auto& t : sub->topics) {
          if (std::find(s->topics.begin(), s->topics.end(), t) != s->topics.end()) continue;
          s->topics.push_back(t);
          topics[t].push_back(s);
        }
        if (s->topics.empty()) {
          // Subscribed to nothing: it has no topic left to leave.
          s->q.Close();
          std::erase(subs, s);
        }
      } else if (auto* u = std::get_if<Unsub_>(&cmd.v)) {
        if (SubPtr s = find(u->q)) {
          auto ts = s->topics;
          for (auto& t : ts) leave(s, t);
        }
      }
    }
    for (auto& s : subs) s->q.Close();
    done.Close();
  }

  Chan<Cmd> cmds_;
  Chan<Empty> done_;
};

}  // namespace platform::concurrency

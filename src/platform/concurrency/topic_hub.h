// An in-process publish/subscribe hub keyed by topic. Subscribers hand in their own queues
// (channels); the hub delivers into them and owns closing them.
//
// - SubOnceEach(q, topics): q receives at most one message per topic and leaves each topic
//   after its message; once it has left its last topic the hub closes q. Repeated topics count
//   once.
// - Sub(q, topics, delivery): q stays subscribed until Unsub or Shutdown. With kWait the hub
//   waits for room in q (without a thread); with kDropOldest a full q loses its oldest message
//   instead (a q without a buffer gets a message only when its reader is waiting), so a slow
//   reader never holds up other subscribers.
// - Unsub(q) takes q off all its topics (and closes it, having left its last topic).
// - Shutdown closes every subscribed queue; later calls do nothing.
//
// Commands reach the hub's loop (a coroutine on the network pool) through queues without a
// buffer: each call returns once the loop has taken it, so one caller's commands apply in
// order. Publishing to a kWait queue that nobody reads holds up later Publish and Sub calls,
// as the subscriber asked; Unsub and Shutdown still get through (an Unsub of that queue drops
// the message it waits for). A queue closed by its subscriber rather than the hub is dropped
// from its topics. The blocking forms are for threads outside the network pool; coroutines
// use the Async forms. The destructor shuts down and waits for the loop (call it off the
// pool).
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

  TopicHub() : cmds_(Chan<Cmd>::Make()), ctrl_(Chan<Cmd>::Make()), done_(Chan<Empty>::Make()) {
    Spawn(ExecutorPool::Network().Executor(), Loop(cmds_, ctrl_, done_));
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
  Task<void> AsyncUnsub(Chan<Msg> q) { return AsyncCommand(Cmd{Unsub_{std::move(q)}}, ctrl_); }
  Task<void> AsyncShutdown() { return AsyncCommand(Cmd{Shutdown_{}}, ctrl_); }

  void Publish(std::string topic, Msg msg) { Command(Cmd{Publish_{std::move(topic), std::move(msg)}}); }
  void SubOnceEach(Chan<Msg> q, std::vector<std::string> topics) {
    Command(Cmd{Sub_{std::move(q), std::move(topics), true, Delivery::kWait}});
  }
  void Sub(Chan<Msg> q, std::vector<std::string> topics, Delivery d = Delivery::kWait) {
    Command(Cmd{Sub_{std::move(q), std::move(topics), false, d}});
  }
  void Unsub(Chan<Msg> q) { Command(Cmd{Unsub_{std::move(q)}}, ctrl_); }
  void Shutdown() { Command(Cmd{Shutdown_{}}, ctrl_); }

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

  void Command(Cmd c) { Command(std::move(c), cmds_); }
  void Command(Cmd c, const Chan<Cmd>& to) {
    Select sel;
    sel.Send(to, std::move(c)).Recv(done_);
    sel.Run();
  }
  Task<void> AsyncCommand(Cmd c) { return AsyncCommand(std::move(c), cmds_); }
  Task<void> AsyncCommand(Cmd c, Chan<Cmd> to) { return AsyncCommandImpl(std::move(c), std::move(to), done_); }
  static Task<void> AsyncCommandImpl(Cmd c, Chan<Cmd> to, Chan<Empty> done) {
    Select sel;
    sel.Send(to, std::move(c)).Recv(done);
    co_await AsyncRun(sel);
  }

  // The loop's state; lives in the loop's coroutine frame.
  struct Topics {
    std::unordered_map<std::string, std::vector<SubPtr>> topics;
    std::vector<SubPtr> subs;

    SubPtr Find(const Chan<Msg>& q) const {
      for (auto& s : subs)
        if (s->q == q) return s;
      return nullptr;
    }
    static bool On(const SubPtr& s, const std::string& topic) {
      return std::find(s->topics.begin(), s->topics.end(), topic) != s->topics.end();
    }
    // Takes `s` off `topic`; closes its queue when that was its last.
    void Leave(const SubPtr& s, const std::string& topic) {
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
    }
    void LeaveAll(const SubPtr& s) {
      auto ts = s->topics;
      for (auto& t : ts) Leave(s, t);
    }
    // A queue its subscriber closed: off every topic, without closing it again.
    void Drop(const SubPtr& s) {
      for (auto& t : s->topics) {
        auto it = topics.find(t);
        if (it == topics.end()) continue;
        std::erase(it->second, s);
        if (it->second.empty()) topics.erase(it);
      }
      s->topics.clear();
      std::erase(subs, s);
    }
    // Unsub or Shutdown; true when the hub ends.
    bool Control(const Cmd& c) {
      if (std::holds_alternative<Shutdown_>(c.v)) return true;
      if (auto* u = std::get_if<Unsub_>(&c.v)) {
        if (SubPtr s = Find(u->q)) LeaveAll(s);
      }
      return false;
    }
  };

  // Hands `msg` to `s` as its delivery mode says; false when the hub must end (a Shutdown
  // came while it waited for room).
  static Task<bool> Deliver(Topics& t, SubPtr s, const std::string& topic, const Msg& msg,
                            Chan<Cmd> ctrl) {
    try {
      if (s->delivery == Delivery::kDropOldest) {
        // At most one message goes to make room; a queue without a buffer has none to give.
        if (!s->q.TrySend(Msg(msg)) && s->q.Cap() > 0) {
          s->q.TryRecv();
          s->q.TrySend(Msg(msg));
        }
        co_return true;
      }
      bool sent = false;
      bool end = false;
      // Waits for room, taking Unsub and Shutdown meanwhile: an Unsub of `s` ends the wait.
      while (!sent && Topics::On(s, topic)) {
        Select sel;
        sel.Send(s->q, Msg(msg), [&sent] { sent = true; })
            .Recv(ctrl, [&](Cmd c, bool ok) { end = !ok || t.Control(c); });
        co_await AsyncRun(sel);
        if (end) co_return false;
      }
      if (sent && s->once) t.Leave(s, topic);
    } catch (const Panic&) {
      // "send on closed channel": the subscriber closed its own queue.
      t.Drop(s);
    }
    co_return true;
  }

  static Task<void> Loop(Chan<Cmd> cmds, Chan<Cmd> ctrl, Chan<Empty> done) {
    Topics t;
    for (;;) {
      Cmd cmd;
      bool ok = false;
      bool control = false;
      Select sel;
      sel.Recv(cmds, [&](Cmd c, bool k) {
           cmd = std::move(c);
           ok = k;
         })
          .Recv(ctrl, [&](Cmd c, bool k) {
            cmd = std::move(c);
            ok = k;
            control = true;
          });
      co_await AsyncRun(sel);
      if (!ok) break;
      if (control) {
        if (t.Control(cmd)) break;
        continue;
      }
      if (auto* p = std::get_if<Publish_>(&cmd.v)) {
        auto it = t.topics.find(p->topic);
        if (it == t.topics.end()) continue;
        std::vector<SubPtr> targets = it->second;
        bool end = false;
        for (auto& s : targets) {
          // Unsubscribed while an earlier target was waited for.
          if (!Topics::On(s, p->topic)) continue;
          auto op = Deliver(t, s, p->topic, p->msg, ctrl);
          if (!co_await std::move(op)) {
            end = true;
            break;
          }
        }
        if (end) break;
      } else if (auto* sub = std::get_if<Sub_>(&cmd.v)) {
        SubPtr s = t.Find(sub->q);
        if (!s) {
          s = std::make_shared<Subscriber>(Subscriber{sub->q, {}, sub->once, sub->delivery});
          t.subs.push_back(s);
        }
        for (auto& topic : sub->topics) {
          if (Topics::On(s, topic)) continue;
          s->topics.push_back(topic);
          t.topics[topic].push_back(s);
        }
        if (s->topics.empty()) {
          // Subscribed to nothing: it has no topic left to leave.
          s->q.Close();
          std::erase(t.subs, s);
        }
      }
    }
    for (auto& s : t.subs) {
      try {
        s->q.Close();
      } catch (const Panic&) {
        // Closed by its subscriber already.
      }
    }
    done.Close();
  }

  // Publish and Sub.
  Chan<Cmd> cmds_;
  // Unsub and Shutdown: taken even while the loop waits on a subscriber's full queue.
  Chan<Cmd> ctrl_;
  Chan<Empty> done_;
};

}  // namespace platform::concurrency

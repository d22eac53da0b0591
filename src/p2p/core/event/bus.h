// The event bus: typed emitters and typed subscriptions, each subscription with a buffer
// counted in events. The host emits its protocol changes on it and identify subscribes.
//
// - Subscribe<Evt>(bufSize) gives a subscription whose Out() channel receives every event of
//   type Evt emitted after it was made (and, when a stateful emitter of Evt has emitted, that
//   emitter's last event first). Close leaves the bus and closes Out() after what it holds.
// - Emitter<Evt>(stateful) gives an emitter; Emit hands the event to every subscription of
//   Evt, waiting while one's buffer is full (a slow subscriber slows its emitters, as it
//   chose by its buffer size); AsyncEmit waits without holding a thread. A subscription
//   closed meanwhile is skipped. Emit after Close is refused with "emitter is closed".
// Any thread may call any method; Close of a subscription may be called while an emitter
// waits on it, from any thread (a network pool thread included): it never waits for the
// emitter, and Out() closes as soon as the emitters sending to it have left.
#pragma once

#include <memory>
#include <optional>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/concurrency/awaitable.h"
#include "platform/concurrency/chan.h"
#include "platform/concurrency/mutex.h"
#include "platform/concurrency/select.h"
#include "platform/error.h"

namespace p2p::core::event {

namespace cc = platform::concurrency;

inline constexpr size_t kDefaultBufSize = 16;

namespace detail {

// One subscription's queue. Senders register before they send; the queue is closed by
// whoever leaves last of Close and the senders, so that no send ever meets a closed queue and
// Close never waits. (Close may run on a pool thread while an emitter coroutine waiting on
// this queue needs that same thread to resume: a Close that waited for it would deadlock.)
template <class Evt>
struct Sink {
  explicit Sink(size_t bufSize)
      : out(cc::Chan<Evt>::Make(bufSize ? bufSize : 1)), closing(cc::Chan<cc::Empty>::Make()) {}

  bool BeginSend() {
    cc::ScopedLock lock(mu);
    if (closed) return false;
    ++sending;
    return true;
  }
  void EndSend() {
    bool last;
    {
      cc::ScopedLock lock(mu);
      last = --sending == 0 && closed;
    }
    if (last) out.Close();
  }
  void Close() {
    bool idle;
    {
      cc::ScopedLock lock(mu);
      if (closed) return;
      closed = true;
      idle = sending == 0;
    }
    // Wakes senders waiting for room; none starts from now on. The last one to leave
    // closes the queue.
    closing.Close();
    if (idle) out.Close();
  }

  cc::Chan<Evt> out;
  cc::Chan<cc::Empty> closing;
  cc::Mutex mu;
  bool closed GUARDED_BY(mu) = false;
  int sending GUARDED_BY(mu) = 0;
};

// The subscriptions of one event type.
template <class Evt>
struct Node {
  std::vector<std::shared_ptr<Sink<Evt>>> Sinks() {
    cc::ScopedLock lock(mu);
    return sinks;
  }
  void Remove(const Sink<Evt>* s) {
    cc::ScopedLock lock(mu);
    std::erase_if(sinks, [s](const std::shared_ptr<Sink<Evt>>& x) { return x.get() == s; });
  }

  cc::Mutex mu;
  std::vector<std::shared_ptr<Sink<Evt>>> sinks GUARDED_BY(mu);
  // The last event of a stateful emitter, handed to each new subscription first.
  std::optional<Evt> last GUARDED_BY(mu);
};

}  // namespace detail

template <class Evt>
class Subscription {
 public:
  Subscription(std::shared_ptr<detail::Node<Evt>> node, std::shared_ptr<detail::Sink<Evt>> sink)
      : node_(std::move(node)), sink_(std::move(sink)) {}
  ~Subscription() { Close(); }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  const cc::Chan<Evt>& Out() const { return sink_->out; }
  void Close() {
    node_->Remove(sink_.get());
    sink_->Close();
  }

 private:
  std::shared_ptr<detail::Node<Evt>> node_;
  std::shared_ptr<detail::Sink<Evt>> sink_;
};

template <class Evt>
class Emitter {
 public:
  Emitter(std::shared_ptr<detail::Node<Evt>> node, bool stateful)
      : node_(std::move(node)), stateful_(stateful) {}
  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;

  platform::Result<void> Emit(Evt evt) {
    if (auto r = Begin(evt); !r) return r;
    for (auto& s : node_->Sinks()) {
      if (!s->BeginSend()) continue;
      cc::Select().Send(s->out, Evt(evt)).Recv(s->closing).Run();
      s->EndSend();
    }
    return {};
  }

  cc::Task<platform::Result<void>> AsyncEmit(Evt evt) {
    if (auto r = Begin(evt); !r) co_return r;
    for (auto& s : node_->Sinks()) {
      if (!s->BeginSend()) continue;
      cc::Select sel;
      sel.Send(s->out, Evt(evt)).Recv(s->closing);
      co_await cc::AsyncRun(sel);
      s->EndSend();
    }
    co_return platform::Result<void>{};
  }

  void Close() {
    cc::ScopedLock lock(mu_);
    closed_ = true;
  }

 private:
  platform::Result<void> Begin(const Evt& evt) {
    {
      cc::ScopedLock lock(mu_);
      if (closed_) return platform::Err("emitter is closed");
    }
    if (stateful_) {
      cc::ScopedLock lock(node_->mu);
      node_->last = evt;
    }
    return {};
  }

  std::shared_ptr<detail::Node<Evt>> node_;
  const bool stateful_;
  cc::Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
};

class Bus {
 public:
  template <class Evt>
  std::shared_ptr<Subscription<Evt>> Subscribe(size_t bufSize = kDefaultBufSize) {
    auto node = NodeOf<Evt>();
    auto sink = std::make_shared<detail::Sink<Evt>>(bufSize);
    {
      cc::ScopedLock lock(node->mu);
      // The new queue is empty and holds at least one event.
      if (node->last) sink->out.TrySend(Evt(*node->last));
      node->sinks.push_back(sink);
    }
    return std::make_shared<Subscription<Evt>>(node, sink);
  }

  template <class Evt>
  std::shared_ptr<event::Emitter<Evt>> Emitter(bool stateful = false) {
    return std::make_shared<event::Emitter<Evt>>(NodeOf<Evt>(), stateful);
  }

 private:
  template <class Evt>
  std::shared_ptr<detail::Node<Evt>> NodeOf() {
    cc::ScopedLock lock(mu_);
    auto& n = nodes_[std::type_index(typeid(Evt))];
    if (!n) n = std::make_shared<detail::Node<Evt>>();
    return std::static_pointer_cast<detail::Node<Evt>>(n);
  }

  cc::Mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> nodes_ GUARDED_BY(mu_);
};

}  // namespace p2p::core::event

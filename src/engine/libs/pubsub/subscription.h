// A subscription of the publish/subscribe server: a delivery queue of messages, a signal that
// fires once when the subscription ends, and the reason it ended. The queue is never closed; a
// subscriber learns of the end only through `Cancelled`. Safe from any thread; the reason is
// written before the signal fires, so a reader that saw the signal sees the reason.
#pragma once

#include <any>
#include <memory>
#include <optional>

#include "engine/libs/pubsub/events.h"
#include "platform/concurrency/chan.h"
#include "platform/concurrency/mutex.h"

namespace engine::libs::pubsub {

// One delivery: the published value and the event map it was published with. Every subscriber
// of one publication shares the same event map.
class Message {
 public:
  Message() = default;
  Message(std::any data, std::shared_ptr<const Events> events)
      : data_(std::move(data)), events_(std::move(events)) {}
  const std::any& Data() const { return data_; }
  const pubsub::Events& Events() const;

 private:
  std::any data_;
  std::shared_ptr<const pubsub::Events> events_;
};

class Subscription {
 public:
  explicit Subscription(size_t capacity);

  const platform::concurrency::Chan<Message>& Out() const { return out_; }
  const platform::concurrency::Chan<platform::concurrency::Empty>& Cancelled() const { return cancelled_; }
  // None while live, and also after a server shutdown.
  std::optional<platform::Error> Err() const;

  // Ends the subscription with `reason` (none for a shutdown). Called once, by the server loop.
  void Cancel(std::optional<platform::Error> reason);
  size_t Capacity() const { return capacity_; }

 private:
  size_t capacity_;
  platform::concurrency::Chan<Message> out_;
  platform::concurrency::Chan<platform::concurrency::Empty> cancelled_;
  mutable platform::concurrency::Mutex mtx_;
  std::optional<platform::Error> err_ GUARDED_BY(mtx_);
};
using SubscriptionPtr = std::shared_ptr<Subscription>;

}  // namespace engine::libs::pubsub

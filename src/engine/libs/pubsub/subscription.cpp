#include "engine/libs/pubsub/subscription.h"

namespace engine::libs::pubsub {

using platform::concurrency::Chan;
using platform::concurrency::Empty;
using platform::concurrency::ScopedLock;

const pubsub::Events& Message::Events() const {
  static const pubsub::Events kEmpty;
  return events_ ? *events_ : kEmpty;
}

Subscription::Subscription(size_t capacity)
    : capacity_(capacity), out_(Chan<Message>::Make(capacity)), cancelled_(Chan<Empty>::Make()) {}

std::optional<platform::Error> Subscription::Err() const {
  ScopedLock lock(mtx_);
  return err_;
}

void Subscription::Cancel(std::optional<platform::Error> reason) {
  {
    ScopedLock lock(mtx_);
    err_ = std::move(reason);
  }
  cancelled_.Close();
}

}  // namespace engine::libs::pubsub

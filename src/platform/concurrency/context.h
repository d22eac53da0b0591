// Contexts carry cancellation, a deadline and request-scoped values across the calls and
// threads of one piece of work.
//
// - `Background()` is never cancelled, has no deadline and no values; its Done() is the nil
//   channel. A default-made Context is Background.
// - `WithCancel(parent)` gives a child and the function that cancels it. Cancelling a context
//   cancels every context derived from it, closes its Done() channel and makes Err() return
//   "context canceled". The cancel function may be called any number of times from any thread;
//   only the first call has an effect.
// - `WithDeadline`/`WithTimeout` also cancel the child when the time comes, with the error
//   "context deadline exceeded". A deadline later than the parent's gains nothing: the parent's
//   stands. Deadlines are kept by the shared TimerQueue, so a waiting context holds no thread.
// - `WithValue(parent, key, value)` adds one value; lookups walk from the child to the root.
//
// Contexts are immutable handles: copy them freely and use them from any thread. A child that
// is dropped without being cancelled is forgotten by its parent (nothing accumulates), but its
// deadline timer stays queued until the deadline unless it is cancelled, so call the cancel
// function when the work ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/concurrency/chan.h"
#include "platform/error.h"

namespace platform::concurrency {

namespace detail {
class ContextNode;
}

// A key for values of type T. Keys are told apart by their address: define each as one
// long-lived object (for example `inline const ContextKey<std::string> kRequestId{"request"};`).
template <class T>
class ContextKey {
 public:
  explicit constexpr ContextKey(const char* name) : name_(name) {}
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
  const char* name() const { return name_; }

 private:
  const char* name_;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // Background.
  Context();

  // Closed when the context is cancelled; the nil channel when it never can be.
  Chan<Empty> Done() const;
  // None while the context is live; afterwards Canceled() or DeadlineExceeded().
  std::optional<Error> Err() const;
  // The time at which the context will be cancelled by itself, if any.
  std::optional<Clock::time_point> Deadline() const;
  // The value stored under `key` by the nearest WithValue, if any.
  template <class T>
  std::optional<T> Value(const ContextKey<T>& key) const {
    const void* v = FindValue(&key);
    if (!v) return std::nullopt;
    return *static_cast<const T*>(v);
  }

 private:
  friend class ContextAccess;
  explicit Context(std::shared_ptr<detail::ContextNode> node) : node_(std::move(node)) {}
  const void* FindValue(const void* key) const;

  std::shared_ptr<detail::ContextNode> node_;
};

using CancelFunc = std::function<void()>;

Context Background();
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Context::Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           Context::Clock::duration timeout);

Context WithValueErased(const Context& parent, const void* key, std::shared_ptr<const void> value);
template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return WithValueErased(parent, &key, std::make_shared<const T>(std::move(value)));
}

// The errors of a cancelled context: "context canceled" and "context deadline exceeded".
const Error& Canceled();
const Error& DeadlineExceeded();

}  // namespace platform::concurrency

// A bound on the memory that large messages from peers take while they are decoded and handled.
//
// A message's bytes are read as they arrive (the stream's flow control bounds them per
// connection), but decoding one turns it into objects that cost a few times its size, and those
// live until the message has been handled. Peer IDs cost nothing, so a bound per peer leaves the
// sum open: any number of peers could each have a message of the largest size in decoding at
// once. Enter takes a large message's size from one budget shared by all peers of its owner and
// waits, without a thread, while the budget is spent; the Permit gives it back. Messages below
// kUnit pass at once (they are what ordinary traffic is made of, and their number in decoding
// is bounded by the threads that decode them). Waiters are served one at a time in the order
// they came, so a large message is never starved by a stream of smaller ones.
//
// Any thread may call; a Permit may be dropped on any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>

#include "platform/concurrency/awaitable.h"
#include "platform/concurrency/context.h"

namespace platform::net {

class MessageBudget {
 public:
  static constexpr size_t kUnit = 64 * 1024;

  // A budget of `bytes` (rounded down to whole units, at least one).
  explicit MessageBudget(size_t bytes);
  MessageBudget(const MessageBudget&) = delete;
  MessageBudget& operator=(const MessageBudget&) = delete;

  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept : b_(std::exchange(o.b_, nullptr)), units_(std::exchange(o.units_, 0)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        Release();
        b_ = std::exchange(o.b_, nullptr);
        units_ = std::exchange(o.units_, 0);
      }
      return *this;
    }
    ~Permit() { Release(); }
    // Gives the bytes back now (once).
    void Release();

   private:
    friend class MessageBudget;
    Permit(MessageBudget* b, size_t units) : b_(b), units_(units) {}
    MessageBudget* b_ = nullptr;
    size_t units_ = 0;
  };

  // Takes `bytes` from the budget (a message larger than the whole budget takes all of it);
  // none when `ctx` ended first. The budget must outlive the permit.
  concurrency::Task<std::optional<Permit>> Enter(size_t bytes, const concurrency::Context& ctx);

  // Bytes taken now (for tests).
  size_t InUse() const { return units_.InUse() * kUnit; }
  size_t Size() const { return total_ * kUnit; }

 private:
  const size_t total_;
  concurrency::AsyncSemaphore units_;
  // One waiter takes its units at a time, so two waiters never each hold part of what both need.
  concurrency::AsyncSemaphore turn_{1};
};

}  // namespace platform::net

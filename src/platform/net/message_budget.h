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
// One sender holds at most its share of the budget at a time: its further large messages wait for
// room in its share before they join the line, so a peer with a few streams cannot hold the whole
// budget while honest peers' messages wait out their time-out. What a sender is is the caller's
// to say; as peer IDs are free to make, callers name the remote host, so that one host's many IDs
// hold one share between them.
//
// A caller enters with the length of a message it has not read yet, and reads its body once let
// in: a message that waits then holds no memory of the node's, only its unread bytes in the
// transport's bounded receive window. A share must hold several messages, not one, because a
// sender's messages often come at once on streams of one connection: those that wait unread hold
// the connection's flow-control credit, and with one message let in at a time the others could
// hold all of it, so the one let in could never finish arriving.
//
// Any thread may call; a Permit may be dropped on any thread, also after its budget is gone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/concurrency/awaitable.h"
#include "platform/concurrency/context.h"

namespace platform::net {

class MessageBudget {
 public:
  static constexpr size_t kUnit = 64 * 1024;

  // A budget of `bytes`, of which one sender may hold `senderShare` at a time (each rounded down
  // to whole units, at least one).
  explicit MessageBudget(size_t bytes, size_t senderShare = SIZE_MAX);
  MessageBudget(const MessageBudget&) = delete;
  MessageBudget& operator=(const MessageBudget&) = delete;

  struct Core;

  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept
        : core_(std::move(o.core_)),
          gate_(std::move(o.gate_)),
          owner_(std::move(o.owner_)),
          units_(std::exchange(o.units_, 0)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        Release();
        core_ = std::move(o.core_);
        gate_ = std::move(o.gate_);
        owner_ = std::move(o.owner_);
        units_ = std::exchange(o.units_, 0);
      }
      return *this;
    }
    ~Permit() { Release(); }
    // Gives the bytes and the sender's turn back now (once).
    void Release();

   private:
    friend class MessageBudget;
    Permit(std::shared_ptr<Core> core, std::shared_ptr<concurrency::AsyncSemaphore> gate, std::string owner)
        : core_(std::move(core)), gate_(std::move(gate)), owner_(std::move(owner)) {}
    std::shared_ptr<Core> core_;
    // The sender's share, of which the permit holds as many units as of the budget.
    std::shared_ptr<concurrency::AsyncSemaphore> gate_;
    std::string owner_;
    size_t units_ = 0;
  };

  // Takes `bytes` from the budget for a message from `sender` (a message larger than a sender's
  // share takes all of it), once the sender's share has room for it; none when `ctx` ended
  // first.
  concurrency::Task<std::optional<Permit>> Enter(size_t bytes, std::string_view sender,
                                                 const concurrency::Context& ctx);

  // Bytes taken now (for tests).
  size_t InUse() const;
  size_t Size() const;
  // Senders that hold or wait for a permit (for tests).
  size_t Senders() const;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace platform::net

// A bound on the memory that large messages from peers take while they are decoded and handled.
//
// A message's bytes are read as they arrive (the stream's flow control bounds them per
// connection), but decoding one turns it into objects that cost a few times its size, and those
// live until the message has been handled. Peer IDs cost nothing, so a bound per peer leaves the
// sum open: any number of peers could each have a message of the largest size in decoding at
// once. A large message takes its size from one budget shared by all peers of its owner and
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
// A caller takes a message's room in two steps. With only its length read, EnterShare takes
// the room in the sender's own share; the caller then reads the body and, with all its bytes
// in, EnterBudget takes the same room from the budget of all senders, held until the message
// has been handled. A message whose body is slow or never comes thus holds only its own
// sender's share, never room that other senders' messages need: the budget is held only by
// messages whose bytes have all arrived. What a sender's share bounds is then also the bytes of
// its bodies read but not yet let into the budget. A share must hold several messages, not one,
// because a sender's messages often come at once on streams of one connection: those that wait
// unread for the share hold the connection's flow-control credit, and with one message let in
// at a time the others could hold all of it, so the one let in could never finish arriving.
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
          shareUnits_(std::exchange(o.shareUnits_, 0)),
          budgetUnits_(std::exchange(o.budgetUnits_, 0)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        Release();
        core_ = std::move(o.core_);
        gate_ = std::move(o.gate_);
        owner_ = std::move(o.owner_);
        shareUnits_ = std::exchange(o.shareUnits_, 0);
        budgetUnits_ = std::exchange(o.budgetUnits_, 0);
      }
      return *this;
    }
    ~Permit() { Release(); }
    // Gives back what the permit holds, of the budget and of the sender's share, now (once).
    void Release();

    // Takes the room the permit holds in its sender's share from the budget of all senders too,
    // waiting (without a thread) in the line of those that wait for it. False when `ctx` ended
    // first: the permit then holds its share alone, as before. A permit of a small message, or
    // one that holds its room in the budget already, passes at once.
    concurrency::Task<bool> EnterBudget(const concurrency::Context& ctx);
    // EnterBudget, waiting at most `wait` within `ctx`.
    concurrency::Task<bool> EnterBudgetWithin(concurrency::Context ctx, concurrency::Context::Clock::duration wait);

   private:
    friend class MessageBudget;
    Permit(std::shared_ptr<Core> core, std::shared_ptr<concurrency::AsyncSemaphore> gate, std::string owner)
        : core_(std::move(core)), gate_(std::move(gate)), owner_(std::move(owner)) {}
    std::shared_ptr<Core> core_;
    // The sender's share, of which the permit holds shareUnits_; of the budget it holds
    // budgetUnits_ (none until EnterBudget, then as many as of the share).
    std::shared_ptr<concurrency::AsyncSemaphore> gate_;
    std::string owner_;
    size_t shareUnits_ = 0;
    size_t budgetUnits_ = 0;
  };

  // Takes room for `bytes` of a message from `sender` in the sender's share (a message larger
  // than a share takes all of it), waiting while the share is spent; none when `ctx` ended
  // first. The permit holds nothing of the budget until its EnterBudget.
  concurrency::Task<std::optional<Permit>> EnterShare(size_t bytes, std::string_view sender,
                                                      const concurrency::Context& ctx);
  // EnterShare, waiting at most `wait` within `ctx`.
  concurrency::Task<std::optional<Permit>> EnterShareWithin(size_t bytes, std::string sender, concurrency::Context ctx,
                                                            concurrency::Context::Clock::duration wait);

  // EnterShare and then the permit's EnterBudget, for a message whose bytes are all in already;
  // none when `ctx` ended before both (and then nothing is held).
  concurrency::Task<std::optional<Permit>> Enter(size_t bytes, std::string_view sender,
                                                 const concurrency::Context& ctx);

  // Bytes taken now (for tests).
  size_t InUse() const;
  size_t Size() const;
  // Senders that hold or wait for a permit (for tests).
  size_t Senders() const;
  // Bytes of `sender`'s share taken now (for tests).
  size_t ShareInUse(std::string_view sender) const;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace platform::net

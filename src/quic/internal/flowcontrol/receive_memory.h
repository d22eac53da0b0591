// The heap that received data holds on all connections of one endpoint (or of the endpoints
// that share one Config), with a bound. A connection's own bound (and its streams') keeps one
// peer from holding much; peer identities cost nothing to make, so many connections would
// still hold without end. Past this bound the endpoint refuses new connections and closes the
// connections that hold the most, until what the rest hold is within the bound again: an
// honest connection whose reader keeps up holds little, and keeps going at full speed.
//
// Threads: any thread. Charges come from the frame-handling tasks of many connections at once,
// refunds from whichever thread frees what was charged; the two sums sit on lines of their own.
// Relieve takes a lock and walks the members, but only once the bound is passed.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "platform/concurrency/mutex.h"
#include "quic/internal/flowcontrol/held_count.h"
#include "quic/internal/protocol/protocol.h"

namespace quic::flowcontrol {

class receiveMemory {
 public:
  // What an endpoint's received data may hold unless its Config names another bound.
  static constexpr ByteCount kDefaultBound = ByteCount{64} << 20;

  explicit receiveMemory(ByteCount bound) : bound_(bound) {}

  ByteCount bound() const { return bound_; }
  void charge(ByteCount n) { charged_.fetch_add(n, std::memory_order_relaxed); }
  void refund(ByteCount n) { refunded_.fetch_add(n, std::memory_order_relaxed); }
  // What is held now; exact while nothing moves meanwhile.
  ByteCount now() const {
    const ByteCount refunded = refunded_.load(std::memory_order_acquire);
    return charged_.load(std::memory_order_acquire) - refunded;
  }
  // Whether more than the bound is held. Cheap while well under it: the refunds' line is
  // looked at again only when the last refunds seen would put the sum over.
  bool over() {
    const ByteCount charged = charged_.load(std::memory_order_relaxed);
    if (charged - seenRefunded_.load(std::memory_order_relaxed) <= bound_) return false;
    const ByteCount refunded = refunded_.load(std::memory_order_relaxed);
    seenRefunded_.store(refunded, std::memory_order_relaxed);
    return charged - refunded > bound_;
  }

  // Whether the connections not yet ending hold more than the bound together: what new
  // connections are refused by. Connections being ended give their memory back as their
  // streams go, which their readers decide; until then they do not keep others out.
  bool full();

  // One connection: what its received data holds (its own count) and how it is ended.
  class member {
   public:
    ~member();

   private:
    friend class receiveMemory;
    member(receiveMemory* m, heldCount* held, std::function<void()> close)
        : memory_(m), held_(held), close_(std::move(close)) {}
    receiveMemory* memory_;
    heldCount* held_;
    std::function<void()> close_;
    bool closing_ = false;  // guarded by the memory's lock
  };
  // A connection joins for as long as it keeps the returned member (which must not outlive
  // this); `held` must stay valid until then. `close` ends the connection; it may be called
  // from any thread, at most once, and must not call back into this.
  std::unique_ptr<member> join(heldCount* held, std::function<void()> close);

  // Once the bound is passed: marks connections as ending until what the others hold is
  // within the bound, and ends every one of them but `self` (when self is one of them the
  // caller ends its own connection, and learns so from the result). Connections already
  // ending count as gone. Those whose reader never took anything go first, biggest first,
  // then the others, biggest first: a connection whose data is being read may hold a whole
  // window for a moment and is still worth its memory, one whose data sits was never read.
  bool relieve(const member* self);

  // Connections ended so far to bring the sum back under the bound (reports and tests).
  uint64_t relieved() const { return relieved_.load(std::memory_order_relaxed); }

 private:
  void leave(member* m);
  ByteCount endingLocked() const REQUIRES(mu_);

  alignas(64) std::atomic<ByteCount> charged_{0};
  alignas(64) std::atomic<ByteCount> refunded_{0};
  alignas(64) std::atomic<ByteCount> seenRefunded_{0};
  const ByteCount bound_;
  std::atomic<uint64_t> relieved_{0};
  platform::concurrency::Mutex mu_;
  std::vector<member*> members_ GUARDED_BY(mu_);
};

}  // namespace quic::flowcontrol

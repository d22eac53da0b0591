// A count of the heap bytes that received data holds (on a stream, or on all streams of a
// connection): added to by the one task that handles the connection's frames, taken from by
// whichever thread frees what was counted.
//
// The data path moves it once per frame and once per read, beside threads that read other
// streams, so neither side touches the other's cache line per step: the charging task keeps
// its own total and the refunds it saw last, and looks at the refunders' total again only
// when its own view passes the bound.
#pragma once

#include <atomic>

#include "quic/internal/protocol/protocol.h"

namespace quic::flowcontrol {

using protocol::ByteCount;

class heldCount {
 public:
  // From the charging task only (one at a time): a plain step, not a locked one.
  void charge(ByteCount n) {
    charged_.store(charged_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  // From the charging task only: whether more than `bound` is held. Refunds lag, so this errs
  // only towards counting too much, and only until the refunds are looked at.
  bool over(ByteCount bound) {
    const ByteCount charged = charged_.load(std::memory_order_relaxed);
    if (charged - seenRefunded_ <= bound) return false;
    seenRefunded_ = refunded_.load(std::memory_order_relaxed);
    return charged - seenRefunded_ > bound;
  }
  // From any thread, for something charged before.
  void refund(ByteCount n) { refunded_.fetch_add(n, std::memory_order_relaxed); }
  // All that was given back so far, from any thread.
  ByteCount refunded() const { return refunded_.load(std::memory_order_relaxed); }
  // What is held now; exact while nothing is charged or refunded meanwhile (reports, tests).
  ByteCount now() const {
    const ByteCount refunded = refunded_.load(std::memory_order_acquire);
    return charged_.load(std::memory_order_acquire) - refunded;
  }

 private:
  alignas(64) std::atomic<ByteCount> charged_{0};
  ByteCount seenRefunded_ = 0;
  alignas(64) std::atomic<ByteCount> refunded_{0};
};

}  // namespace quic::flowcontrol

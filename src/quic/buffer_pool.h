// Datagram buffers: fixed 1452-byte buffers from a process-wide pool, reference-counted while a
// datagram travels through the stack, so that receiving and sending allocate no datagram
// buffers in the steady state. The pool is thread-safe.
//
// The count is atomic because received STREAM frames point into their packet's buffer and
// hold a reference on it until the reader is done with their bytes, on the reader's thread,
// while the session goes on counting the datagram's other packets on its own. So a buffer
// is given back only by the step that takes its last reference (Drop, Release): a holder
// that reads the count and releases on zero (MaybeRelease) is only sound while no other
// thread can hold a reference.
#pragma once

#include <atomic>
#include <cstdint>

#include "quic/internal/protocol/protocol.h"

namespace quic {

struct packetBuffer {
  Bytes Slice;  // capacity always MaxReceivePacketSize
  std::atomic<int> refCount{0};

  // One owner more (a further coalesced packet of the same datagram, or a frame that points
  // into the datagram's bytes).
  void Split() { refCount.fetch_add(1, std::memory_order_relaxed); }
  // One owner less without giving the buffer back, for an owner that knows another one is
  // left; raises "negative packetBuffer refCount".
  void Decrement();
  // Gives the buffer back when no owner is left; only for a buffer no other thread refers to.
  void MaybeRelease();
  // One owner less, giving the buffer back when it was the last; any thread may call it.
  // Inline: a reader drops one reference per segment it has read.
  void Drop() {
    // The owner that takes the count to zero gives the buffer back; the others only count down.
    int before = refCount.fetch_sub(1, std::memory_order_acq_rel);
    if (before == 1) {
      giveBack();
    } else if (before <= 0) {
      negativeRefCount();
    }
  }
  // One owner less; the count must then be 0 ("packetBuffer refCount not zero").
  void Release();

 private:
  void giveBack();
  [[noreturn]] static void negativeRefCount();
};

// A buffer with one owner and its full length of 1452 bytes.
packetBuffer* getPacketBuffer();
// Buffers currently free in the pool (for tests).
size_t freePacketBuffers();

}  // namespace quic

// Datagram buffers: fixed 1452-byte buffers from a process-wide pool, reference-counted while a
// datagram travels through the stack, so that receiving and sending allocate no datagram
// buffers in the steady state. The count is not atomic: exactly one thread owns a buffer's
// bookkeeping at a time (hand-overs go through queues). The pool is thread-safe.
#pragma once

#include <cstdint>

#include "quic/internal/protocol/protocol.h"

namespace quic {

struct packetBuffer {
  Bytes Slice;  // capacity always MaxReceivePacketSize
  int refCount = 0;

  // One owner more (a further coalesced packet of the same datagram).
  void Split() { refCount++; }
  // One owner less without giving the buffer back; raises "negative packetBuffer refCount".
  void Decrement();
  // Gives the buffer back when no owner is left.
  void MaybeRelease();
  // One owner less; the count must then be 0 ("packetBuffer refCount not zero").
  void Release();
};

// A buffer with one owner and its full length of 1452 bytes.
packetBuffer* getPacketBuffer();
// Buffers currently free in the pool (for tests).
size_t freePacketBuffers();

}  // namespace quic

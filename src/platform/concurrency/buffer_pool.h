// A pool of reusable byte buffers for frame readers (secio, yamux, mplex, bitswap): take a
// buffer of a given length and give it back. Safe for concurrent use from any thread.
//
// Buffers come in power-of-two size classes from 64 bytes to 4 MiB; Get(n) returns a buffer
// of size n whose capacity is n's class, and Put returns it to that class (buffers of other
// capacities, and those above the largest class, are simply freed). Each class keeps at most
// a bounded number of idle buffers, so a burst does not pin its memory for ever. The
// contents of a buffer from Get are unspecified.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "platform/bytes.h"
#include "platform/concurrency/mutex.h"

namespace platform::concurrency {

class BufferPool {
 public:
  static constexpr size_t kMinClass = 64;
  static constexpr size_t kMaxClass = size_t{4} << 20;
  static constexpr size_t kClasses = 17;  // 64 B .. 4 MiB

  explicit BufferPool(size_t idlePerClass = 64) : idlePerClass_(idlePerClass) {}

  // The process-wide pool.
  static BufferPool& Shared();

  Bytes Get(size_t n);
  void Put(Bytes&& b);
  // Idle buffers held (for tests).
  size_t Idle();

 private:
  struct Class {
    Mutex mu;
    std::vector<Bytes> free GUARDED_BY(mu);
  };
  static int ClassOf(size_t n);

  const size_t idlePerClass_;
  std::array<Class, kClasses> classes_;
};

}  // namespace platform::concurrency

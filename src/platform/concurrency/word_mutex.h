// A mutex in one 32-bit word, for a lock that a data path takes once per packet: taking and
// giving back a free lock is one atomic step each, inline, with no call into the C library
// (whose mutex spends some fifty instructions per lock and unlock on its type and owner
// bookkeeping). A thread that finds it held sleeps on the word, never spins; the holder that
// gives it back wakes one sleeper only when one announced itself.
//
// Not for a CondVar (that one waits on a Mutex). Non-recursive; only the holder may unlock.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/concurrency/thread_annotations.h"

namespace platform::concurrency {

class CAPABILITY("mutex") WordMutex {
 public:
  WordMutex() = default;
  WordMutex(const WordMutex&) = delete;
  WordMutex& operator=(const WordMutex&) = delete;

  void lock() ACQUIRE() {
    uint32_t free = kFree;
    if (word_.compare_exchange_strong(free, kHeld, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
      return;
    }
    lockContended();
  }
  void unlock() RELEASE() {
    if (word_.exchange(kFree, std::memory_order_release) == kHeldWithSleepers) word_.notify_one();
  }
  bool try_lock() TRY_ACQUIRE(true) {
    uint32_t free = kFree;
    return word_.compare_exchange_strong(free, kHeld, std::memory_order_acquire,
                                         std::memory_order_relaxed);
  }

 private:
  static constexpr uint32_t kFree = 0, kHeld = 1, kHeldWithSleepers = 2;

  // Marks the word as having sleepers before every sleep, and takes the lock in that same
  // step once it is free: a thread that has slept leaves the mark when it takes the lock,
  // so that its unlock wakes whoever still sleeps (at worst one wake-up too many).
  [[gnu::noinline]] void lockContended() {
    while (word_.exchange(kHeldWithSleepers, std::memory_order_acquire) != kFree) {
      word_.wait(kHeldWithSleepers, std::memory_order_relaxed);
    }
  }

  std::atomic<uint32_t> word_{kFree};
};

// Holds a WordMutex from construction to destruction.
class SCOPED_CAPABILITY WordLock {
 public:
  explicit WordLock(WordMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WordLock() RELEASE() { mu_.unlock(); }
  WordLock(const WordLock&) = delete;
  WordLock& operator=(const WordLock&) = delete;

 private:
  WordMutex& mu_;
};

}  // namespace platform::concurrency

// Sleeping on a 32-bit word and waking its sleepers, straight through the kernel: for the few
// wait primitives that keep their own state in one atomic word and call the kernel only when
// a thread really sleeps. A wake-up may come without the word having changed, so every waiter
// checks its word again in a loop.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>

namespace platform::concurrency {

// Sleeps while `*word` holds `value`; returns at once if it no longer does (or spuriously).
inline void FutexWait(std::atomic<uint32_t>* word, uint32_t value) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, value, nullptr,
            nullptr, 0);
}

// Like FutexWait, until `deadline` at the latest (steady_clock is the kernel's monotonic clock,
// which the bitset wait takes as an absolute time); false once the deadline passed.
inline bool FutexWaitUntil(std::atomic<uint32_t>* word, uint32_t value,
                           std::chrono::steady_clock::time_point deadline) {
  auto since = deadline.time_since_epoch();
  if (since.count() < 0) return false;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(secs.count());
  ts.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count());
  long r = ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_BITSET_PRIVATE, value,
                     &ts, nullptr, FUTEX_BITSET_MATCH_ANY);
  return !(r == -1 && errno == ETIMEDOUT);
}

// Wakes one thread sleeping on `word`. It may be called on a word that is already gone: a
// waker that set the word's final value and only then wakes its sleeper cannot know whether the
// sleeper has meanwhile seen that value, returned and freed the word's memory. That is harmless
// here. A private futex is keyed by the process and the address alone, so the kernel neither
// reads nor writes the memory (an address no longer mapped is no fault either). At worst a
// thread that sleeps on a new word at the same address wakes once without cause, and every
// sleeper of this code (and of the C library) checks its word again when it wakes.
inline void FutexWakeOne(std::atomic<uint32_t>* word) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
            0);
}

}  // namespace platform::concurrency

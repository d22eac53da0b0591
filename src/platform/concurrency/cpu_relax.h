// A hint to the processor that this thread is spinning on a value another core will change:
// it yields the core's resources to its sibling thread and eases the memory traffic of the
// spin. For the short waits that take a lock or a hand-off from a thread that is running.
#pragma once

namespace platform::concurrency {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace platform::concurrency

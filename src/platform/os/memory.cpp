#include "platform/os/memory.h"

#include <atomic>

#include "platform/os/heap.h"

namespace platform::os {

namespace {
// Process-wide by nature: the allocator's arenas are.
std::atomic<uint64_t> g_since_trim{0};
}  // namespace

bool ReleaseAfterWork(uint64_t bytes) {
  if (bytes < kLargeWorkBytes) return false;
  const uint64_t total = g_since_trim.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  if (total < kTrimAfterBytes) return false;
  // One of the callers that crossed the mark trims; the others go on.
  uint64_t seen = total;
  while (seen >= kTrimAfterBytes) {
    if (g_since_trim.compare_exchange_weak(seen, 0, std::memory_order_relaxed)) {
      (void)TrimHeap();
      return true;
    }
  }
  return false;
}

}  // namespace platform::os

// Giving freed heap memory back to the system after large work. Moving a large file through
// the node (an add, a read, a download) allocates and frees a block-sized buffer per block on
// whichever threads run it; the allocator keeps what they free in each thread's arena for
// reuse, so the process stays hundreds of MiB larger than when idle long after the work ended.
// Work that moved many bytes reports them when it ends, and once enough have been reported
// since the last time the freed memory is handed back (malloc_trim). The cost of that is paid
// once per many megabytes moved, never per request. Safe to call from any thread.
#pragma once

#include <cstdint>

namespace platform::os {

// Work below this size is not counted: many small answers at once reuse the same freed memory
// over and over, and a trim each few dozen of them would cost more than it returns.
inline constexpr uint64_t kLargeWorkBytes = uint64_t{8} << 20;
// Bytes of large work reported since the last trim past which the next report trims.
inline constexpr uint64_t kTrimAfterBytes = uint64_t{32} << 20;

// Reports the end of work that moved `bytes` bytes; counts it when it is large work, and trims
// when the count since the last trim reaches kTrimAfterBytes. Returns true when this call
// trimmed.
bool ReleaseAfterWork(uint64_t bytes);

}  // namespace platform::os

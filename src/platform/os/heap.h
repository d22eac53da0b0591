// The process heap's free memory back to the system. The C library's allocator keeps memory
// that was freed inside its arenas for later use and gives back only what lies at the top of
// each; after a burst of large buffers (a file passing through the block exchange, hundreds of
// MiB in blocks of a quarter MiB, allocated and freed on many threads) the freed pieces sit
// between live ones and the resident size stays near its peak for good. TrimHeap hands every
// free page of every arena back (the pages stay mapped and cost nothing until used again).
// Any thread may call; it takes the allocator's locks one arena at a time, for a few ms.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::os {

// Returns the heap's free pages to the system; whether any memory was released.
bool TrimHeap();

// Allocations of at least this size get pages of their own, which go back to the system as
// they are freed.
inline constexpr size_t kOwnPagesFrom = size_t{1} << 20;

// Fixes the size from which allocations get pages of their own at kOwnPagesFrom, for the whole
// process; the program calls it once, first thing. Left to itself the allocator raises that
// size to the largest buffer freed so far (up to 32 MiB), so after the first few messages of
// some MiB (requests read whole, their decoding) every later one is carved from an arena, and
// each thread's arena keeps what such buffers freed: a node under a flood of large messages
// grew by some 80 MiB that way, three times what it held. Blocks of a quarter MiB stay in the
// arenas, which reuse them at no cost. Whether the allocator took the setting.
bool KeepLargeBuffersOutOfArenas();

// Decides when a burst of traffic is over: Note is told a running total of bytes moved at a
// steady interval; it answers true once when at least `threshold` bytes moved since the last
// true and fewer than `quietBelow` moved since the previous Note (the burst has ended; a
// trickle, such as peers repeating their want lists, does not keep it going). Not thread-safe:
// one owner calls it.
class BurstEnd {
 public:
  explicit BurstEnd(uint64_t threshold, uint64_t quietBelow = 1) : threshold_(threshold), quietBelow_(quietBelow) {}
  bool Note(uint64_t total) {
    const bool quiet = total - last_ < quietBelow_;
    last_ = total;
    if (!quiet || total - atLastEnd_ < threshold_) return false;
    atLastEnd_ = total;
    return true;
  }

 private:
  uint64_t threshold_;
  uint64_t quietBelow_;
  uint64_t last_ = 0;
  uint64_t atLastEnd_ = 0;
};

}  // namespace platform::os

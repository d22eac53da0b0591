#include "platform/os/heap.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include <cstdint>
#include <vector>

namespace platform::os {
namespace {

// The running totals an owner reads at each interval, and when a burst counts as over: only
// after a quiet interval, only once per burst, and only for a burst of at least the threshold.
TEST(BurstEnd, AnswersOnceAfterEachLargeEnoughBurstHasGoneQuiet) {
  struct Case {
    const char* what;
    std::vector<uint64_t> totals;
    std::vector<bool> want;
  };
  const Case cases[] = {
      {"idle", {0, 0, 0}, {false, false, false}},
      {"a burst, then quiet once, then still quiet", {50, 120, 120, 120}, {false, false, true, false}},
      {"too small a burst", {40, 40, 40}, {false, false, false}},
      {"small bursts that add up", {60, 60, 90, 90, 130, 130}, {false, false, false, false, false, true}},
      {"a second burst after the first", {150, 150, 200, 300, 300}, {false, true, false, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BurstEnd b(100);
    std::vector<bool> got;
    for (uint64_t t : c.totals) got.push_back(b.Note(t));
    EXPECT_EQ(got, c.want);
  }
}

// An interval that moved fewer than the quiet threshold's bytes counts as quiet: a steady
// trickle after a burst (peers repeating their want lists) no longer keeps the burst from ever
// ending, while an interval at the threshold still counts as traffic.
TEST(BurstEnd, ATrickleBelowTheQuietThresholdEndsTheBurst) {
  struct Case {
    const char* what;
    std::vector<uint64_t> totals;
    std::vector<bool> want;
  };
  const Case cases[] = {
      {"a burst, then a trickle", {150, 155, 160, 165}, {false, true, false, false}},
      {"a trickle at the threshold is traffic", {150, 160, 170, 171}, {false, false, false, true}},
      {"a trickle that adds up to a burst", {150, 159, 168, 177, 186, 195, 204, 213, 222, 231, 240, 249, 258, 267},
       {false, true, false, false, false, false, false, false, false, false, false, false, false, true}},
      {"too small a burst", {40, 45, 50}, {false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BurstEnd b(100, 10);
    std::vector<bool> got;
    for (uint64_t t : c.totals) got.push_back(b.Note(t));
    EXPECT_EQ(got, c.want);
  }
}

// Buffers of some MiB freed one after another: each gets pages of its own and gives them back
// as it is freed, the second as the first, instead of the allocator raising its threshold to
// the first one's size and carving the second from an arena that keeps it. The setting is made
// at a program's start, before its heap has grown: the allocator carves even a large buffer from
// room its arena already has, so the check runs in a fresh process of its own, as the program
// starts, and not after whatever the tests before it left in this one's heap.
int LargeBuffersInAFreshProcess() {
  if (!KeepLargeBuffersOutOfArenas()) return 1;
  for (size_t size : {kOwnPagesFrom, 3 * kOwnPagesFrom, 2 * kOwnPagesFrom, 6 * kOwnPagesFrom}) {
    const size_t mappedBefore = ::mallinfo2().hblkhd;
    void* p = std::malloc(size);
    if (p == nullptr) return 2;
    std::memset(p, 0x5a, size);
    if (::mallinfo2().hblkhd < mappedBefore + size) {
      std::fprintf(stderr, "%zu bytes came from an arena\n", size);
      return 3;
    }
    std::free(p);
    if (::mallinfo2().hblkhd > mappedBefore) {
      std::fprintf(stderr, "%zu bytes were kept after their free\n", size);
      return 4;
    }
  }
  return 0;
}

TEST(Heap, LargeBuffersGiveTheirPagesBackEveryTime) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator takes no settings of the C library's";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(LargeBuffersInAFreshProcess()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace platform::os

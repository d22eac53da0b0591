#include "platform/os/heap.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace platform::os

#include "platform/os/memory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace platform::os {
namespace {

int64_t RssKiB() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

// What moving a large file leaves behind: block-sized buffers allocated and freed on a thread
// of their own (so in an arena of their own), below the size the allocator maps separately,
// between small allocations that outlive them (the records, names and nodes that stay). The
// freed buffers are holes the allocator cannot give back at its top: they stay resident with
// the process until they are handed back.
void ChurnOnAThread(size_t total, std::vector<void*>* keep) {
  std::thread([&] {
    std::vector<char*> bufs;
    for (size_t done = 0; done < total; done += 100 * 1024) {
      char* b = static_cast<char*>(std::malloc(100 * 1024));
      for (size_t i = 0; i < 100 * 1024; i += 4096) b[i] = 1;  // touched, so resident
      bufs.push_back(b);
      keep->push_back(std::malloc(64));
    }
    for (char* b : bufs) std::free(b);
  }).join();
}

TEST(ReleaseAfterWork, SmallWorkIsNotCountedAndLargeWorkTrimsOncePastTheMark) {
  EXPECT_FALSE(ReleaseAfterWork(0));
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(ReleaseAfterWork(kLargeWorkBytes - 1));
  EXPECT_FALSE(ReleaseAfterWork(kTrimAfterBytes / 2));
  EXPECT_TRUE(ReleaseAfterWork(kTrimAfterBytes / 2));
  // The count starts again after a trim.
  EXPECT_FALSE(ReleaseAfterWork(kTrimAfterBytes / 2));
  EXPECT_TRUE(ReleaseAfterWork(kTrimAfterBytes));
}

TEST(ReleaseAfterWork, FreedBuffersOfLargeWorkGoBackToTheSystem) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's own allocator keeps freed memory in quarantine, out of the C library's reach";
#endif
  std::vector<void*> keep;
  keep.reserve(2000);
  const int64_t before = RssKiB();
  ChurnOnAThread(size_t{128} << 20, &keep);
  const int64_t held = RssKiB();
  // The reproduction: the freed buffers are still resident.
  ASSERT_GT(held - before, 96 * 1024) << "before " << before << " KiB, after " << held << " KiB";
  EXPECT_TRUE(ReleaseAfterWork(uint64_t{128} << 20));
  const int64_t after = RssKiB();
  EXPECT_LT(after - before, 32 * 1024) << "before " << before << " KiB, held " << held
                                       << " KiB, after " << after << " KiB";
  for (void* k : keep) std::free(k);
}

}  // namespace
}  // namespace platform::os

#include "client/core/globals.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace client::core {
namespace {

// Writers and readers on every value at once: each read sees a whole written value (TSan checks
// the rest).
TEST(ProcessValuesTest, ConcurrentReadsSeeWholeValues) {
  const std::string a(200, 'a'), b(300, 'b');
  SetNowRepoPath(a);
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 2000; ++i) {
        SetNowRepoPath((i + w) % 2 ? a : b);
        NowRepoLimit.store(i);
        IsRepoPathChange.store(i % 2 == 0);
        SwitchMint(i % 2 == 0);
      }
    });
  }
  std::atomic<int> torn{0};
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        std::string p = NowRepoPath();
        if (p != a && p != b) ++torn;
        (void)NowRepoLimit.load();
        (void)IsRepoPathChange.load();
        (void)StartTime.load();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn, 0);
}

TEST(ProcessValuesTest, MintSwitchSetsTheStartTime) {
  InitStartTime();
  EXPECT_GT(StartTime.load(), 1600000000);
  SwitchMint(false);
  EXPECT_FALSE(StartMint.load());
  EXPECT_EQ(StartTime.load(), 0);
  SwitchMint(true);
  EXPECT_TRUE(StartMint.load());
  EXPECT_GT(StartTime.load(), 1600000000);
}

}  // namespace
}  // namespace client::core

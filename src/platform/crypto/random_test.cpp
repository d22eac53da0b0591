#include "platform/crypto/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

namespace platform::crypto {
namespace {

TEST(Random, FillsWholeBuffersWithUnrelatedBytes) {
  EXPECT_TRUE(RandomBytes(0).empty());
  Bytes a = RandomBytes(4096);
  Bytes b = RandomBytes(4096);
  ASSERT_EQ(a.size(), 4096u);
  EXPECT_NE(a, b);
  // Every byte value turns up in 4 KiB of good random bytes (missing one: p < 1e-6); a fill that
  // stops early or repeats a short pattern fails this.
  std::set<uint8_t> seen(a.begin(), a.end());
  EXPECT_EQ(seen.size(), 256u);
  // The tail of a buffer is written too.
  std::vector<uint8_t> buf(64, 0);
  RandomFill(std::span(buf).subspan(32));
  EXPECT_EQ(std::count(buf.begin(), buf.begin() + 32, 0), 32);
  EXPECT_LT(std::count(buf.begin() + 32, buf.end(), 0), 8);
}

TEST(Random, ThreadsDrawDifferentBytes) {
  constexpr int kThreads = 4;
  std::vector<Bytes> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back([&got, i] { got[i] = RandomBytes(32); });
  for (auto& t : threads) t.join();
  std::set<Bytes> distinct(got.begin(), got.end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads));
}

}  // namespace
}  // namespace platform::crypto

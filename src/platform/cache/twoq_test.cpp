#include "platform/cache/twoq.h"

#include <gtest/gtest.h>

namespace platform::cache {
namespace {

using Cache = TwoQueueCache<int, int>;

TEST(TwoQueueCache, SizesAreChecked) {
  EXPECT_EQ(Cache::New(0).error().Text(), "invalid size");
  EXPECT_EQ(Cache::New(-3).error().Text(), "invalid size");
  EXPECT_EQ(Cache::New(4, 1.5).error().Text(), "invalid recent ratio");
  EXPECT_EQ(Cache::New(4, 0.25, -1).error().Text(), "invalid ghost ratio");
  EXPECT_TRUE(Cache::New(1).has_value());
}

TEST(TwoQueueCache, OneTimeKeysDoNotPushOutKeysInUse) {
  auto c = *Cache::New(4, 0.25, 0.5);
  for (int k = 1; k <= 2; ++k) {
    c.Add(k, k * 10);
    ASSERT_NE(c.Get(k), nullptr);  // used twice: frequent
  }
  for (int k = 100; k < 120; ++k) c.Add(k, k);  // a burst of one-time keys
  EXPECT_EQ(c.Len(), 4u);
  ASSERT_NE(c.Get(1), nullptr);
  EXPECT_EQ(*c.Get(1), 10);
  ASSERT_NE(c.Get(2), nullptr);
  EXPECT_FALSE(c.Contains(100));
  EXPECT_TRUE(c.Contains(119));
}

TEST(TwoQueueCache, ARememberedKeyReturnsAsFrequent) {
  auto c = *Cache::New(2, 0.5, 1.0);
  c.Add(1, 1);
  c.Add(2, 2);
  c.Add(3, 3);  // pushes 1 out, remembered
  EXPECT_FALSE(c.Contains(1));
  c.Add(1, 11);  // back: straight to the frequent list
  EXPECT_TRUE(c.Contains(1));
  EXPECT_EQ(*c.Get(1), 11);
  EXPECT_LE(c.Len(), 2u);
  // Updating keeps one entry.
  c.Add(1, 12);
  EXPECT_EQ(*c.Get(1), 12);
  EXPECT_LE(c.Len(), 2u);
}

}  // namespace
}  // namespace platform::cache

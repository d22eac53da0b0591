#include "platform/error.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

Result<int> Half(int x) {
  if (x % 2 != 0) return Err("odd number");
  return x / 2;
}

TEST(Error, WrapJoinsTextsAndKeepsCode) {
  Error root("copyright", 7, "insufficient funds");
  Error mid = Error::Wrap(root, "deliver");
  Error top = Error::Wrap(mid, "block 5");
  EXPECT_EQ(top.Text(), "block 5: deliver: insufficient funds");
  EXPECT_EQ(top.Message(), "block 5");
  EXPECT_EQ(top.Codespace(), "copyright");
  EXPECT_EQ(top.Code(), 7u);
  EXPECT_EQ(top.Root().Message(), "insufficient funds");
  EXPECT_TRUE(top.Is(Error("copyright", 7, "other text")));
  EXPECT_FALSE(top.Is(Error("copyright", 8, "insufficient funds")));
  EXPECT_TRUE(top.Is(Error("deliver")));
  EXPECT_FALSE(top.Is(Error("nothing")));
}

TEST(Error, ResultCarriesValueOrError) {
  ASSERT_TRUE(Half(4).has_value());
  EXPECT_EQ(*Half(4), 2);
  auto r = Half(3);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "odd number");
}

TEST(Error, PanicCarriesExactText) {
  try {
    throw ErrorPanic(Error("negative coin amount"));
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "negative coin amount");
  }
}

}  // namespace
}  // namespace platform

#include "framework/types/staking.h"

#include <gtest/gtest.h>

#include "framework/types/time_bytes.h"

namespace framework::types {
namespace {

TEST(Staking, ConsensusPower) {
  struct Case {
    int64_t tokens, power;
  };
  for (const Case& c : {Case{999999, 0}, Case{1000000, 1}, Case{2999999, 2}, Case{-1500000, -1}}) {
    EXPECT_EQ(TokensToConsensusPower(Int::NewInt(c.tokens)), c.power) << c.tokens;
  }
  EXPECT_TRUE(TokensFromConsensusPower(0).IsZero());
  EXPECT_EQ(TokensFromConsensusPower(3).Int64(), 3000000);
  EXPECT_EQ(TokensFromConsensusPower(INT64_MIN).String(), "-9223372036854775808000000");
  auto [huge, ok] = Int::NewIntFromString("9223372036854775808000000");
  ASSERT_TRUE(ok);
  EXPECT_THROW(TokensToConsensusPower(huge), platform::Panic);
}

TEST(Staking, BondStatus) {
  EXPECT_EQ(String(BondStatus::Unbonded), "Unbonded");
  EXPECT_EQ(String(BondStatus::Unbonding), "Unbonding");
  EXPECT_EQ(String(BondStatus::Bonded), "Bonded");
  EXPECT_THROW(String(static_cast<BondStatus>(3)), platform::Panic);
  EXPECT_TRUE(Equal(BondStatus::Bonded, BondStatus::Bonded));
}

TEST(TimeBytes, SortableUTCText) {
  using platform::gotext::Time;
  using platform::gotext::Zone;
  Time t = Time::Date(2021, 1, 28, 8, 5, 3, 500000000);
  EXPECT_EQ(FormatTimeBytes(t), "2021-01-28T08:05:03.500000000");
  EXPECT_EQ(FormatTimeBytes(Time::Unix(0, 0)), "1970-01-01T00:00:00.000000000");
  EXPECT_EQ(FormatTimeBytes(Time::Date(1969, 12, 31, 23, 59, 59, 999999999)),
            "1969-12-31T23:59:59.999999999");
  EXPECT_LT(FormatTimeBytes(t), FormatTimeBytes(t.Add(1)));
  // A time shown in another zone is written as the same instant in UTC.
  EXPECT_EQ(FormatTimeBytes(Time::Date(2021, 1, 28, 16, 5, 3, 500000000, Zone::CST())),
            "2021-01-28T08:05:03.500000000");
}

}  // namespace
}  // namespace framework::types

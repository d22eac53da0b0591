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
  using namespace std::chrono;
  sys_days d = 2021y / January / 28;
  auto t = d + 8h + 5min + 3s + 500ms;
  EXPECT_EQ(FormatTimeBytes(t), "2021-01-28T08:05:03.500000000");
  EXPECT_EQ(FormatTimeBytes(sys_days(1970y / 1 / 1) + nanoseconds(0)), "1970-01-01T00:00:00.000000000");
  EXPECT_EQ(FormatTimeBytes(sys_days(1969y / 12 / 31) + 23h + 59min + 59s + 999999999ns),
            "1969-12-31T23:59:59.999999999");
  EXPECT_LT(FormatTimeBytes(t), FormatTimeBytes(t + 1ns));
}

}  // namespace
}  // namespace framework::types

#include "framework/x/auth/vesting/types.h"

#include <gtest/gtest.h>

#include "framework/x/auth/types/codec.h"
#include "framework/x/testutil/init.h"
#include "platform/testing/expect_panic.h"

namespace framework::x::auth::vesting {
namespace {

namespace ft = framework::types;

AccAddress Addr(uint8_t b) { return AccAddress(platform::Bytes(20, b)); }
Coins Kqz(int64_t n) { return n == 0 ? Coins{} : ft::NewCoins({ft::NewInt64Coin("kqz", n)}); }
BlockTime At(int64_t s) { return BlockTime::Unix(s, 999'999'999); }  // the fraction is dropped
types::BaseAccount Holding(int64_t n) { return types::NewBaseAccount(Addr(1), Kqz(n), nullptr, 4, 2); }

class VestingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testutil::InitModules(); }
};

TEST_F(VestingTest, VestedAndVestingOverTime) {
  auto cont = NewContinuousVestingAccount(Holding(1000), 0, 3);
  auto delayed = NewDelayedVestingAccount(Holding(1000), 50);
  auto periodic = NewPeriodicVestingAccount(Holding(12), 100, Periods{{10, Kqz(5)}, {20, Kqz(7)}});
  const struct {
    const VestingAccount* acc;
    int64_t now;
    std::string vested, vesting;
  } cases[] = {
      {&cont, 0, "", "1000kqz"},       {&cont, 1, "333kqz", "667kqz"},   {&cont, 2, "667kqz", "333kqz"},
      {&cont, 3, "1000kqz", ""},       {&cont, 9, "1000kqz", ""},        {&delayed, 49, "", "1000kqz"},
      {&delayed, 50, "1000kqz", ""},   {&periodic, 109, "", "12kqz"},    {&periodic, 110, "5kqz", "7kqz"},
      {&periodic, 129, "5kqz", "7kqz"}, {&periodic, 130, "12kqz", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now);
    EXPECT_EQ(c.acc->GetVestedCoins(At(c.now)).String(), c.vested);
    EXPECT_EQ(c.acc->GetVestingCoins(At(c.now)).String(), c.vesting);
  }
  EXPECT_EQ(periodic.GetEndTime(), 130);
}

TEST_F(VestingTest, ValidateInItsOrder) {
  auto periodic = NewPeriodicVestingAccount(Holding(12), 100, Periods{{10, Kqz(5)}, {20, Kqz(7)}});
  auto wrongEnd = periodic;
  wrongEnd.BaseVesting.EndTime = 131;
  auto wrongSum = periodic;
  wrongSum.BaseVesting.OriginalVesting = Kqz(13);
  auto overDelegated = NewDelayedVestingAccount(Holding(10), 5);
  overDelegated.BaseVesting.DelegatedVesting = Kqz(11);
  const struct {
    const types::Account* acc;
    std::string text;
  } cases[] = {
      {&periodic, ""},
      {&wrongEnd, "vesting end time does not match length of all vesting periods"},
      {&wrongSum, "original vesting coins does not match the sum of all coins in vesting periods"},
      {&overDelegated, "delegated vesting amount cannot be greater than original vesting amount"},
  };
  for (const auto& c : cases) {
    auto r = c.acc->Validate();
    if (c.text.empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.text);
    }
  }
  EXPECT_EQ(NewContinuousVestingAccount(Holding(1), 7, 7).Validate().error().Text(),
            "vesting start-time cannot be before end-time");
}

TEST_F(VestingTest, DelegationTrackingAndSpendable) {
  // Balance 100, all of it vesting, 60 still vesting at t=40 (vesting 0..100).
  auto acc = NewContinuousVestingAccount(Holding(100), 0, 100);
  EXPECT_EQ(acc.GetVestingCoins(At(40)).String(), "60kqz");
  EXPECT_EQ(acc.SpendableCoins(At(40)).String(), "40kqz");
  acc.TrackDelegation(At(40), Kqz(80));
  EXPECT_EQ(acc.GetDelegatedVesting().String(), "60kqz");
  EXPECT_EQ(acc.GetDelegatedFree().String(), "20kqz");
  (void)acc.SetCoins(Kqz(20));  // the bank takes the delegated coins off the balance
  EXPECT_EQ(acc.SpendableCoins(At(40)).String(), "20kqz");
  acc.TrackUndelegation(Kqz(30));
  EXPECT_EQ(acc.GetDelegatedFree().String(), "");
  EXPECT_EQ(acc.GetDelegatedVesting().String(), "50kqz");

  EXPECT_PANIC(acc.TrackDelegation(At(40), Coins{ft::NewInt64Coin("kqz", 0)}),
               "delegation attempt with zero coins or insufficient funds");
  EXPECT_PANIC(acc.TrackDelegation(At(40), Kqz(21)), "delegation attempt with zero coins or insufficient funds");
  EXPECT_PANIC(acc.TrackUndelegation(Coins{ft::NewInt64Coin("kqz", 0)}), "undelegation attempt with zero coins");
  // A bare base vesting account spends its whole balance.
  EXPECT_EQ(acc.BaseVesting.SpendableCoins(At(0)).String(), "20kqz");
}

TEST_F(VestingTest, JsonFormsInBaseUnits) {
  auto delayed = NewDelayedVestingAccount(Holding(1'000'000), 50);
  std::string j = *delayed.MarshalJSON();
  EXPECT_EQ(j, R"({"address":")" + Addr(1).String() +
                   R"(","coins":[{"denom":"kqz","amount":"1000000"}],"public_key":"","account_number":4,"sequence":2,)"
                   R"("original_vesting":[{"denom":"kqz","amount":"1000000"}],"delegated_free":[],"delegated_vesting":[],"end_time":50})");
  EXPECT_EQ(NewContinuousVestingAccount(Holding(1), 0, 9).MarshalJSON()->find("start_time"), std::string::npos);
  EXPECT_NE(NewContinuousVestingAccount(Holding(1), 3, 9).MarshalJSON()->find(R"("start_time":3)"), std::string::npos);
}

TEST_F(VestingTest, EveryKindRoundTripsThroughJsonAndStore) {
  auto periodic = NewPeriodicVestingAccount(Holding(12), 100, Periods{{10, Kqz(5)}, {20, Kqz(7)}});
  periodic.BaseVesting.DelegatedFree = Kqz(3);
  std::vector<std::shared_ptr<const types::Account>> accounts = {
      std::make_shared<ContinuousVestingAccount>(NewContinuousVestingAccount(Holding(9), 1, 8)),
      std::make_shared<DelayedVestingAccount>(NewDelayedVestingAccount(Holding(9), 8)),
      std::make_shared<PeriodicVestingAccount>(periodic),
      std::make_shared<BaseVestingAccount>(NewDelayedVestingAccount(Holding(9), 8).BaseVesting),
  };
  const auto& cdc = types::ModuleCdc();
  for (const auto& acc : accounts) {
    std::string json = cdc.MustMarshalJSON(acc);
    std::shared_ptr<const types::Account> fromJson;
    ASSERT_TRUE(cdc.UnmarshalJSON(json, fromJson)) << json;
    EXPECT_EQ(cdc.MustMarshalJSON(fromJson), json);
    auto bz = cdc.MustMarshalBinaryBare(acc);
    std::shared_ptr<const types::Account> fromStore;
    ASSERT_TRUE(cdc.UnmarshalBinaryBare(bz, fromStore));
    EXPECT_EQ(cdc.MustMarshalBinaryBare(fromStore), bz);
    EXPECT_EQ(fromStore->String(), acc->String());
  }
  EXPECT_EQ(periodic.GetVestingPeriods().String(),
            "Vesting Periods:\n\t\tLength: 10\n\tAmount: 5kqz, Length: 20\n\tAmount: 7kqz");
}

}  // namespace
}  // namespace framework::x::auth::vesting

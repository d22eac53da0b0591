#include "framework/x/simulation/simulation.h"

#include <gtest/gtest.h>

#include "framework/x/auth/simulation/simulation.h"
#include "framework/x/auth/types/codec.h"
#include "framework/x/bank/simulation/simulation.h"
#include "framework/x/supply/simulation/simulation.h"
#include "framework/x/testutil/chain_fixture.h"
#include "platform/testing/expect_panic.h"

namespace framework::x::simulation {
namespace {

namespace ft = framework::types;

class SimulationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testutil::InitModules(); }
  Rand r_{42};
};

TEST_F(SimulationTest, RandomValuesStayInTheirRanges) {
  EXPECT_EQ(RandPositiveInt(r_, ft::Int::NewInt(0)).error().Text(), "max too small");
  for (int i = 0; i < 50; ++i) {
    EXPECT_TRUE(RandPositiveInt(r_, ft::Int::NewInt(1))->Equal(ft::Int::NewInt(1)));
    EXPECT_TRUE(RandPositiveInt(r_, ft::Int::NewInt(2))->Equal(ft::Int::NewInt(1)));
    auto v = *RandPositiveInt(r_, ft::Int::NewInt(1000));
    EXPECT_TRUE(v.GTE(ft::Int::NewInt(1)) && v.LT(ft::Int::NewInt(1000)));
    std::string s = RandStringOfLength(r_, i);
    EXPECT_EQ(s.size(), static_cast<size_t>(i));
    for (char c : s) EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(c)));
    ft::Dec d = RandomDecAmount(r_, ft::Dec::NewDec(5));
    EXPECT_TRUE(!d.IsNegative() && d.LTE(ft::Dec::NewDec(5)));
  }
  EXPECT_EQ(RandStringOfLength(r_, 0), "");
  ft::Context ctx;
  EXPECT_TRUE(RandomFees(r_, ctx, {})->empty());
  EXPECT_TRUE(RandSubsetCoins(r_, {}).empty());
  ft::Coins one{ft::NewInt64Coin("kqz", 9)};
  auto subset = RandSubsetCoins(r_, one);
  ASSERT_EQ(subset.size(), 1u);
  EXPECT_EQ(subset[0].Denom, "kqz");
  EXPECT_TRUE(RandSubsetCoins(r_, ft::Coins{ft::Coin{"kqz", ft::Int::NewInt(0)}}).empty());
  EXPECT_EQ(NewSimParamChange("bank", "sendenabled", nullptr).ComposedKey(), "bank/sendenabled");
}

TEST_F(SimulationTest, TransitionMatrices) {
  EXPECT_EQ(CreateTransitionMatrix({{1, 2, 3}, {1, 2}, {1, 2, 3}}).error().Text(),
            "transition matrix: non-square matrix provided, error on row 1");
  const auto& live = DefaultLivenessTransitionMatrix();
  EXPECT_EQ(live.Totals(), (std::vector<int>{100, 80, 1006}));
  EXPECT_EQ(DefaultBlockSizeTransitionMatrix().Totals(), (std::vector<int>{100, 100, 100}));
  int seen[3] = {0, 0, 0};
  for (int i = 0; i < 3000; ++i) {
    int s = live.NextState(r_, 0);
    ASSERT_TRUE(s >= 0 && s < 2);  // no weight moves state 0 to state 2
    ++seen[s];
  }
  EXPECT_GT(seen[0], seen[1]);
}

TEST_F(SimulationTest, AuthGenesisAccountsAndDecoder) {
  SimulationState st;
  std::map<std::string, std::string> genesis;
  st.Cdc = &testutil::AppCodec();
  st.Rand = &r_;
  st.GenState = &genesis;
  st.InitialStake = 1000;
  st.NumBonded = 1;
  st.GenTimestamp = platform::proto::Time::Unix(1'000'000, 0);
  for (uint8_t i = 1; i <= 40; ++i) {
    testutil::TestKey k(i);
    st.Accounts.push_back(Account{k.priv, k.pub, k.addr});
  }
  st.AppParams["max_memo_characters"] = "\"300\"";
  auth::simulation::RandomizedGenState(st);
  auth::types::GenesisState g;
  ASSERT_TRUE(auth::types::ModuleCdc().UnmarshalJSON(genesis["auth"], g));
  EXPECT_EQ(g.Params.MaxMemoCharacters, 300u);
  auto accounts = g.GetAccounts();
  ASSERT_EQ(accounts.size(), 40u);
  int vesting = 0;
  for (size_t i = 0; i < accounts.size(); ++i) {
    auto* v = dynamic_cast<auth::vesting::VestingAccount*>(accounts[i].get());
    if (i <= 1) { EXPECT_EQ(v, nullptr); }
    if (!v) continue;
    ++vesting;
    EXPECT_GT(v->GetEndTime(), 1'000'000);
    EXPECT_LE(v->GetEndTime(), 1'000'000 + 2'591'999);
  }
  EXPECT_GT(vesting, 0);

  KVPair a{platform::ToBytes("globalAccountNumber"), auth::types::ModuleCdc().MustMarshalBinaryLengthPrefixed(uint64_t{5})};
  KVPair b{a.Key, auth::types::ModuleCdc().MustMarshalBinaryLengthPrefixed(uint64_t{6})};
  EXPECT_EQ(auth::simulation::DecodeStore(testutil::AppCodec(), a, b), "GlobalAccNumberA: 5\nGlobalAccNumberB: 6");
  EXPECT_PANIC(auth::simulation::DecodeStore(testutil::AppCodec(), {{0x02}, {}}, {{0x02}, {}}), "invalid account key 02");
  EXPECT_PANIC(supply::simulation::DecodeStore(testutil::AppCodec(), {{0x07}, {}}, {{0x07}, {}}), "invalid supply key 07");
  EXPECT_EQ(auth::simulation::ParamChanges(r_).size(), 3u);

  bank::simulation::RandomizedGenState(st);
  EXPECT_TRUE(genesis["bank"] == R"({"send_enabled":true})" || genesis["bank"] == R"({"send_enabled":false})");
  supply::simulation::RandomizedGenState(st);
  EXPECT_EQ(genesis["supply"], R"({"supply":[{"denom":"kqz","amount":"41000"}]})");
}

}  // namespace
}  // namespace framework::x::simulation

#include "framework/x/mint/types/types.h"

#include <gtest/gtest.h>

#include <any>
#include <string>
#include <vector>

#include "framework/x/mint/module.h"
#include "framework/client/context/context.h"
#include "framework/x/testutil/rest.h"
#include "framework/x/testutil/init.h"

namespace framework::x::mint::types {
namespace {

namespace ft = framework::types;

class MintTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testutil::InitModules();
    InitCodec();
  }
};

Dec D(const char* text) { return Dec::MustNewDecFromStr(text); }

TEST_F(MintTest, InflationMovesTowardsTheGoalWithinTheBounds) {
  const Params p = DefaultParams();
  const Minter m = DefaultInitialMinter();
  struct Case {
    const char* bonded;
    const char* want;
  };
  for (const auto& c : std::vector<Case>{{"0", "0.130000020597257079"},
                                         {"0.5", "0.130000005226169707"},
                                         {"0.67", "0.130000000000000000"},
                                         {"1", "0.129999989855082334"}}) {
    EXPECT_EQ(m.NextInflationRate(p, D(c.bonded)).String(), c.want) << c.bonded;
  }
  // The maximum first, the minimum last: with equal bounds the answer is always that value.
  Params tight = p;
  tight.InflationMax = D("0.1");
  tight.InflationMin = D("0.1");
  EXPECT_EQ(m.NextInflationRate(tight, D("0")).String(), "0.100000000000000000");
  EXPECT_EQ(m.NextInflationRate(tight, D("1")).String(), "0.100000000000000000");
  Params crossed = p;
  crossed.InflationMax = D("0.05");
  crossed.InflationMin = D("0.08");
  EXPECT_EQ(m.NextInflationRate(crossed, D("0")).String(), "0.080000000000000000");
  // A rate exactly at a bound stays.
  EXPECT_EQ(NewMinter(D("0.2"), Dec::ZeroDec()).NextInflationRate(p, D("0.67")).String(), "0.200000000000000000");
}

TEST_F(MintTest, ProvisionsOfAYearAndOfABlock) {
  const Params p = DefaultParams();
  EXPECT_EQ(DefaultInitialMinter().NextAnnualProvisions(p, ft::Int::NewInt(1'000'000'000'000)).String(),
            "130000000000.000000000000000000");
  const Minter m = NewMinter(D("0.13"), Dec::NewDec(130'000'000'000));
  EXPECT_EQ(m.BlockProvision(p).String(), "20597kqz");
  Params bad = p;
  bad.MintDenom = "X";
  EXPECT_THROW((void)m.BlockProvision(bad), platform::Panic);
}

TEST_F(MintTest, ParameterChecksInOrder) {
  auto with = [](auto set) {
    Params p = DefaultParams();
    set(p);
    return p;
  };
  struct Case {
    Params p;
    std::string want;  // empty: valid
  };
  const std::vector<Case> cases = {
      {DefaultParams(), ""},
      {with([](Params& p) { p.MintDenom = "   "; }), "mint denom cannot be blank"},
      {with([](Params& p) { p.MintDenom = "K"; }), "invalid denom: K"},
      {with([](Params& p) { p.InflationRateChange = D("1"); }), ""},
      {with([](Params& p) { p.InflationRateChange = D("1.000000000000000001"); }),
       "inflation rate change too large: 1.000000000000000001"},
      {with([](Params& p) { p.InflationMax = D("-0.000000000000000001"); }),
       "max inflation cannot be negative: -0.000000000000000001"},
      {with([](Params& p) { p.InflationMin = D("1.000000000000000001"); }),
       "min inflation too large: 1.000000000000000001"},
      {with([](Params& p) { p.GoalBonded = D("1"); }), ""},
      {with([](Params& p) { p.GoalBonded = D("-0.000000000000000001"); }),
       "goal bonded cannot be negative: -0.000000000000000001"},
      // The inflation rule divides by the goal.
      {with([](Params& p) { p.GoalBonded = Dec::ZeroDec(); }), "goal bonded must be positive: 0.000000000000000000"},
      {with([](Params& p) { p.BlocksPerYear = 0; }), "blocks per year must be positive: 0"},
      {with([](Params& p) { p.InflationMax = D("0.05"); }),
       "max inflation (0.050000000000000000) must be greater than or equal to min inflation (0.070000000000000000)"},
      // A single-value check fails before the bounds' order is looked at.
      {with([](Params& p) {
         p.InflationMax = D("0.05");
         p.BlocksPerYear = 0;
       }),
       "blocks per year must be positive: 0"},
  };
  for (const auto& c : cases) {
    auto r = c.p.Validate();
    EXPECT_EQ(r ? std::string() : r.error().Text(), c.want) << c.p.String();
  }
  EXPECT_EQ(validateBlocksPerYear(std::any(int64_t{5})).error().Text(), "invalid parameter type: int64");

  Params p = DefaultParams();
  std::vector<std::string> keys;
  for (const auto& pair : p.GetParamSetPairs()) keys.push_back(pair.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"MintDenom", "InflationRateChange", "InflationMax", "InflationMin",
                                            "GoalBonded", "BlocksPerYear"}));
  EXPECT_EQ(p.String(),
            "Minting Params:\n  Mint Denom:             kqz\n  Inflation Rate Change:  0.130000000000000000\n"
            "  Inflation Max:          0.200000000000000000\n  Inflation Min:          0.070000000000000000\n"
            "  Goal Bonded:            0.670000000000000000\n  Blocks Per Year:        6311520\n");
}

TEST_F(MintTest, GenesisOfTheModuleBasic) {
  const AppModuleBasic basic;
  EXPECT_EQ(basic.Name(), "mint");
  const auto genesis = basic.DefaultGenesis();
  EXPECT_EQ(genesis,
            R"({"minter":{"inflation":"0.130000000000000000","annual_provisions":"0.000000000000000000"},)"
            R"("params":{"mint_denom":"kqz","inflation_rate_change":"0.130000000000000000",)"
            R"("inflation_max":"0.200000000000000000","inflation_min":"0.070000000000000000",)"
            R"("goal_bonded":"0.670000000000000000","blocks_per_year":"6311520"}})");
  EXPECT_TRUE(basic.ValidateGenesis(genesis));
  auto bad = basic.ValidateGenesis("{");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind("failed to unmarshal mint genesis state: ", 0), 0u);

  // The parameters are checked before the minter; a zero rate passes.
  GenesisState gs = DefaultGenesisState();
  gs.Minter_.Inflation = D("-0.1");
  EXPECT_EQ(ValidateGenesis(gs).error().Text(), "mint parameter Inflation should be positive, is -0.100000000000000000");
  gs.Params_.BlocksPerYear = 0;
  EXPECT_EQ(ValidateGenesis(gs).error().Text(), "blocks per year must be positive: 0");
  gs = DefaultGenesisState();
  gs.Minter_.Inflation = Dec::ZeroDec();
  EXPECT_TRUE(ValidateGenesis(gs));
}

// The routes are mounted nowhere in this system; a node without a minting querier answers their
// query with an error, which the routes pass on with status 500.
TEST_F(MintTest, QueryRoutesPassTheHeightAndTheQueryError) {
  platform::http::Router router;
  AppModuleBasic().RegisterRESTRoutes(framework::client::context::CLIContext(), router);
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  for (const auto& c : std::vector<Case>{
           {"/minting/parameters", 500, R"({"error":"no RPC client defined"})"},
           {"/minting/inflation?height=-1", 400, R"({"error":"height must be equal or greater than zero"})"},
           {"/minting/annual-provisions", 500, R"({"error":"no RPC client defined"})"},
       }) {
    const auto [status, body] = testutil::Get(router, c.target);
    EXPECT_EQ(status, c.status) << c.target;
    EXPECT_EQ(body, c.body) << c.target;
  }
}

}  // namespace
}  // namespace framework::x::mint::types

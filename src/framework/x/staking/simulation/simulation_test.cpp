// The staking simulation: the store decoder by key prefix (empty index values included), the
// random parameters and genesis (reproducible, fixed values used unchanged), the operations'
// skips on an empty store, and a seeded run of 50 blocks that keeps the supply invariant and
// repeats itself under the same seed.
#include "framework/x/staking/simulation/simulation.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "framework/x/simulation/driver.h"
#include "framework/x/staking/types/genesis.h"
#include "framework/x/staking/types/keys.h"
#include "framework/x/testutil/sim_app.h"

namespace framework::x::staking::simulation {
namespace {

namespace ft = framework::types;
using nlohmann::json;

const platform::amino::Codec& Cdc() { return testutil::SimCodec(); }

platform::Bytes Key(uint8_t prefix) { return {prefix, 1, 2, 3}; }
ft::ValAddress Val(uint8_t b) { return ft::ValAddress(platform::Bytes(20, b)); }
ft::AccAddress Acc(uint8_t b) { return ft::AccAddress(platform::Bytes(20, b)); }

TEST(StakingSimulation, DecodeStoreByPrefix) {
  const auto& cdc = Cdc();
  auto accounts = testutil::SimAccounts(1);
  auto val = types::NewValidator(Val(1), accounts[0].PubKey, types::Description{});
  auto del = types::NewDelegation(Acc(2), Val(1), ft::Dec::NewDec(5));
  auto ubd = types::NewUnbondingDelegation(Acc(2), Val(1), 3, types::Time::Unix(100, 0), ft::Int::NewInt(4));
  auto red = types::NewRedelegation(Acc(2), Val(1), Val(3), 3, types::Time::Unix(100, 0), ft::Int::NewInt(4),
                                    ft::Dec::NewDec(4));
  auto lp = [&](const auto& v) { return *cdc.MarshalBinaryLengthPrefixed(v); };
  const platform::Bytes valBytes(20, 9);
  struct Case {
    const char* what;
    sim::KVPair a, b;
    std::string want;  // the text, or the failure's text prefixed with "error: "
  };
  const std::vector<Case> cases = {
      {"last total power", {Key(0x12), lp(ft::Int::NewInt(10))}, {Key(0x12), lp(ft::Int::NewInt(11))}, "10\n11"},
      {"validator", {Key(0x21), lp(val)}, {Key(0x21), lp(val)}, val.String() + "\n" + val.String()},
      {"power index", {Key(0x23), valBytes}, {Key(0x23), valBytes},
       ft::ValAddress(valBytes).String() + "\n" + ft::ValAddress(valBytes).String()},
      {"last power", {Key(0x11), valBytes}, {Key(0x11), {}}, ft::ValAddress(valBytes).String() + "\n" + ft::ValAddress().String()},
      {"delegation", {Key(0x31), lp(del)}, {Key(0x31), lp(del)}, del.String() + "\n" + del.String()},
      {"unbonding", {Key(0x32), lp(ubd)}, {Key(0x32), lp(ubd)}, ubd.String() + "\n" + ubd.String()},
      {"redelegation", {Key(0x34), lp(red)}, {Key(0x34), lp(red)}, red.String() + "\n" + red.String()},
      // The by-validator index entries hold no value: they read as the empty record.
      {"unbonding index", {Key(0x33), {}}, {Key(0x33), {}},
       types::UnbondingDelegation{}.String() + "\n" + types::UnbondingDelegation{}.String()},
      {"redelegation index", {Key(0x35), {}}, {Key(0x35), lp(red)},
       types::Redelegation{}.String() + "\n" + red.String()},
      {"destination index", {Key(0x36), {}}, {Key(0x36), {}}, "error: invalid staking key prefix 36"},
      {"queue", {Key(0x41), {}}, {Key(0x41), {}}, "error: invalid staking key prefix 41"},
      {"historical", {Key(0x50), {}}, {Key(0x50), {}}, "error: invalid staking key prefix 50"},
      {"garbage delegation", {Key(0x31), {0xff, 0xff}}, {Key(0x31), lp(del)}, "error: "},
      {"empty delegation", {Key(0x31), {}}, {Key(0x31), lp(del)}, "error: "},
  };
  for (const auto& c : cases) {
    auto r = DecodeStore(cdc, c.a, c.b);
    const std::string got = r ? *r : "error: " + r.error().Text();
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.what;
    if (c.want == "error: ") {
      EXPECT_FALSE(r) << c.what;
    }
  }
}

TEST(StakingSimulation, RandomParameters) {
  sim::Rand r(11);
  for (int i = 0; i < 500; ++i) {
    const int64_t t = GenUnbondingTime(r);
    EXPECT_TRUE(t >= int64_t{60} * 1'000'000'000 && t <= int64_t{518'399} * 1'000'000'000) << t;
    EXPECT_EQ(t % 1'000'000'000, 0);
    const int v = GenMaxValidators(r);
    EXPECT_TRUE(v >= 1 && v <= 250) << v;
  }
  auto changes = ParamChanges(r);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].ComposedKey(), "staking/MaxValidators");
  EXPECT_EQ(changes[1].ComposedKey(), "staking/UnbondingTime");
  sim::Rand r1(3), r2(3);
  const std::string maxVals = changes[0].SimValue(r1);
  EXPECT_EQ(maxVals, changes[0].SimValue(r2));
  EXPECT_NE(maxVals.front(), '"');
  const std::string unbond = changes[1].SimValue(r1);
  EXPECT_EQ(unbond.front(), '"');
  EXPECT_EQ(unbond.back(), '"');
}

TEST(StakingSimulation, GenesisIsReproducibleAndTakesFixedValues) {
  const auto& cdc = Cdc();
  const auto accounts = testutil::SimAccounts(4);
  auto run = [&](uint64_t seed, sim::AppParams params, int64_t bonded) {
    sim::Rand r(seed);
    std::map<std::string, std::string> genState;
    sim::SimulationState state;
    state.AppParams = std::move(params);
    state.Cdc = &cdc;
    state.Rand = &r;
    state.GenState = &genState;
    state.Accounts = accounts;
    state.InitialStake = 1000;
    state.NumBonded = bonded;
    ::testing::internal::CaptureStdout();
    auto res = RandomizedGenState(state);
    const std::string out = ::testing::internal::GetCapturedStdout();
    if (!res) return std::make_tuple(std::string("error: ") + res.error().Text(), int64_t{0}, state.UnbondTime);
    EXPECT_EQ(out.rfind("Selected randomly generated staking parameters:\n", 0), 0u) << out;
    return std::make_tuple(genState["staking"], r.Int63(), state.UnbondTime);
  };
  const auto [first, nextA, unbondA] = run(42, {}, 3);
  const auto [again, nextB, unbondB] = run(42, {}, 3);
  EXPECT_EQ(first, again);
  EXPECT_EQ(nextA, nextB);
  types::GenesisState gs;
  ASSERT_TRUE(cdc.UnmarshalJSON(first, gs)) << first;
  EXPECT_EQ(gs.Params.UnbondingTime, unbondA);
  EXPECT_EQ(gs.Params.MaxEntries, 7);
  EXPECT_EQ(gs.Params.HistoricalEntries, 3);
  EXPECT_EQ(gs.Params.BondDenom, "kqz");
  ASSERT_EQ(gs.Validators.size(), 3u);
  ASSERT_EQ(gs.Delegations.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const auto& v = gs.Validators[i];
    EXPECT_EQ(v.OperatorAddress.Bytes().size(), 20u);
    EXPECT_TRUE(std::equal(v.OperatorAddress.Bytes().begin(), v.OperatorAddress.Bytes().end(),
                           accounts[i].Address.Bytes().begin()));
    EXPECT_EQ(v.Tokens.String(), "1000");
    EXPECT_TRUE(v.Commission.Rates.Rate.LTE(v.Commission.Rates.MaxRate));
    EXPECT_TRUE(v.Commission.Rates.MaxRate.IsPositive());
    EXPECT_EQ(gs.Delegations[i].DelegatorAddress, accounts[i].Address);
  }
  // Fixed values are used unchanged, outside the generators' ranges too, and draw nothing.
  sim::AppParams fixed;
  fixed["unbonding_time"] = "\"5000000000\"";
  fixed["max_validators"] = "400";
  const auto [fixedState, nextFixed, unbondFixed] = run(42, fixed, 0);
  EXPECT_EQ(nextFixed, sim::Rand(42).Int63());
  EXPECT_EQ(unbondFixed, 5'000'000'000);
  auto j = json::parse(fixedState)["params"];
  EXPECT_EQ(j["unbonding_time"], "5000000000");
  EXPECT_EQ(j["max_validators"], 400);
  // More bonded accounts than accounts is refused.
  EXPECT_EQ(std::get<0>(run(42, {}, 5)).rfind("error: ", 0), 0u);
}

TEST(StakingSimulation, OperationsSkipOnAnEmptyStore) {
  testutil::SimApp app;
  const auto accounts = testutil::SimAccounts(3);
  app.InitChain(testutil::SimApp::Genesis(accounts, 1'000'000, {}));
  std::shared_ptr<const keeper::Keeper> k = app.stakingKeeper;
  auto ops = WeightedOperations({}, Cdc(), app.ak, k);
  ASSERT_EQ(ops.size(), 5u);
  EXPECT_EQ(ops[0].Weight, 100);
  EXPECT_EQ(ops[1].Weight, 5);
  EXPECT_EQ(ops[2].Weight, 100);
  sim::AppParams weights;
  weights[OpWeightMsgEditValidator] = "7";
  EXPECT_EQ(WeightedOperations(weights, Cdc(), app.ak, k)[1].Weight, 7);

  engine::abci::types::RequestBeginBlock begin;
  begin.Header.ChainID = "simulation";
  begin.Header.Height = 2;
  begin.Header.Time = platform::proto::Time::Unix(1'600'000'000, 0);
  (void)app.app->BeginBlock(begin);
  const auto ctx = app.app->NewContext(false, begin.Header);
  sim::Rand r(5);
  for (size_t i = 1; i < ops.size(); ++i) {
    auto res = ops[i].Op(r, *app.app, ctx, accounts, "simulation");
    ASSERT_TRUE(res) << i << ": " << res.error().Text();
    EXPECT_EQ(res->first.Route, "staking");
    EXPECT_EQ(res->first.Name, "no-operation");
    EXPECT_FALSE(res->first.OK);
  }
  // Create validator works on the empty store and signs with the account's key.
  auto created = ops[0].Op(r, *app.app, ctx, accounts, "simulation");
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_TRUE(created->first.OK);
  EXPECT_EQ(created->first.Name, "create_validator");
  EXPECT_EQ(app.stakingKeeper->GetAllValidators(ctx).size(), 1u);
}

// 50 blocks of the five operations over a genesis with two bonded validators: the supply
// invariant holds after every block, operations succeed, and the same seed runs the same
// operations while another seed does not.
TEST(StakingSimulation, SeededRunKeepsTheSupply) {
  const auto accounts = testutil::SimAccounts(8);
  auto runWith = [&](uint64_t seed) {
    testutil::SimApp app;
    sim::Rand genRand(seed);
    std::map<std::string, std::string> genState;
    sim::SimulationState state;
    state.Cdc = &Cdc();
    state.Rand = &genRand;
    state.GenState = &genState;
    state.Accounts = accounts;
    state.InitialStake = 5'000'000;
    state.NumBonded = 2;
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(RandomizedGenState(state));
    ::testing::internal::GetCapturedStdout();
    app.InitChain(testutil::SimApp::Genesis(accounts, 100'000'000, genState));
    std::shared_ptr<const keeper::Keeper> k = app.stakingKeeper;
    sim::DriverConfig cfg;
    cfg.Seed = seed;
    cfg.NumBlocks = 50;
    auto log = sim::SimulateFromSeed(*app.app, WeightedOperations({}, Cdc(), app.ak, k), accounts, cfg,
                                     [&](const ft::Context& ctx) { return app.SupplyInvariant(ctx); });
    EXPECT_TRUE(log) << log.error().Text();
    return log ? *log : std::vector<sim::OperationRecord>{};
  };
  const auto a = runWith(7);
  ASSERT_EQ(a.size(), 500u);
  std::map<std::string, int> delivered;
  for (const auto& rec : a) {
    if (rec.Msg.OK) delivered[rec.Msg.Name]++;
  }
  EXPECT_GT(delivered["create_validator"], 0);
  EXPECT_GT(delivered["delegate"], 0);
  EXPECT_GT(delivered["begin_unbonding"] + delivered["begin_redelegate"], 0);
  EXPECT_EQ(runWith(7), a);
  EXPECT_NE(runWith(8), a);
}

}  // namespace
}  // namespace framework::x::staking::simulation

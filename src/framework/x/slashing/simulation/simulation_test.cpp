// The slashing simulation: the store decoder by key prefix, the ranges of the random parameters,
// a reproducible random genesis that takes fixed values without drawing, the weights and the
// unjail operation's skips over real keepers.
#include "framework/x/slashing/simulation/simulation.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "framework/x/slashing/keeper/test_common.h"
#include "framework/x/slashing/types/types.h"
#include "framework/x/testutil/init.h"
#include "framework/x/testutil/test_app.h"
#include "framework/x/simulation/driver.h"
#include "framework/x/staking/simulation/simulation.h"
#include "framework/x/testutil/sim_app.h"

namespace framework::x::slashing::simulation {
namespace {

namespace ft = framework::types;
namespace st = slashing::types;
using nlohmann::json;

sim::AppParams Params(std::initializer_list<std::pair<const std::string, std::string>> values) {
  sim::AppParams p;
  p.insert(values);
  return p;
}

const platform::amino::Codec& Cdc() {
  testing::InitSlashing();
  return testutil::AppCodec();
}

platform::Bytes Key(uint8_t prefix) { return {prefix, 1, 2, 3}; }

TEST(SlashingSimulation, DecodeStoreByPrefix) {
  const auto& cdc = Cdc();
  st::ValidatorSigningInfo a, b;
  a.StartHeight = 5;
  b.MissedBlocksCounter = 3;
  b.Tombstoned = true;
  auto pub = testing::ConsKey(1);
  struct Case {
    const char* what;
    sim::KVPair kvA, kvB;
    std::string want;  // the text, or the failure's text prefixed with "error: "
  };
  const std::vector<Case> cases = {
      {"signing information",
       {Key(0x01), *cdc.MarshalBinaryLengthPrefixed(a)},
       {Key(0x01), *cdc.MarshalBinaryLengthPrefixed(b)},
       a.String() + "\n" + b.String()},
      {"missed flags",
       {Key(0x02), *cdc.MarshalBinaryLengthPrefixed(true)},
       {Key(0x02), *cdc.MarshalBinaryLengthPrefixed(false)},
       "missedA: true\nmissedB: false"},
      {"public keys",
       {Key(0x03), *cdc.MarshalBinaryLengthPrefixed(pub)},
       {Key(0x03), *cdc.MarshalBinaryLengthPrefixed(pub)},
       "PubKeyA: " + *ft::Bech32ifyPubKey(ft::Bech32PubKeyTypeAccPub, *pub) +
           "\nPubKeyB: " + *ft::Bech32ifyPubKey(ft::Bech32PubKeyTypeAccPub, *pub)},
      {"another prefix", {Key(0x04), {}}, {Key(0x04), {}}, "error: invalid slashing key prefix 04"},
      {"prefix 0xab", {Key(0xab), {}}, {Key(0xab), {}}, "error: invalid slashing key prefix AB"},
      {"garbage value", {Key(0x02), {0xff, 0xff}}, {Key(0x02), {}}, "error: "},
  };
  for (const auto& c : cases) {
    auto r = DecodeStore(cdc, c.kvA, c.kvB);
    const std::string got = r ? *r : "error: " + r.error().Text();
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.what;
    if (c.want == "error: ") { EXPECT_FALSE(r) << c.what; }
  }
}

TEST(SlashingSimulation, RandomParametersStayInRange) {
  sim::Rand r(7);
  const ft::Dec one = ft::Dec::OneDec();
  for (int i = 0; i < 500; ++i) {
    auto minSigned = GenMinSignedPerWindow(r);
    EXPECT_TRUE(!minSigned.IsNegative() && minSigned.LTE(ft::Dec::NewDecWithPrec(9, 1))) << minSigned.String();
    auto doubleSign = GenSlashFractionDoubleSign(r);
    EXPECT_TRUE(doubleSign.GTE(one.Quo(ft::Dec::NewDec(50))) && doubleSign.LTE(one)) << doubleSign.String();
    auto downtime = GenSlashFractionDowntime(r);
    EXPECT_TRUE(downtime.GTE(one.Quo(ft::Dec::NewDec(200))) && downtime.LTE(one)) << downtime.String();
  }
  // Each change draws from the source it is given, as quoted JSON text.
  auto changes = ParamChanges(r);
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0].ComposedKey(), "slashing/SignedBlocksWindow");
  EXPECT_EQ(changes[1].ComposedKey(), "slashing/MinSignedPerWindow");
  EXPECT_EQ(changes[2].ComposedKey(), "slashing/SlashFractionDowntime");
  sim::Rand r1(3), r2(3);
  for (const auto& c : changes) {
    const std::string v = c.SimValue(r1);
    EXPECT_EQ(v, c.SimValue(r2));
    ASSERT_GE(v.size(), 2u);
    EXPECT_EQ(v.front(), '"');
    EXPECT_EQ(v.back(), '"');
  }
  const int window = std::stoi(changes[0].SimValue(r1).substr(1));
  EXPECT_TRUE(window >= 10 && window <= 999) << window;
}

TEST(SlashingSimulation, GenesisIsReproducibleAndTakesFixedValues) {
  const auto& cdc = Cdc();
  auto run = [&](uint64_t seed, sim::AppParams params) {
    sim::Rand r(seed);
    std::map<std::string, std::string> genState;
    sim::SimulationState state;
    state.AppParams = std::move(params);
    state.Cdc = &cdc;
    state.Rand = &r;
    state.GenState = &genState;
    ::testing::internal::CaptureStdout();
    auto res = RandomizedGenState(state);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(res);
    EXPECT_EQ(out.rfind("Selected randomly generated slashing parameters:\n", 0), 0u) << out;
    return std::make_pair(genState["slashing"], r.Int63());
  };
  const auto [first, nextA] = run(42, {});
  const auto [again, nextB] = run(42, {});
  EXPECT_EQ(first, again);
  EXPECT_EQ(nextA, nextB);
  st::GenesisState gs;
  ASSERT_TRUE(cdc.UnmarshalJSON(first, gs));
  EXPECT_TRUE(gs.Params.SignedBlocksWindow >= 10 && gs.Params.SignedBlocksWindow <= 999);
  EXPECT_GE(gs.Params.DowntimeJailDuration, int64_t{60} * 1'000'000'000);
  EXPECT_LE(gs.Params.DowntimeJailDuration, int64_t{86'399} * 1'000'000'000);
  EXPECT_TRUE(gs.SigningInfos.empty());

  // All five fixed: the source is not touched, and the values are taken as given.
  sim::AppParams fixed = Params({{"signed_blocks_window", "\"100\""},
                          {"min_signed_per_window", "\"0.500000000000000000\""},
                          {"downtime_jail_duration", "\"600000000000\""},
                          {"slash_fraction_double_sign", "\"0.050000000000000000\""},
                          {"slash_fraction_downtime", "\"0.010000000000000000\""}});
  const auto [fixedState, nextFixed] = run(42, fixed);
  EXPECT_EQ(nextFixed, sim::Rand(42).Int63());
  auto j = json::parse(fixedState)["params"];
  EXPECT_EQ(j["signed_blocks_window"], "100");
  EXPECT_EQ(j["min_signed_per_window"], "0.500000000000000000");
  EXPECT_EQ(j["downtime_jail_duration"], "600000000000");
}

TEST(SlashingSimulation, UnjailWeightAndSkips) {
  testing::SlashFixture f;
  testutil::TestApp app;
  const auto& cdc = Cdc();
  auto k = std::shared_ptr<const keeper::Keeper>(std::shared_ptr<void>(), f.k.get());
  std::shared_ptr<const staking::keeper::Keeper> sk = f.sk;
  EXPECT_EQ(WeightedOperations({}, cdc, f.chain.ak, k, sk).front().Weight, 100);
  EXPECT_EQ(WeightedOperations(Params({{OpWeightMsgUnjail, "0"}}), cdc, f.chain.ak, k, sk).front().Weight, 0);

  auto op = SimulateMsgUnjail(f.chain.ak, k, sk);
  sim::Rand r(1);
  auto expectSkip = [&](const std::vector<sim::Account>& accounts, const char* what) {
    auto res = op(r, *app.app, f.ctx, accounts, "copyright");
    ASSERT_TRUE(res) << what << ": " << res.error().Text();
    EXPECT_EQ(res->first.Route, "slashing") << what;
    EXPECT_EQ(res->first.Name, "no-operation") << what;
    EXPECT_FALSE(res->first.OK) << what;
  };
  expectSkip({}, "no validator");
  auto val = f.Create(1, 10);
  expectSkip({}, "no simulated account for the operator");
  sim::Account operatorAcc;
  const auto valOperator = val.GetOperator();
  const auto opBytes = valOperator.Bytes();
  operatorAcc.Address = ft::AccAddress(platform::Bytes(opBytes.begin(), opBytes.end()));
  expectSkip({operatorAcc}, "not jailed");
}

// 50 blocks of the unjail operation beside staking's operations, over a random slashing and
// staking genesis: the supply invariant holds after every block and the same seed runs the same
// operations.
TEST(SlashingSimulation, SeededRunKeepsTheSupply) {
  const auto accounts = testutil::SimAccounts(6);
  const auto& cdc = testutil::SimCodec();
  auto runWith = [&](uint64_t seed) {
    testutil::SimApp app;
    sim::Rand genRand(seed);
    std::map<std::string, std::string> genState;
    sim::SimulationState state;
    state.Cdc = &cdc;
    state.Rand = &genRand;
    state.GenState = &genState;
    state.Accounts = accounts;
    state.InitialStake = 5'000'000;
    state.NumBonded = 2;
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(staking::simulation::RandomizedGenState(state));
    EXPECT_TRUE(RandomizedGenState(state));
    ::testing::internal::GetCapturedStdout();
    app.InitChain(testutil::SimApp::Genesis(accounts, 100'000'000, genState));
    std::shared_ptr<const keeper::Keeper> k = app.slashingKeeper;
    std::shared_ptr<const staking::keeper::Keeper> sk = app.stakingKeeper;
    auto ops = WeightedOperations({}, cdc, app.ak, k, sk);
    for (auto& op : staking::simulation::WeightedOperations({}, cdc, app.ak, sk)) ops.push_back(std::move(op));
    sim::DriverConfig cfg;
    cfg.Seed = seed;
    auto log = sim::SimulateFromSeed(*app.app, ops, accounts, cfg,
                                     [&](const ft::Context& ctx) { return app.SupplyInvariant(ctx); });
    EXPECT_TRUE(log) << log.error().Text();
    return log ? *log : std::vector<sim::OperationRecord>{};
  };
  const auto a = runWith(33);
  ASSERT_EQ(a.size(), 500u);
  int unjailTried = 0, delivered = 0;
  for (const auto& rec : a) {
    if (rec.Msg.Route == "slashing") ++unjailTried;
    if (rec.Msg.OK) ++delivered;
  }
  EXPECT_GT(unjailTried, 0);
  EXPECT_GT(delivered, 0);
  EXPECT_EQ(runWith(33), a);
}

}  // namespace
}  // namespace framework::x::slashing::simulation

// The distribution simulation: the store decoder by key prefix, the random genesis (reproducible,
// naming a community account so that the chain accepts it), the operations' skips, the proposal
// contents, and a seeded run of 50 blocks that keeps the supply invariant and repeats itself
// under the same seed.
#include "framework/x/distribution/simulation/simulation.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "framework/x/distribution/genesis.h"
#include "framework/x/distribution/types/proposal.h"
#include "framework/x/distribution/types/types.h"
#include "framework/x/simulation/driver.h"
#include "framework/x/staking/simulation/simulation.h"
#include "framework/x/testutil/sim_app.h"

namespace framework::x::distribution::simulation {
namespace {

namespace ft = framework::types;
namespace dt = distribution::types;
using nlohmann::json;

const platform::amino::Codec& Cdc() { return testutil::SimCodec(); }

platform::Bytes Key(uint8_t prefix) { return {prefix, 1, 2, 3}; }

ft::DecCoins Kqz(int64_t n) { return ft::NewDecCoins({ft::NewDecCoinFromDec("kqz", ft::Dec::NewDec(n))}); }

TEST(DistributionSimulation, DecodeStoreByPrefix) {
  const auto& cdc = Cdc();
  const platform::Bytes addr(20, 5);
  dt::ValidatorSlashEvent slash{3, ft::Dec::NewDecWithPrec(5, 2)};
  struct Case {
    const char* what;
    sim::KVPair a, b;
    std::string want;  // the text, or the failure's text prefixed with "error: "
  };
  const std::vector<Case> cases = {
      {"fee pool", {Key(0x00), dt::EncodeFeePool({Kqz(4)})}, {Key(0x00), dt::EncodeFeePool({Kqz(5)})},
       "community_pool: " + Kqz(4).String() + "\ncommunity_pool: " + Kqz(5).String()},
      {"proposer", {Key(0x01), addr}, {Key(0x01), addr},
       ft::ConsAddress(addr).String() + "\n" + ft::ConsAddress(addr).String()},
      {"outstanding", {Key(0x02), dt::EncodeDecCoins(Kqz(1))}, {Key(0x02), dt::EncodeDecCoins(Kqz(2))},
       Kqz(1).String() + "\n" + Kqz(2).String()},
      {"withdraw address", {Key(0x03), addr}, {Key(0x03), addr},
       ft::AccAddress(addr).String() + "\n" + ft::AccAddress(addr).String()},
      {"starting info", {Key(0x04), dt::EncodeStartingInfo({2, ft::Dec::NewDec(7), 9})},
       {Key(0x04), dt::EncodeStartingInfo({2, ft::Dec::NewDec(7), 9})}, "previous_period: 2 stake: 7.000000000000000000"},
      {"historical", {Key(0x05), dt::EncodeHistorical({Kqz(1), 2})}, {Key(0x05), dt::EncodeHistorical({Kqz(1), 2})},
       "cumulative_reward_ratio: " + Kqz(1).String() + " reference_count: 2"},
      {"current", {Key(0x06), dt::EncodeCurrent({Kqz(3), 4})}, {Key(0x06), dt::EncodeCurrent({Kqz(3), 4})},
       "rewards: " + Kqz(3).String() + " period: 4"},
      {"commission", {Key(0x07), dt::EncodeDecCoins(Kqz(6))}, {Key(0x07), dt::EncodeDecCoins(Kqz(6))},
       Kqz(6).String() + "\n" + Kqz(6).String()},
      {"slash event", {Key(0x08), dt::EncodeSlashEvent(slash)}, {Key(0x08), dt::EncodeSlashEvent(slash)},
       slash.String() + "\n" + slash.String()},
      // The key binding records begin with the text "pubkey".
      {"key binding", {dt::GetBindValidatorPubkeyKey("x"), {}}, {dt::GetBindValidatorPubkeyKey("x"), {}},
       "error: invalid distribution key prefix 70"},
      {"other", {Key(0x09), {}}, {Key(0x09), {}}, "error: invalid distribution key prefix 09"},
      {"garbage", {Key(0x02), {0xff, 0x01}}, {Key(0x02), {}}, "error: "},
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

TEST(DistributionSimulation, RandomParametersAndChanges) {
  sim::Rand r(9);
  int enabled = 0;
  for (int i = 0; i < 500; ++i) {
    for (const auto& d : {GenCommunityTax(r), GenBaseProposerReward(r), GenBonusProposerReward(r)}) {
      EXPECT_TRUE(d.GTE(ft::Dec::NewDecWithPrec(1, 2)) && d.LTE(ft::Dec::NewDecWithPrec(30, 2))) << d.String();
    }
    enabled += GenWithdrawEnabled(r) ? 1 : 0;
  }
  EXPECT_GT(enabled, 400);
  EXPECT_LT(enabled, 500);
  auto changes = ParamChanges(r);
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0].ComposedKey(), "distribution/communitytax");
  EXPECT_EQ(changes[1].ComposedKey(), "distribution/baseproposerreward");
  EXPECT_EQ(changes[2].ComposedKey(), "distribution/bonusproposerreward");
  const std::string v = changes[0].SimValue(r);
  EXPECT_EQ(v.size(), 22u) << v;  // "0.xx0000000000000000" quoted
  EXPECT_EQ(v.front(), '"');
}

// The random genesis names the first simulation account as community account, and the chain
// loads it (a genesis without one is refused by the distribution store).
TEST(DistributionSimulation, GenesisIsReproducibleAndLoads) {
  const auto accounts = testutil::SimAccounts(3);
  auto run = [&](uint64_t seed, std::vector<sim::Account> accs) {
    sim::Rand r(seed);
    std::map<std::string, std::string> genState;
    sim::SimulationState state;
    state.Cdc = &Cdc();
    state.Rand = &r;
    state.GenState = &genState;
    state.Accounts = std::move(accs);
    ::testing::internal::CaptureStdout();
    auto res = RandomizedGenState(state);
    const std::string out = ::testing::internal::GetCapturedStdout();
    if (!res) return std::string("error: ") + res.error().Text();
    EXPECT_EQ(out.rfind("Selected randomly generated distribution parameters:\n", 0), 0u) << out;
    return genState["distribution"];
  };
  const std::string first = run(4, accounts);
  EXPECT_EQ(run(4, accounts), first);
  auto gs = UnmarshalGenesis(first);
  ASSERT_TRUE(gs) << gs.error().Text();
  EXPECT_EQ(gs->Params.CommunityAccount, accounts[0].Address.String());
  EXPECT_TRUE(ValidateGenesis(*gs)) << first;
  EXPECT_EQ(run(4, {}).rfind("error: ", 0), 0u);

  testutil::SimApp app;
  app.InitChain(testutil::SimApp::Genesis(accounts, 1000, {{"distribution", first}}));
  const auto ctx = app.app->NewContext(true, {});
  EXPECT_EQ(app.distrKeeper->GetParams(ctx).CommunityAccount, accounts[0].Address.String());
  EXPECT_EQ(app.distrKeeper->GetWithdrawAddrEnabled(ctx), gs->Params.WithdrawAddrEnabled);
}

TEST(DistributionSimulation, OperationsSkipAndProposalContents) {
  testutil::SimApp app;
  const auto accounts = testutil::SimAccounts(3);
  auto genesis = DefaultGenesisState();
  genesis.Params.CommunityAccount = accounts[0].Address.String();
  genesis.Params.WithdrawAddrEnabled = false;
  // The accounts hold nothing.
  app.InitChain(testutil::SimApp::Genesis(accounts, 0, {{"distribution", MarshalGenesis(genesis)}}));
  std::shared_ptr<const keeper::Keeper> k = app.distrKeeper;
  std::shared_ptr<const staking::keeper::Keeper> sk = app.stakingKeeper;
  auto ops = WeightedOperations({}, Cdc(), app.ak, k, sk);
  ASSERT_EQ(ops.size(), 4u);
  for (const auto& op : ops) EXPECT_EQ(op.Weight, 50);

  engine::abci::types::RequestBeginBlock begin;
  begin.Header.ChainID = "simulation";
  begin.Header.Height = 2;
  begin.Header.Time = platform::proto::Time::Unix(1'600'000'000, 0);
  (void)app.app->BeginBlock(begin);
  const auto ctx = app.app->NewContext(false, begin.Header);
  sim::Rand r(3);
  // Withdrawals switched off, no delegations, no validator, no coins: every one skips.
  for (size_t i = 0; i < ops.size(); ++i) {
    auto res = ops[i].Op(r, *app.app, ctx, accounts, "simulation");
    ASSERT_TRUE(res) << i << ": " << res.error().Text();
    EXPECT_EQ(res->first.Route, "distribution") << i;
    EXPECT_EQ(res->first.Name, "no-operation") << i;
  }
  // An empty pool gives no content; a pool below one base unit neither; a whole unit does.
  auto content = SimulateCommunityPoolSpendProposalContent(k);
  EXPECT_EQ(content(r, ctx, accounts), nullptr);
  app.distrKeeper->SetFeePool(ctx, dt::FeePool{ft::NewDecCoins({ft::NewDecCoinFromDec("kqz", ft::Dec::NewDecWithPrec(5, 1))})});
  EXPECT_EQ(content(r, ctx, accounts), nullptr);
  app.distrKeeper->SetFeePool(ctx, dt::FeePool{Kqz(40)});
  auto made = content(r, ctx, accounts);
  ASSERT_NE(made, nullptr);
  const auto* spend = dynamic_cast<const dt::CommunityPoolSpendProposal*>(made.get());
  ASSERT_NE(spend, nullptr);
  EXPECT_EQ(spend->GetTitle().size(), 10u);
  EXPECT_EQ(spend->Description.size(), 100u);
  const auto amount = spend->Amount.AmountOf("kqz");
  EXPECT_TRUE(amount.IsPositive() && amount.LT(ft::Int::NewInt(40))) << amount.String();
}

// 50 blocks of the distribution operations with staking's delegations beside them, over a genesis
// with two bonded validators: the supply invariant holds after every block and the same seed runs
// the same operations.
TEST(DistributionSimulation, SeededRunKeepsTheSupply) {
  const auto accounts = testutil::SimAccounts(6);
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
    EXPECT_TRUE(staking::simulation::RandomizedGenState(state));
    EXPECT_TRUE(RandomizedGenState(state));
    ::testing::internal::GetCapturedStdout();
    app.InitChain(testutil::SimApp::Genesis(accounts, 100'000'000, genState));
    std::shared_ptr<const keeper::Keeper> k = app.distrKeeper;
    std::shared_ptr<const staking::keeper::Keeper> sk = app.stakingKeeper;
    auto ops = WeightedOperations({}, Cdc(), app.ak, k, sk);
    ops.push_back(staking::simulation::WeightedOperations({}, Cdc(), app.ak, sk)[2]);  // delegate
    sim::DriverConfig cfg;
    cfg.Seed = seed;
    auto log = sim::SimulateFromSeed(*app.app, ops, accounts, cfg,
                                     [&](const ft::Context& ctx) { return app.SupplyInvariant(ctx); });
    EXPECT_TRUE(log) << log.error().Text();
    return log ? *log : std::vector<sim::OperationRecord>{};
  };
  const auto a = runWith(21);
  ASSERT_EQ(a.size(), 500u);
  std::map<std::string, int> delivered;
  for (const auto& rec : a) {
    if (rec.Msg.OK) delivered[rec.Msg.Name]++;
  }
  EXPECT_GT(delivered["withdraw_delegator_reward"], 0);
  EXPECT_GT(delivered["fund_community_pool"] + delivered["set_withdraw_address"], 0);
  EXPECT_EQ(runWith(21), a);
}

}  // namespace
}  // namespace framework::x::distribution::simulation

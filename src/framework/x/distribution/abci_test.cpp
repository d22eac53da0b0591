#include <gtest/gtest.h>

#include "framework/x/distribution/abci.h"
#include "framework/x/distribution/genesis.h"
#include "framework/x/distribution/handler.h"
#include "framework/x/distribution/module.h"
#include "framework/x/distribution/types/msgs.h"
#include "framework/x/distribution/keeper/test_common.h"

namespace framework::x::distribution {
namespace {

using testing::Amount;
using testing::DistrFixture;

engine::abci::types::RequestBeginBlock Request(const staking::types::Validator& proposer,
                                               const std::vector<staking::types::Validator>& voters) {
  engine::abci::types::RequestBeginBlock req;
  auto pAddr = proposer.GetConsAddr();
      auto p = pAddr.Bytes();
  req.Header.ProposerAddress = platform::Bytes(p.begin(), p.end());
  for (const auto& v : voters) {
    auto aAddr = v.GetConsAddr();
      auto a = aAddr.Bytes();
    engine::abci::types::VoteInfo vi;
    vi.Validator.Address = platform::Bytes(a.begin(), a.end());
    vi.Validator.Power = 10;
    vi.SignedLastBlock = true;
    req.LastCommitInfo.Votes.push_back(vi);
  }
  return req;
}

TEST(DistributionBeginBlock, FirstBlockKeepsFeesLaterBlocksShareThem) {
  DistrFixture f;
  auto v1 = f.Create(1, 100);
  auto v2 = f.Create(2, 100);
  ASSERT_EQ(f.ctx.BlockHeight(), 1);
  f.FundModule("fee_collector", 100);

  // Block 1: nothing is shared out (no previous proposer is needed); the proposer is kept.
  BeginBlocker(f.ctx, Request(v2, {v1, v2}), *f.dk);
  EXPECT_EQ(f.ModuleBalance("fee_collector").Int64(), 100);
  EXPECT_EQ(f.dk->GetPreviousProposerConsAddr(f.ctx).String(), v2.GetConsAddr().String());

  // Block 2: the fees go out with the block-1 proposer (v2) taking the proposer reward.
  f.NextBlock();
  BeginBlocker(f.ctx, Request(v1, {v1, v2}), *f.dk);
  EXPECT_EQ(f.ModuleBalance("fee_collector").Int64(), 0);
  EXPECT_EQ(Amount(f.dk->GetValidatorOutstandingRewards(f.ctx, v2.GetOperator())), "27.500000000000000000");
  EXPECT_EQ(Amount(f.dk->GetValidatorOutstandingRewards(f.ctx, v1.GetOperator())), "22.500000000000000000");
  EXPECT_EQ(f.Pool(), "50.000000000000000000");
  EXPECT_EQ(f.dk->GetPreviousProposerConsAddr(f.ctx).String(), v1.GetConsAddr().String());

  // A later block without a stored proposer is a fault of the chain state.
  DistrFixture g;
  g.NextBlock();
  EXPECT_THROW(BeginBlocker(g.ctx, engine::abci::types::RequestBeginBlock{}, *g.dk), platform::Panic);
}

TEST(DistributionGenesis, ExportImportRoundTrip) {
  DistrFixture f;
  auto v1 = f.Create(1, 1'000'000);
  auto v2 = f.Create(2, 3'000'000, "0.2");
  f.sk->ApplyAndReturnValidatorSetUpdates(f.ctx);
  BeginBlocker(f.ctx, Request(v1, {v1, v2}), *f.dk);
  f.NextBlock();
  f.FundModule("fee_collector", 1001);
  BeginBlocker(f.ctx, Request(v2, {v1, v2}), *f.dk);
  f.NextBlock();
  ASSERT_TRUE(f.dk->SetWithdrawAddr(f.ctx, testing::AccOf(v1.GetOperator()), testing::AccAddr(3)));
  f.Delegate(testing::AccAddr(4), v2.GetOperator(), 50);
  f.sk->Slash(f.ctx, v2.GetConsAddr(), f.ctx.BlockHeight(), 0, framework::types::Dec::NewDecWithPrec(1, 2));

  auto exported = ExportGenesis(f.ctx, *f.dk);
  auto json = MarshalGenesis(exported);
  ASSERT_TRUE(ValidateGenesis(exported));
  EXPECT_FALSE(exported.ValidatorSlashEvents.empty());
  EXPECT_EQ(exported.DelegatorStartingInfos.size(), 3u);

  DistrFixture g;
  auto back = UnmarshalGenesis(json);
  ASSERT_TRUE(back) << back.error().Text();
  InitGenesis(g.ctx, *g.dk, *back);
  EXPECT_EQ(MarshalGenesis(ExportGenesis(g.ctx, *g.dk)), json);
  // The module account is given the whole units of what the records hold.
  EXPECT_EQ(g.ModuleBalance("distribution").Int64(), 1001);

  auto bad = UnmarshalGenesis("{\"params\": 7}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind("failed to unmarshal distribution genesis state: ", 0), 0u);
}

TEST(DistributionMessages, ChecksSignersAndHandler) {
  dt::InitCodec();
  auto acc = testing::AccAddr(1);
  auto val = testing::ValAddr(2);
  dt::MsgSetWithdrawAddress set;
  EXPECT_EQ(set.ValidateBasic().error().Code(), 1u);
  set.DelegatorAddress = acc;
  EXPECT_EQ(set.ValidateBasic().error().Code(), 2u);
  dt::MsgWithdrawDelegatorReward wd;
  wd.DelegatorAddress = acc;
  EXPECT_EQ(wd.ValidateBasic().error().Code(), 3u);
  dt::MsgWithdrawValidatorCommission wc;
  EXPECT_EQ(wc.ValidateBasic().error().Code(), 3u);
  wc.ValidatorAddress = val;
  EXPECT_EQ(wc.GetSigners().at(0).String(), testing::AccOf(val).String());
  EXPECT_NE(std::string(reinterpret_cast<const char*>(wc.GetSignBytes().data()), wc.GetSignBytes().size())
                .find("\"type\":\"framework/MsgWithdrawValidatorCommission\""),
            std::string::npos);
  // Both fields bad: the coins are reported first.
  dt::MsgFundCommunityPool fund;
  fund.Amount = framework::types::Coins({framework::types::Coin{"KQZ!", framework::types::Int::NewInt(1)}});
  auto fr = fund.ValidateBasic();
  ASSERT_FALSE(fr);
  EXPECT_EQ(fr.error().Codespace(), "sdk");
  EXPECT_EQ(fr.error().Code(), 10u);

  DistrFixture f;
  auto handler = NewHandler(*f.dk);
  set.WithdrawAddress = testing::AccAddr(3);
  auto r = handler(f.ctx, std::make_shared<dt::MsgSetWithdrawAddress>(set));
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->Events.size(), 2u);
  EXPECT_EQ(r->Events[0].Type, "set_withdraw_address");
  EXPECT_EQ(r->Events[1].Type, "message");
  auto bad = handler(f.ctx, std::make_shared<dt::MsgWithdrawValidatorCommission>(wc));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Code(), 5u);
  auto unknown = handler(f.ctx, std::make_shared<staking::types::MsgDelegate>());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Code(), 6u);
  EXPECT_EQ(unknown.error().Text().rfind("unknown request: unrecognized distribution message type: ", 0), 0u);
}

TEST(DistributionModule, SurfaceRunsGenesisAndBlocks) {
  DistrFixture f;
  AppModule m(*f.dk);
  EXPECT_EQ(m.Name(), "distribution");
  EXPECT_EQ(m.Route(), "distribution");
  EXPECT_EQ(m.QuerierRoute(), "distribution");
  auto def = m.DefaultGenesis();
  EXPECT_TRUE(m.ValidateGenesis(def));
  auto bad = m.ValidateGenesis("[1,2]");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind("failed to unmarshal distribution genesis state: ", 0), 0u);

  EXPECT_TRUE(m.InitGenesis(f.ctx, def).empty());
  auto v1 = f.Create(1, 100);
  m.BeginBlock(f.ctx, Request(v1, {v1}));
  EXPECT_EQ(f.dk->GetPreviousProposerConsAddr(f.ctx).String(), v1.GetConsAddr().String());
  EXPECT_TRUE(m.EndBlock(f.ctx, {}).empty());
  auto exported = m.ExportGenesis(f.ctx);
  EXPECT_NE(exported.find("\"previous_proposer\":\"" + v1.GetConsAddr().String() + "\""), std::string::npos)
      << exported;
  EXPECT_THROW(m.InitGenesis(f.ctx, "{oops"), platform::Panic);
}

TEST(DistributionGenesis, DefaultStateAndChecks) {
  auto gs = DefaultGenesisState();
  auto json = MarshalGenesis(gs);
  EXPECT_NE(json.find("\"community_tax\":\"0.500000000000000000\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"withdraw_addr_enabled\":true"), std::string::npos) << json;
  ASSERT_TRUE(ValidateGenesis(gs));
  // Values left out of the file are refused, not read as zero or crashed on.
  auto missing = UnmarshalGenesis(R"({"params":{"community_tax":"0.5"},"fee_pool":{"community_pool":[]}})");
  ASSERT_TRUE(missing);
  auto mr = ValidateGenesis(*missing);
  ASSERT_FALSE(mr);
  EXPECT_EQ(mr.error().Text(), "missing distribution parameter: base_proposer_reward");
  auto noAmount = DefaultGenesisState();
  noAmount.FeePool.CommunityPool.push_back({"kqz", framework::types::Dec()});
  EXPECT_EQ(ValidateGenesis(noAmount).error().Text(), "missing amount in distribution fee pool: kqz");

  // The community account the split pays must be an address of this network.
  const std::string good = DefaultGenesisState().Params.CommunityAccount;
  std::string flipped = good;
  flipped.back() = flipped.back() == 'q' ? 'p' : 'q';  // a checksum that does not match
  for (const auto& [account, valid] : std::vector<std::pair<std::string, bool>>{
           {good, true},
           {framework::types::AccAddress(platform::Bytes(20, 9)).String(), true},
           {"", false},
           {flipped, false},
           {"zuln" + std::string(39, 'x'), false},
           {"cosmos1qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqnrql8a", false},
           {framework::types::ValAddress(platform::Bytes(20, 9)).String(), false},
       }) {
    auto withAccount = DefaultGenesisState();
    withAccount.Params.CommunityAccount = account;
    auto v = ValidateGenesis(withAccount);
    EXPECT_EQ(v.has_value(), valid) << account << (v ? "" : ": " + v.error().Text());
    if (!v) EXPECT_EQ(v.error().Text().rfind("community account is not an address: ", 0), 0u) << v.error().Text();
  }

  gs.FeePool.CommunityPool.push_back({"kqz", framework::types::Dec::NewDec(-1)});
  auto r = ValidateGenesis(gs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("negative CommunityPool in distribution fee pool, is ", 0), 0u);
}

}  // namespace
}  // namespace framework::x::distribution

#include "framework/x/slashing/module.h"

#include <gtest/gtest.h>

#include "framework/x/distribution/module.h"
#include "framework/x/slashing/keeper/test_common.h"

namespace framework::x::slashing {
namespace {

namespace ft = framework::types;
namespace st = slashing::types;
using testing::ConsAddr;
using testing::SlashFixture;

// Signing information with flags both true and false, and the parameters, survive export and
// import into a chain whose validators have no slashing state yet.
TEST(SlashingGenesis, ExportImportRoundTrip) {
  SlashFixture a;
  a.Create(1, 10);
  a.Create(2, 20);
  a.Create(3, 30);
  auto p = st::DefaultParams();
  p.SignedBlocksWindow = 10;
  p.SlashFractionDowntime = ft::Dec::NewDecWithPrec(2, 2);
  a.k->SetParams(a.ctx, p);
  for (int i = 0; i < 12; ++i) {
    a.NextBlock();
    a.k->HandleValidatorSignature(a.ctx, ConsAddr(1), 10, i % 3 != 0);
    a.k->HandleValidatorSignature(a.ctx, ConsAddr(2), 20, i < 2);
    a.k->HandleValidatorSignature(a.ctx, ConsAddr(3), 30, true);
  }
  const std::string exported = AppModule(*a.k, *a.sk).ExportGenesis(a.ctx);
  auto gs = UnmarshalGenesis(exported);
  ASSERT_TRUE(gs) << gs.error().Text();
  ASSERT_EQ(gs->SigningInfos.size(), 3u);
  ASSERT_TRUE(gs->MissedBlocks.at(ConsAddr(3).String()));
  EXPECT_TRUE(gs->MissedBlocks.at(ConsAddr(3).String())->empty());
  EXPECT_NE(exported.find("\"" + ConsAddr(3).String() + "\":[]"), std::string::npos) << exported;
  bool falseFlag = false;
  for (const auto& mb : *gs->MissedBlocks.at(ConsAddr(1).String())) falseFlag |= !mb.Missed;
  EXPECT_TRUE(falseFlag);
  EXPECT_TRUE(AppModuleBasic().ValidateGenesis(exported));

  SlashFixture b;
  b.Create(1, 10, 1, false);
  b.Create(2, 20, 1, false);
  b.Create(3, 30, 1, false);
  b.k->AfterValidatorRemoved(b.ctx, ConsAddr(2));  // the import stores every validator's key again
  AppModule mb(*b.k, *b.sk);
  EXPECT_TRUE(mb.InitGenesis(b.ctx, exported).empty());
  EXPECT_EQ(mb.ExportGenesis(b.ctx), exported);
  EXPECT_TRUE(b.k->GetPubkey(b.ctx, ConsAddr(2).Bytes()));
  EXPECT_EQ(b.k->GetParams(b.ctx).SignedBlocksWindow, 10);
}

TEST(SlashingGenesis, RefusesBadSections) {
  testing::InitSlashing();
  auto r = AppModuleBasic().ValidateGenesis("{\"params\":");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("failed to unmarshal slashing genesis state: ", 0), 0u) << r.error().Text();
  auto gs = st::DefaultGenesisState();
  gs.Params.SignedBlocksWindow = 9;
  r = AppModuleBasic().ValidateGenesis(MarshalGenesis(gs));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "signed blocks window must be at least 10, is 9");

  SlashFixture f;
  AppModule m(*f.k, *f.sk);
  EXPECT_THROW(m.InitGenesis(f.ctx, "[1]"), platform::Panic);
  for (const char* key : {"zulnvalcons1qqqq", "", "zuln1qyqszqgpqyqszqgpqyqszqgpqyqszqgp5fz0xz"}) {
    auto bad = st::DefaultGenesisState();
    bad.SigningInfos[key] = st::ValidatorSigningInfo{};
    EXPECT_THROW(m.InitGenesis(f.ctx, MarshalGenesis(bad)), platform::Panic) << key;
  }
}

// At the start of a block the distribution step runs first (it shares out the previous block's
// fees, from block 2 on), then the liveness check of every vote.
TEST(SlashingModule, BeginBlockRunsAfterDistribution) {
  SlashFixture f;
  f.Create(1, 10);
  auto mm = ft::module::NewManager({std::make_shared<distribution::AppModule>(*f.dk),
                                    std::make_shared<AppModule>(*f.k, *f.sk)});
  mm.SetOrderBeginBlockers({"distribution", "slashing"});

  engine::abci::types::RequestBeginBlock req;
  const auto proposerAddr = ConsAddr(1);
  auto proposer = proposerAddr.Bytes();
  req.Header.ProposerAddress = platform::Bytes(proposer.begin(), proposer.end());
  req.LastCommitInfo.Votes = {SlashFixture::Vote(1, 10, false)};

  // Block 1: no allocation, the proposer is recorded, the vote is checked.
  f.FundFees(1000);
  req.Header.Height = 1;
  auto res = mm.BeginBlock(f.ctx, req);
  EXPECT_EQ(f.dk->GetPreviousProposerConsAddr(f.ctx), ConsAddr(1));
  EXPECT_EQ(f.FeesWaiting(), 1000);
  EXPECT_EQ(f.Info(1).MissedBlocksCounter, 1);
  ASSERT_EQ(res.Events.size(), 1u);
  EXPECT_EQ(res.Events[0].Type, "liveness");

  // Block 2: the fees of block 1 are shared out before the liveness check.
  f.NextBlock();
  res = mm.BeginBlock(f.ctx, req);
  EXPECT_EQ(f.FeesWaiting(), 0);
  EXPECT_EQ(f.Info(1).MissedBlocksCounter, 2);
  ASSERT_GE(res.Events.size(), 2u);
  EXPECT_NE(res.Events.front().Type, "liveness");
  EXPECT_EQ(res.Events.back().Type, "liveness");
}

TEST(SlashingModule, Surface) {
  testing::InitSlashing();
  AppModuleBasic basic;
  EXPECT_EQ(basic.Name(), "slashing");
  EXPECT_EQ(basic.DefaultGenesis(), MarshalGenesis(st::DefaultGenesisState()));
  auto cdc = framework::codec::New();
  basic.RegisterCodec(*cdc);
  EXPECT_NE(cdc->LookupName("framework/MsgUnjail"), nullptr);
  SlashFixture f;
  AppModule m(*f.k, *f.sk);
  EXPECT_EQ(m.Route(), "slashing");
  EXPECT_EQ(m.QuerierRoute(), "slashing");
  EXPECT_TRUE(m.EndBlock(f.ctx, {}).empty());
}

}  // namespace
}  // namespace framework::x::slashing

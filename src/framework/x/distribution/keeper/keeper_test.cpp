#include <gtest/gtest.h>

#include <random>

#include "framework/x/distribution/keeper/invariants.h"
#include "framework/x/distribution/keeper/test_common.h"
#include "platform/encoding/hex.h"

namespace framework::x::distribution {
namespace {

using testing::Amount;
using testing::DistrFixture;
using testing::Kqz;
using testing::AccAddr;
using testing::AccOf;
namespace ft = framework::types;
namespace dt = distribution::types;

std::string Hex(platform::ByteView b) { return platform::encoding::HexEncode(b); }

TEST(DistributionKeys, LayoutsAndParsers) {
  auto val = testing::ValAddr(7);
  auto del = AccAddr(8);
  auto hist = dt::GetValidatorHistoricalRewardsKey(val, 1);
  EXPECT_EQ(hist.size(), 29u);
  EXPECT_EQ(hist[0], 0x05);
  EXPECT_EQ(Hex(platform::ByteView(hist).subspan(21)), "0100000000000000");
  auto [hv, hp] = dt::GetValidatorHistoricalRewardsAddressPeriod(dt::GetValidatorHistoricalRewardsKey(val, 256));
  EXPECT_EQ(hv.String(), val.String());
  EXPECT_EQ(hp, 256u);

  auto slash = dt::GetValidatorSlashEventKey(val, 1, 2);
  EXPECT_EQ(Hex(platform::ByteView(slash).subspan(21)), "00000000000000010000000000000002");
  auto [sv, sh] = dt::GetValidatorSlashEventAddressHeight(slash);
  EXPECT_EQ(sv.String(), val.String());
  EXPECT_EQ(sh, 1u);

  auto start = dt::GetDelegatorStartingInfoKey(val, del);
  EXPECT_EQ(start.size(), 41u);
  auto [stv, std_] = dt::GetDelegatorStartingInfoAddresses(start);
  EXPECT_EQ(stv.String(), val.String());
  EXPECT_EQ(std_.String(), del.String());
  EXPECT_EQ(dt::GetDelegatorWithdrawInfoAddress(dt::GetDelegatorWithdrawAddrKey(del)).String(), del.String());
  for (auto k : {dt::GetValidatorCurrentRewardsKey(val), dt::GetValidatorAccumulatedCommissionKey(val),
                 dt::GetValidatorOutstandingRewardsKey(val)}) {
    EXPECT_EQ(dt::GetValidatorAddressFromKey(k).String(), val.String());
  }
  EXPECT_EQ(dt::GetValidatorOutstandingRewardsKey(val)[0], 0x02);
  EXPECT_EQ(dt::GetValidatorCurrentRewardsKey(val)[0], 0x06);
  EXPECT_EQ(dt::GetValidatorAccumulatedCommissionKey(val)[0], 0x07);

  auto bind = dt::GetBindValidatorPubkeyKey("zulnvalcons1abc");
  EXPECT_EQ(std::string(bind.begin(), bind.end()), "pubkeyzulnvalcons1abc");

  // Keys of the wrong length are refused, never read past their end.
  platform::Bytes shortKey{0x05, 1, 2};
  EXPECT_THROW(dt::GetValidatorHistoricalRewardsAddressPeriod(shortKey), platform::Panic);
  EXPECT_THROW(dt::GetDelegatorStartingInfoAddresses(shortKey), platform::Panic);
  EXPECT_THROW(dt::GetDelegatorWithdrawInfoAddress(shortKey), platform::Panic);
  EXPECT_THROW(dt::GetValidatorAddressFromKey(shortKey), platform::Panic);
  EXPECT_THROW(dt::GetValidatorSlashEventAddressHeight(shortKey), platform::Panic);
}

TEST(DistributionParams, Checks) {
  auto p = dt::DefaultParams();
  EXPECT_TRUE(p.ValidateBasic());
  EXPECT_EQ(p.CommunityAccount.size(), 43u);
  EXPECT_TRUE(dt::validateCommunityAccount(p.CommunityAccount));

  struct Case {
    const char* tax;
    const char* base;
    const char* bonus;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"1", "0", "0", ""},
      {"0", "0.5", "0.5", ""},
      {"1.000000000000000001", "0", "0", "community tax should non-negative and less than one: 1.000000000000000001"},
      {"-0.000000000000000001", "0", "0", "community tax should non-negative and less than one: -0.000000000000000001"},
      {"0", "-0.1", "0", "base proposer reward should be positive: -0.100000000000000000"},
      {"0", "0", "-0.1", "bonus proposer reward should be positive: -0.100000000000000000"},
      {"0", "0.5", "0.500000000000000001",
       "sum of base and bonus proposer reward cannot greater than one: 1.000000000000000001"},
  };
  for (const auto& c : cases) {
    p.CommunityTax = ft::Dec::MustNewDecFromStr(c.tax);
    p.BaseProposerReward = ft::Dec::MustNewDecFromStr(c.base);
    p.BonusProposerReward = ft::Dec::MustNewDecFromStr(c.bonus);
    auto r = p.ValidateBasic();
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.tax << " " << c.base << " " << c.bonus;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }

  const std::pair<std::string, std::string> accounts[] = {
      {"zuln" + std::string(39, 'x'), ""},  // the shape is all that is checked
      {"zuln" + std::string(38, 'x'), "community account formal error"},
      {"zuln" + std::string(40, 'x'), "community account formal error"},
      {"zulx" + std::string(39, 'x'), "community account formal error"},
      {"", "community account can not be empty"},
  };
  for (const auto& [text, error] : accounts) {
    auto r = dt::validateCommunityAccount(std::any(text));
    if (error.empty()) {
      EXPECT_TRUE(r) << text;
    } else {
      ASSERT_FALSE(r) << text;
      EXPECT_EQ(r.error().Text(), error);
    }
  }
  EXPECT_EQ(dt::validateCommunityTax(std::any(ft::Dec::MustNewDecFromStr("1.1"))).error().Text(),
            "community tax too large: 1.100000000000000000");
  EXPECT_FALSE(dt::validateWithdrawAddrEnabled(std::any(std::string("true"))));
}

TEST(DistributionStore, RecordsRoundTripAndWalks) {
  DistrFixture f;
  auto& k = *f.dk;
  auto val = testing::ValAddr(3);
  auto del = AccAddr(4);

  // No withdraw address: the delegator itself, again after deletion.
  EXPECT_EQ(k.GetDelegatorWithdrawAddr(f.ctx, del).String(), del.String());
  k.SetDelegatorWithdrawAddr(f.ctx, del, AccAddr(5));
  EXPECT_EQ(k.GetDelegatorWithdrawAddr(f.ctx, del).String(), AccAddr(5).String());
  k.DeleteDelegatorWithdrawAddr(f.ctx, del);
  EXPECT_EQ(k.GetDelegatorWithdrawAddr(f.ctx, del).String(), del.String());

  // A zero commission reads back empty and is still walked; an absent one reads empty.
  EXPECT_TRUE(k.GetValidatorAccumulatedCommission(f.ctx, val).Empty());
  k.SetValidatorAccumulatedCommission(f.ctx, val, ft::DecCoins::EmptyList());
  EXPECT_TRUE(k.GetValidatorAccumulatedCommission(f.ctx, val).Empty());
  int walked = 0;
  k.IterateValidatorAccumulatedCommissions(f.ctx, [&](const ft::ValAddress&, const ft::DecCoins&) {
    ++walked;
    return false;
  });
  EXPECT_EQ(walked, 1);

  // Historical records walk in key order: period 256 (first byte 0x00) before period 1.
  k.SetValidatorHistoricalRewards(f.ctx, val, 1, {Kqz("1.5"), 2});
  k.SetValidatorHistoricalRewards(f.ctx, val, 256, {Kqz("2.5"), 1});
  std::vector<uint64_t> periods;
  k.IterateValidatorHistoricalRewards(f.ctx, [&](const ft::ValAddress&, uint64_t p, const dt::ValidatorHistoricalRewards& h) {
    periods.push_back(p);
    return false;
  });
  EXPECT_EQ(periods, (std::vector<uint64_t>{256, 1}));
  EXPECT_EQ(k.GetValidatorHistoricalReferenceCount(f.ctx), 3u);
  EXPECT_EQ(Amount(k.GetValidatorHistoricalRewards(f.ctx, val, 1).CumulativeRewardRatio), "1.500000000000000000");
  k.DeleteValidatorHistoricalRewards(f.ctx, val);
  EXPECT_EQ(k.GetValidatorHistoricalReferenceCount(f.ctx), 0u);

  // Slash events between heights: both ends included, ascending period; an empty range.
  for (auto [h, p] : std::vector<std::pair<uint64_t, uint64_t>>{{9, 1}, {10, 3}, {10, 2}, {11, 4}}) {
    k.SetValidatorSlashEvent(f.ctx, val, h, p, {p, ft::Dec::NewDecWithPrec(1, 1)});
  }
  std::vector<std::pair<uint64_t, uint64_t>> seen;
  k.IterateValidatorSlashEventsBetween(f.ctx, val, 10, 10, [&](uint64_t h, const dt::ValidatorSlashEvent& e) {
    seen.emplace_back(h, e.ValidatorPeriod);
    return false;
  });
  EXPECT_EQ(seen, (std::vector<std::pair<uint64_t, uint64_t>>{{10, 2}, {10, 3}}));
  seen.clear();
  k.IterateValidatorSlashEventsBetween(f.ctx, val, 11, 10, [&](uint64_t h, const dt::ValidatorSlashEvent& e) {
    seen.emplace_back(h, e.ValidatorPeriod);
    return false;
  });
  EXPECT_TRUE(seen.empty());
  k.IterateValidatorSlashEventsBetween(f.ctx, val, 0, UINT64_MAX, [&](uint64_t h, const dt::ValidatorSlashEvent& e) {
    seen.emplace_back(h, e.ValidatorPeriod);
    return true;  // stops after the first
  });
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_FALSE(k.GetValidatorSlashEvent(f.ctx, val, 12, 1).has_value());

  // A missing record that must exist is a fault, not a default.
  EXPECT_THROW(k.GetValidatorOutstandingRewards(f.ctx, testing::ValAddr(50)), platform::Panic);
  EXPECT_THROW(k.GetPreviousProposerConsAddr(f.ctx), platform::Panic);
  auto cons = ft::ConsAddress(platform::Bytes(20, 0x33));
  k.SetPreviousProposerConsAddr(f.ctx, cons);
  EXPECT_EQ(k.GetPreviousProposerConsAddr(f.ctx).String(), cons.String());

  // Garbage, truncated and oversized values are refused by the decoders.
  for (const auto& bad : {platform::Bytes{0x05, 0x0a, 0x03}, platform::Bytes{0xff, 0xff, 0xff, 0xff, 0x0f},
                          platform::Bytes{0x02, 0x08}}) {
    EXPECT_THROW(dt::DecodeHistorical(bad), platform::Panic);
    EXPECT_THROW(dt::DecodeDecCoins(bad), platform::Panic);
    EXPECT_THROW(dt::DecodeStartingInfo(bad), platform::Panic);
  }
}

// The reward of a delegation that owns all of a validator's 100 tokens equals the open-period
// rewards placed on the validator, so withdrawals can be shown on exact amounts.
struct Placed {
  DistrFixture f;
  staking::types::Validator val;
  explicit Placed(const char* reward, bool bound) : val(f.Create(1, 100)) {
    f.NextBlock();
    auto v = val.GetOperator();
    auto cur = f.dk->GetValidatorCurrentRewards(f.ctx, v);
    cur.Rewards = Kqz(reward);
    f.dk->SetValidatorCurrentRewards(f.ctx, v, cur);
    f.dk->SetValidatorOutstandingRewards(f.ctx, v, Kqz(reward));
    f.FundModule("distribution", 1000);
    if (bound) (void)f.dk->BindValidatorPubkey(f.ctx, "", val.GetConsAddr().String());
  }
};

TEST(DistributionWithdraw, DelegationRewardsBoundAndUnbound) {
  struct Case {
    const char* reward;
    bool bound;
    int64_t paid;
    const char* pool;
  };
  // An unbound validator's delegator gets whole units of a tenth; all the rest reaches the pool.
  const Case cases[] = {
      {"15.7", true, 15, "0.700000000000000000"},
      {"15.7", false, 1, "14.700000000000000000"},
      {"9.5", false, 0, "9.500000000000000000"},
      {"100", false, 10, "90.000000000000000000"},
  };
  for (const auto& c : cases) {
    Placed p(c.reward, c.bound);
    auto v = p.val.GetOperator();
    auto module = p.f.ModuleBalance("distribution");
    auto r = p.f.dk->WithdrawDelegationRewards(p.f.ctx, AccOf(v), v);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->AmountOf("kqz").Int64(), c.paid) << c.reward << " bound " << c.bound;
    EXPECT_EQ(p.f.Balance(AccOf(v)).Int64(), c.paid);
    EXPECT_EQ(p.f.Pool(), c.pool) << c.reward << " bound " << c.bound;
    EXPECT_TRUE(p.f.dk->GetValidatorOutstandingRewards(p.f.ctx, v).Empty());
    EXPECT_EQ(p.f.ModuleBalance("distribution").Int64(), module.Int64() - c.paid);

    // A second withdrawal in the same block pays nothing.
    auto again = p.f.dk->WithdrawDelegationRewards(p.f.ctx, AccOf(v), v);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->IsZero());
  }
}

TEST(DistributionWithdraw, CommissionBoundAndUnbound) {
  struct Case {
    const char* commission;
    bool bound;
    int64_t paid;
    const char* pool;
    const char* left;
  };
  const Case cases[] = {
      {"15.3", true, 15, "0", "0.300000000000000000"},
      {"15.3", false, 1, "14.000000000000000000", "0.300000000000000000"},
  };
  for (const auto& c : cases) {
    Placed p("0", c.bound);
    auto v = p.val.GetOperator();
    p.f.dk->SetValidatorAccumulatedCommission(p.f.ctx, v, Kqz(c.commission));
    p.f.dk->SetValidatorOutstandingRewards(p.f.ctx, v, Kqz(c.commission));
    auto r = p.f.dk->WithdrawValidatorCommission(p.f.ctx, v);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->AmountOf("kqz").Int64(), c.paid);
    EXPECT_EQ(p.f.Balance(AccOf(v)).Int64(), c.paid);
    EXPECT_EQ(p.f.Pool(), std::string(c.pool) == "0" ? "0.000000000000000000" : c.pool);
    EXPECT_EQ(Amount(p.f.dk->GetValidatorAccumulatedCommission(p.f.ctx, v)), c.left);
    EXPECT_EQ(Amount(p.f.dk->GetValidatorOutstandingRewards(p.f.ctx, v)), c.left);
  }

  // Unbound, 1 to 9 whole units: the tenth truncates to a zero coin and the bank refuses it.
  Placed p("0", false);
  auto v = p.val.GetOperator();
  p.f.dk->SetValidatorAccumulatedCommission(p.f.ctx, v, Kqz("5"));
  p.f.dk->SetValidatorOutstandingRewards(p.f.ctx, v, Kqz("5"));
  auto r = p.f.dk->WithdrawValidatorCommission(p.f.ctx, v);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Codespace(), "sdk");
  EXPECT_EQ(r.error().Code(), 10u);

  // Nothing to withdraw: code 6; unknown validator: code 5.
  p.f.dk->SetValidatorAccumulatedCommission(p.f.ctx, v, ft::DecCoins::EmptyList());
  EXPECT_EQ(p.f.dk->WithdrawValidatorCommission(p.f.ctx, v).error().Code(), 6u);
  EXPECT_EQ(p.f.dk->WithdrawValidatorCommission(p.f.ctx, testing::ValAddr(77)).error().Code(), 5u);
}

TEST(DistributionWithdraw, UnknownValidatorAndDelegationCodes) {
  DistrFixture f;
  auto val = f.Create(1, 100);
  auto r = f.dk->WithdrawDelegationRewards(f.ctx, AccAddr(1), testing::ValAddr(9));
  EXPECT_EQ(r.error().Code(), 5u);
  r = f.dk->WithdrawDelegationRewards(f.ctx, AccAddr(1), val.GetOperator());
  EXPECT_EQ(r.error().Code(), 4u);
}

TEST(DistributionWithdraw, SetWithdrawAddr) {
  DistrFixture f;
  auto feeCollector = supply::types::NewModuleAddress("fee_collector");
  auto r = f.dk->SetWithdrawAddr(f.ctx, AccAddr(1), feeCollector);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), 4u);
  EXPECT_NE(r.error().Text().find("is blacklisted from receiving external funds"), std::string::npos);

  auto params = f.dk->GetParams(f.ctx);
  params.WithdrawAddrEnabled = false;
  f.dk->SetParams(f.ctx, params);
  EXPECT_EQ(f.dk->SetWithdrawAddr(f.ctx, AccAddr(1), feeCollector).error().Code(), 4u);  // blacklist first
  EXPECT_EQ(f.dk->SetWithdrawAddr(f.ctx, AccAddr(1), AccAddr(2)).error().Code(), 7u);
  params.WithdrawAddrEnabled = true;
  f.dk->SetParams(f.ctx, params);
  ASSERT_TRUE(f.dk->SetWithdrawAddr(f.ctx, AccAddr(1), AccAddr(2)));
  EXPECT_EQ(f.dk->GetDelegatorWithdrawAddr(f.ctx, AccAddr(1)).String(), AccAddr(2).String());
}

TEST(DistributionWithdraw, CommunityPool) {
  struct Case {
    const char* pool;
    bool ok;
    int64_t paid;
    const char* after;
  };
  const Case cases[] = {
      {"10.5", true, 10, "0.000000000000000000"},
      {"0.5", false, 0, "0.500000000000000000"},
      {"0", true, 0, "0.000000000000000000"},
  };
  auto community = AccAddr(99);
  for (const auto& c : cases) {
    DistrFixture f;
    f.FundModule("distribution", 11);
    f.dk->SetFeePool(f.ctx, dt::FeePool{Kqz(c.pool)});
    EXPECT_EQ(f.dk->WithdrawCommunityPool(f.ctx, AccAddr(5)).error().Code(), 13u);
    EXPECT_EQ(f.Pool(), Amount(Kqz(c.pool)));
    auto r = f.dk->WithdrawCommunityPool(f.ctx, community);
    EXPECT_EQ(r.has_value(), c.ok) << c.pool;
    if (!c.ok) continue;
    EXPECT_EQ(r->AmountOf("kqz").Int64(), c.paid);
    EXPECT_EQ(f.Balance(community).Int64(), c.paid);
    EXPECT_EQ(f.Pool(), c.after);
  }
}

TEST(DistributionAllocation, ProposerBonusVotesAndCommunityTax) {
  struct Case {
    int64_t signedPower;
    bool unknownVote;  // a third vote from a validator that no longer exists
    const char* proposer;
    const char* other;
    const char* pool;
  };
  const Case cases[] = {
      {2, false, "275.000000000000000000", "225.000000000000000000", "500.000000000000000000"},
      {1, false, "265.000000000000000000", "235.000000000000000000", "500.000000000000000000"},
      // The gone validator's share (a third of 1000 x 0.45) stays with the pool.
      {3, true, "199.999999999999999850", "149.999999999999999850", "650.000000000000000300"},
  };
  for (const auto& c : cases) {
    DistrFixture f;
    auto v1 = f.Create(1, 100);
    auto v2 = f.Create(2, 100);
    f.FundModule("fee_collector", 1000);
    std::vector<engine::abci::types::VoteInfo> votes;
    for (auto* v : {&v1, &v2}) {
      auto aAddr = v->GetConsAddr();
      auto a = aAddr.Bytes();
      engine::abci::types::VoteInfo vi;
      vi.Validator.Address = platform::Bytes(a.begin(), a.end());
      vi.Validator.Power = 1;
      vi.SignedLastBlock = true;
      votes.push_back(vi);
    }
    int64_t total = 2;
    if (c.unknownVote) {
      engine::abci::types::VoteInfo vi;
      vi.Validator.Address = platform::Bytes(20, 0x77);
      vi.Validator.Power = 1;
      votes.push_back(vi);
      total = 3;
    }
    f.dk->AllocateTokens(f.ctx, c.signedPower, total, v1.GetConsAddr(), votes);
    EXPECT_EQ(Amount(f.dk->GetValidatorOutstandingRewards(f.ctx, v1.GetOperator())), c.proposer);
    EXPECT_EQ(Amount(f.dk->GetValidatorOutstandingRewards(f.ctx, v2.GetOperator())), c.other);
    EXPECT_EQ(f.Pool(), c.pool);
    EXPECT_EQ(f.ModuleBalance("fee_collector").Int64(), 0);
    EXPECT_EQ(f.ModuleBalance("distribution").Int64(), 1000);
    // Commission 10 %, the rest to the open period.
    auto out = f.dk->GetValidatorOutstandingRewards(f.ctx, v2.GetOperator());
    EXPECT_TRUE(f.dk->GetValidatorAccumulatedCommission(f.ctx, v2.GetOperator())
                    .IsEqual(out.MulDec(ft::Dec::NewDecWithPrec(1, 1))));
    EXPECT_TRUE(f.dk->GetValidatorCurrentRewards(f.ctx, v2.GetOperator())
                    .Rewards.IsEqual(out.MulDec(ft::Dec::NewDecWithPrec(9, 1))));
  }
}

TEST(DistributionAllocation, NoPowerAndNoFees) {
  DistrFixture f;
  auto v1 = f.Create(1, 100);
  f.FundModule("fee_collector", 40);
  auto em = std::make_shared<ft::EventManager>();
  auto ctx = f.ctx.WithEventManager(em);
  // Only the allocation's own events; the bank reports its transfers as well.
  auto own = [&] {
    std::vector<std::string> types;
    for (const auto& e : em->events()) {
      if (e.Type == "proposer_reward" || e.Type == "commission" || e.Type == "rewards") types.push_back(e.Type);
    }
    return types;
  };
  f.dk->AllocateTokens(ctx, 0, 0, v1.GetConsAddr(), {});
  EXPECT_EQ(f.Pool(), "40.000000000000000000");
  EXPECT_TRUE(own().empty());
  EXPECT_TRUE(f.dk->GetValidatorOutstandingRewards(f.ctx, v1.GetOperator()).Empty());

  // No fees: events for the proposer still come, with empty amounts.
  f.dk->AllocateTokens(ctx, 1, 1, v1.GetConsAddr(), {});
  EXPECT_EQ(own(), (std::vector<std::string>{"proposer_reward", "commission", "rewards"}));
}

TEST(DistributionHooks, ValidatorRemovalPaysCommissionAndClearsRecords) {
  struct Case {
    const char* commission;
    const char* outstanding;
    bool withdrawAddr;
    int64_t paid;
    const char* pool;
  };
  const Case cases[] = {
      {"12.5", "20.25", false, 12, "8.250000000000000000"},
      {"12.5", "20.25", true, 12, "8.250000000000000000"},
      {"0", "20.25", false, 0, "20.250000000000000000"},
      {"0.7", "20.25", false, 0, "20.250000000000000000"},
  };
  for (const auto& c : cases) {
    DistrFixture f;
    auto val = f.Create(1, 100);  // not bound: removal still pays the whole commission
    auto v = val.GetOperator();
    f.FundModule("distribution", 21);
    f.dk->SetValidatorAccumulatedCommission(f.ctx, v, Kqz(c.commission));
    f.dk->SetValidatorOutstandingRewards(f.ctx, v, Kqz(c.outstanding));
    f.dk->SetValidatorSlashEvent(f.ctx, v, 1, 1, {1, ft::Dec::NewDecWithPrec(1, 2)});
    auto receiver = c.withdrawAddr ? AccAddr(42) : AccOf(v);
    if (c.withdrawAddr) {
      ASSERT_TRUE(f.dk->SetWithdrawAddr(f.ctx, AccOf(v), receiver));
    }
    f.dk->Hooks()->AfterValidatorRemoved(f.ctx, val.GetConsAddr(), v);
    EXPECT_EQ(f.Balance(receiver).Int64(), c.paid);
    EXPECT_EQ(f.Pool(), c.pool);
    EXPECT_THROW(f.dk->GetValidatorOutstandingRewards(f.ctx, v), platform::Panic);
    EXPECT_THROW(f.dk->GetValidatorCurrentRewards(f.ctx, v), platform::Panic);
    EXPECT_EQ(f.dk->GetValidatorHistoricalReferenceCount(f.ctx), 0u);
    EXPECT_FALSE(f.dk->GetValidatorSlashEvent(f.ctx, v, 1, 1).has_value());
  }
}

TEST(DistributionPeriods, ReferenceCountsAndZeroTokenPeriod) {
  DistrFixture f;
  auto val = f.Create(1, 100);
  auto v = val.GetOperator();
  // The self-delegation ended period 1 (period 0 lost its last reference and is gone); period 1
  // is held by the validator and by the self-delegation's starting point.
  EXPECT_THROW(f.dk->GetValidatorHistoricalRewards(f.ctx, v, 0), platform::Panic);
  EXPECT_EQ(f.dk->GetValidatorHistoricalRewards(f.ctx, v, 1).ReferenceCount, 2);
  EXPECT_EQ(f.dk->GetValidatorCurrentRewards(f.ctx, v).Period, 2u);
  f.dk->incrementReferenceCount(f.ctx, v, 1);  // 3
  EXPECT_THROW(f.dk->incrementReferenceCount(f.ctx, v, 1), platform::Panic);
  f.dk->decrementReferenceCount(f.ctx, v, 1);

  // A zero-token validator's open rewards go to the pool; the ratio stays.
  staking::types::Validator zero = val;
  zero.Tokens = ft::Int::ZeroInt();
  auto cur = f.dk->GetValidatorCurrentRewards(f.ctx, v);
  cur.Rewards = Kqz("3");
  f.dk->SetValidatorCurrentRewards(f.ctx, v, cur);
  f.dk->SetValidatorOutstandingRewards(f.ctx, v, Kqz("3"));
  auto before = f.dk->GetValidatorHistoricalRewards(f.ctx, v, cur.Period - 1).CumulativeRewardRatio;
  auto ended = f.dk->incrementValidatorPeriod(f.ctx, zero);
  EXPECT_EQ(f.Pool(), "3.000000000000000000");
  EXPECT_TRUE(f.dk->GetValidatorOutstandingRewards(f.ctx, v).Empty());
  EXPECT_TRUE(f.dk->GetValidatorHistoricalRewards(f.ctx, v, ended).CumulativeRewardRatio.IsEqual(before));

  EXPECT_THROW(f.dk->updateValidatorSlashFraction(f.ctx, v, ft::Dec::MustNewDecFromStr("1.000000000000000001")),
               platform::Panic);
}

// Rewards across a slash: the delegation earns on its full stake before the slash and on the
// reduced stake after it.
TEST(DistributionPeriods, SlashSplitsTheRewardWalk) {
  DistrFixture f;
  auto val = f.Create(1, 100'000'000, "0");
  auto v = val.GetOperator();
  (void)f.dk->BindValidatorPubkey(f.ctx, "", val.GetConsAddr().String());
  f.sk->ApplyAndReturnValidatorSetUpdates(f.ctx);
  f.FundModule("distribution", 200'000'000);
  f.NextBlock();
  auto place = [&](const char* amount) {
    auto vv = *f.sk->GetValidator(f.ctx, v);
    f.dk->AllocateTokensToValidator(f.ctx, vv, Kqz(amount));
  };
  place("100000000");  // 1 per token
  f.NextBlock();
  f.sk->Slash(f.ctx, val.GetConsAddr(), f.ctx.BlockHeight(), 100, ft::Dec::NewDecWithPrec(5, 1));
  f.NextBlock();
  place("50000000");  // 1 per token of the half left
  f.NextBlock();
  auto r = f.dk->WithdrawDelegationRewards(f.ctx, AccOf(v), v);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->AmountOf("kqz").Int64(), 150'000'000);
  EXPECT_TRUE(f.dk->GetValidatorOutstandingRewards(f.ctx, v).Empty());
}

// A seeded random mix of delegations, fees, slashes and withdrawals never loses or creates a
// base unit: after every step the module account holds exactly the whole units of what the
// records book, every reward can be withdrawn and the reference counts match their holders.
TEST(DistributionProperty, BooksBalanceUnderRandomActivity) {
  DistrFixture f;
  std::mt19937_64 rng(17);
  std::vector<staking::types::Validator> vals;
  for (uint8_t s = 1; s <= 3; ++s) vals.push_back(f.Create(s, 1'000'000 * s, s == 2 ? "0.25" : "0.1"));
  (void)f.dk->BindValidatorPubkey(f.ctx, "", vals[0].GetConsAddr().String());
  f.sk->ApplyAndReturnValidatorSetUpdates(f.ctx);
  std::vector<std::pair<ft::AccAddress, ft::ValAddress>> delegations;
  for (auto& v : vals) delegations.emplace_back(AccOf(v.GetOperator()), v.GetOperator());

  auto check = [&] {
    auto booked = f.dk->GetTotalRewards(f.ctx).Add(f.dk->GetFeePool(f.ctx).CommunityPool);
    auto held = ft::Dec::NewDecFromInt(f.ModuleBalance("distribution"));
    auto owed = booked.AmountOf("kqz");
    ASSERT_TRUE(held.GTE(owed)) << "held " << held.String() << " owed " << owed.String();
    // The only unbooked coins are fractions cut off in withdrawals of the pool and truncation.
    uint64_t refs = f.dk->GetValidatorHistoricalReferenceCount(f.ctx);
    uint64_t expected = 0;
    f.dk->IterateValidatorCurrentRewards(f.ctx, [&](const ft::ValAddress&, const dt::ValidatorCurrentRewards&) {
      ++expected;
      return false;
    });
    f.dk->IterateDelegatorStartingInfos(
        f.ctx, [&](const ft::ValAddress&, const ft::AccAddress&, const dt::DelegatorStartingInfo&) {
          ++expected;
          return false;
        });
    f.dk->IterateValidatorSlashEvents(f.ctx, [&](const ft::ValAddress&, uint64_t, const dt::ValidatorSlashEvent&) {
      ++expected;
      return false;
    });
    ASSERT_EQ(refs, expected);
    for (const auto& inv : {keeper::NonNegativeOutstandingInvariant(*f.dk), keeper::CanWithdrawInvariant(*f.dk),
                            keeper::ReferenceCountInvariant(*f.dk), keeper::ModuleAccountInvariant(*f.dk)}) {
      auto [msg, broken] = inv(f.ctx);
      ASSERT_FALSE(broken) << msg;
    }
  };

  for (int step = 0; step < 200; ++step) {
    f.NextBlock();
    auto& val = vals[rng() % vals.size()];
    auto current = *f.sk->GetValidator(f.ctx, val.GetOperator());
    switch (rng() % 5) {
      case 0: {  // fees for the block
        f.FundModule("fee_collector", static_cast<int64_t>(rng() % 5000));
        std::vector<engine::abci::types::VoteInfo> votes;
        int64_t total = 0;
        for (auto& v : vals) {
          auto vv = *f.sk->GetValidator(f.ctx, v.GetOperator());
          auto aAddr = vv.GetConsAddr();
      auto a = aAddr.Bytes();
          engine::abci::types::VoteInfo vi;
          vi.Validator.Address = platform::Bytes(a.begin(), a.end());
          vi.Validator.Power = vv.GetTokens().Int64() / 1'000'000 + 1;
          total += vi.Validator.Power;
          votes.push_back(vi);
        }
        f.dk->AllocateTokens(f.ctx, total - static_cast<int64_t>(rng() % 2), total, current.GetConsAddr(), votes);
        break;
      }
      case 1: {  // a new or larger delegation
        auto del = AccAddr(static_cast<uint8_t>(rng() % 4));
        f.Delegate(del, val.GetOperator(), 1000 + static_cast<int64_t>(rng() % 100000));
        delegations.emplace_back(del, val.GetOperator());
        break;
      }
      case 2: {  // a withdrawal of rewards
        auto& [d, v] = delegations[rng() % delegations.size()];
        (void)f.dk->WithdrawDelegationRewards(f.ctx, d, v);
        break;
      }
      case 3:
        if (rng() % 4 == 0) {
          f.sk->Slash(f.ctx, current.GetConsAddr(), f.ctx.BlockHeight(), current.GetTokens().Int64() / 1'000'000,
                      ft::Dec::NewDecWithPrec(1, 2));
        }
        break;
      case 4: {  // commission; a refusal leaves the books as they were in a real transaction
        auto cache = f.ctx.CacheContext();
        if (f.dk->WithdrawValidatorCommission(cache.first, val.GetOperator())) cache.second();
        break;
      }
    }
    check();
  }
}

TEST(DistributionBinding, TimeTextAndReplacement) {
  DistrFixture f;
  f.chain.store.header.Time = platform::proto::Time::Unix(1'600'000'000, 250'000'000);
  f.ctx = f.ctx.WithBlockHeader(f.chain.store.header);
  ASSERT_TRUE(f.dk->BindValidatorPubkey(f.ctx, "", "zulnvalcons1old"));
  auto stored = f.ctx.KVStore(*f.chain.store.distr)->Get(dt::GetBindValidatorPubkeyKey("zulnvalcons1old"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(std::string(stored->begin(), stored->end()), "2020-09-13 12:26:40.25 +0000 UTC");
  EXPECT_TRUE(f.dk->GetBindValidatorPubkey(f.ctx, "zulnvalcons1old"));
  ASSERT_TRUE(f.dk->BindValidatorPubkey(f.ctx, "zulnvalcons1old", "zulnvalcons1new"));
  EXPECT_FALSE(f.dk->GetBindValidatorPubkey(f.ctx, "zulnvalcons1old"));
  EXPECT_TRUE(f.dk->GetBindValidatorPubkey(f.ctx, "zulnvalcons1new"));
  // An empty new text binds the bare prefix key, as the network always has.
  ASSERT_TRUE(f.dk->BindValidatorPubkey(f.ctx, "", ""));
  EXPECT_TRUE(f.ctx.KVStore(*f.chain.store.distr)->Has(platform::ToBytes(std::string("pubkey"))));
}

TEST(DistributionInvariants, DetectBrokenBooks) {
  DistrFixture f;
  auto val = f.Create(1, 100);
  auto v = val.GetOperator();
  for (const auto& inv : {keeper::NonNegativeOutstandingInvariant(*f.dk), keeper::CanWithdrawInvariant(*f.dk),
                          keeper::ReferenceCountInvariant(*f.dk), keeper::ModuleAccountInvariant(*f.dk)}) {
    EXPECT_FALSE(inv(f.ctx).second) << inv(f.ctx).first;
  }
  // Coins booked that the module account does not hold; a negative record; a lost reference.
  f.dk->SetFeePool(f.ctx, dt::FeePool{Kqz("5")});
  auto [msg, broken] = keeper::ModuleAccountInvariant(*f.dk)(f.ctx);
  EXPECT_TRUE(broken);
  EXPECT_EQ(msg,
            "distribution: ModuleAccount coins invariant\n\texpected ModuleAccount coins:     5kqz\n"
            "\tdistribution ModuleAccount coins: \n\n");
  f.dk->SetValidatorOutstandingRewards(f.ctx, v, ft::DecCoins({{"kqz", ft::Dec::NewDec(-1)}}));
  EXPECT_TRUE(keeper::NonNegativeOutstandingInvariant(*f.dk)(f.ctx).second);
  f.dk->decrementReferenceCount(f.ctx, v, 1);
  auto [refMsg, refBroken] = keeper::ReferenceCountInvariant(*f.dk)(f.ctx);
  EXPECT_TRUE(refBroken);
  EXPECT_NE(refMsg.find("expected historical reference count: 2 = 1 validators + 1 delegations + 0 slashes\n"
                        "total validator historical reference count: 1\n"),
            std::string::npos)
      << refMsg;
}

}  // namespace
}  // namespace framework::x::distribution

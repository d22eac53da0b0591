#include <gtest/gtest.h>

#include "framework/x/staking/handler.h"
#include "engine/types/protobuf.h"
#include "framework/x/staking/keeper/random_validator.h"
#include "framework/x/staking/keeper/test_common.h"
#include "platform/encoding/hex.h"

namespace framework::x::staking::keeper {
namespace {

namespace ft = framework::types;
using staking::testing::AccAddr;
using staking::testing::AccOf;
using staking::testing::ConsKey;
using staking::testing::StakingFixture;
using staking::testing::ValAddr;

Dec D(const char* s) { return Dec::MustNewDecFromStr(s); }
Int I(int64_t n) { return Int::NewInt(n); }

class StakingKeeper : public ::testing::Test, protected StakingFixture {};

TEST_F(StakingKeeper, ConstructionNeedsBothPools) {
  // A supply keeper that knows only the bonded pool.
  testutil::ChainFixture chain;
  auto sk = std::make_shared<supply::keeper::Keeper>(
      testutil::AppCodec(), chain.store.supply, chain.ak, chain.bk,
      std::map<std::string, std::vector<std::string>>{{"bonded_tokens_pool", {"burner", "staking"}}});
  try {
    Keeper bad(testutil::AppCodec(), chain.store.main, sk, chain.pk.Subspace("staking"), chain.ak);
    FAIL() << "built without the not-bonded pool";
  } catch (const platform::Panic& e) {
    EXPECT_STREQ(e.what(), "not_bonded_tokens_pool module account has not been set");
  }
  EXPECT_THROW(k.SetHooks(hooks), platform::Panic);
  EXPECT_TRUE(k.GetLastTotalPower(ctx).IsZero());
}

TEST_F(StakingKeeper, CreateValidatorAndEndBlockBondsIt) {
  auto v = Create(1, 5'000'000);
  EXPECT_TRUE(v.IsUnbonded());
  EXPECT_EQ(v.Tokens.Int64(), 5'000'000);
  EXPECT_EQ(PoolBalance("not_bonded_tokens_pool").Int64(), 5'000'000);
  EXPECT_EQ(hooks->Names(), (std::vector<std::string>{"AfterValidatorCreated", "BeforeDelegationCreated",
                                                      "AfterDelegationModified"}));
  hooks->calls.clear();

  auto updates = k.BlockValidatorUpdates(ctx);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].Power, 5);
  EXPECT_EQ(updates[0].PubKey.Type, "ed25519");
  EXPECT_TRUE(k.GetValidator(ctx, ValAddr(1))->IsBonded());
  EXPECT_EQ(PoolBalance("bonded_tokens_pool").Int64(), 5'000'000);
  EXPECT_TRUE(PoolBalance("not_bonded_tokens_pool").IsZero());
  EXPECT_EQ(k.GetLastTotalPower(ctx).Int64(), 5);
  EXPECT_EQ(k.GetLastValidatorPower(ctx, ValAddr(1)), 5);
  EXPECT_EQ(hooks->Names(), std::vector<std::string>{"AfterValidatorBonded"});

  // Nothing changed: no updates and the total power record is left alone.
  EXPECT_TRUE(k.BlockValidatorUpdates(ctx).empty());

  // A second create with the same operator or the same key is refused.
  auto again = types::NewMsgCreateValidator(ValAddr(1), ConsKey(9), ft::NewInt64Coin("kqz", 1), types::NewDescription("x", "", "", "", ""),
                                            types::NewCommissionRates(D("0"), D("0"), D("0")), I(1));
  EXPECT_TRUE(k.CreateValidator(ctx, again).error().Is(types::ErrValidatorOwnerExists));
  auto sameKey = again;
  sameKey.ValidatorAddress = ValAddr(2);
  sameKey.DelegatorAddress = AccOf(ValAddr(2));
  sameKey.PubKey = ConsKey(1);
  EXPECT_TRUE(k.CreateValidator(ctx, sameKey).error().Is(types::ErrValidatorPubKeyExists));
  sameKey.PubKey = ConsKey(2);
  sameKey.Value = ft::NewInt64Coin("other", 1);
  EXPECT_TRUE(k.CreateValidator(ctx, sameKey).error().Is(types::ErrBadDenom));
}

TEST_F(StakingKeeper, DelegateAndShares) {
  auto v = Create(1, 1'000'000);
  const auto del = AccAddr(1);
  chain.Fund(ctx, del, 500);
  hooks->calls.clear();
  auto s = k.Delegate(ctx, del, I(300), ft::BondStatus::Unbonded, v, true);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->String(), D("300").String());
  EXPECT_EQ(Balance(del).Int64(), 200);
  v = *k.GetValidator(ctx, ValAddr(1));
  auto again = k.Delegate(ctx, del, I(0), ft::BondStatus::Unbonded, v, true);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->IsZero());
  EXPECT_EQ(hooks->Names(), (std::vector<std::string>{"BeforeDelegationCreated", "AfterDelegationModified",
                                                      "BeforeDelegationSharesModified", "AfterDelegationModified"}));

  // Not enough coins: the bank's refusal comes back and no shares move.
  auto poor = k.Delegate(ctx, del, I(201), ft::BondStatus::Unbonded, *k.GetValidator(ctx, ValAddr(1)), true);
  ASSERT_FALSE(poor);
  EXPECT_EQ(poor.error().Code(), 5u);
  EXPECT_EQ(k.GetDelegation(ctx, del, ValAddr(1))->Shares.String(), D("300").String());

  // A validator with shares but no tokens refuses delegations before any hook fires.
  types::Validator broken = *k.GetValidator(ctx, ValAddr(1));
  broken.Tokens = I(0);
  hooks->calls.clear();
  EXPECT_TRUE(k.Delegate(ctx, del, I(1), ft::BondStatus::Unbonded, broken, true).error().Is(types::ErrDelegatorShareExRateInvalid));
  EXPECT_TRUE(hooks->calls.empty());
  EXPECT_TRUE(k.GetTotalDelegateFromAddr(ctx, AccAddr(99)).IsZero());
  EXPECT_EQ(k.GetTotalDelegateFromAddr(ctx, del).String(), D("300").String());
}

TEST_F(StakingKeeper, UndelegateCompletesAfterFixedPeriod) {
  // A different unbonding-time parameter does not move the undelegation's completion.
  auto params = types::DefaultParams();
  params.UnbondingTime = 1'000'000'000;
  k.SetParams(ctx, params);
  Create(1, 2'000'000);
  k.BlockValidatorUpdates(ctx);
  const auto del = AccAddr(1);
  chain.Fund(ctx, del, 1'000'000);
  ASSERT_TRUE(k.Delegate(ctx, del, I(1'000'000), ft::BondStatus::Unbonded, *k.GetValidator(ctx, ValAddr(1)), true));

  auto shares = k.ValidateUnbondAmount(ctx, del, ValAddr(1), I(400'000));
  ASSERT_TRUE(shares);
  auto r = k.Undelegate2020(ctx, del, ValAddr(1), *shares);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->amount.String(), D("400000").String());
  const auto start = ctx.BlockTime();
  EXPECT_EQ(r->completionTime.UnixSeconds(), start.seconds + 1'814'400);
  EXPECT_EQ(PoolBalance("not_bonded_tokens_pool").Int64(), 400'000);
  // The same instant twice: one slice holding the pair twice.
  ASSERT_TRUE(k.Undelegate(ctx, del, ValAddr(1), D("100000")));
  EXPECT_EQ(k.GetUBDQueueTimeSlice(ctx, r->completionTime).size(), 2u);
  EXPECT_EQ(k.GetUnbondingDelegation(ctx, del, ValAddr(1))->Entries.size(), 2u);

  // One nanosecond early: nothing is paid.
  AdvanceTo(1'814'400 - 1, 999'999'999);
  k.BlockValidatorUpdates(ctx);
  EXPECT_TRUE(Balance(del).IsZero());
  hooks->calls.clear();
  AdvanceTo(1'814'400);
  k.BlockValidatorUpdates(ctx);
  EXPECT_EQ(Balance(del).Int64(), 500'000);
  EXPECT_FALSE(k.GetUnbondingDelegation(ctx, del, ValAddr(1)));
  EXPECT_TRUE(k.GetUBDQueueTimeSlice(ctx, r->completionTime).empty());
  const auto names = hooks->Names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "AfterDelegationUnbondingDone"), 2);
  // Each payout reports the delegator's holding right after it.
  EXPECT_NE(std::find(hooks->calls.begin(), hooks->calls.end(),
                      "AfterDelegationUnbondingDone " + del.String() + " 400000kqz 400000.000000000000000000"),
            hooks->calls.end());
  int events = 0;
  for (const auto& e : ctx.EventManager()->events()) events += e.Type == "complete_unbonding";
  EXPECT_EQ(events, 1);  // the pair's second queue element finds nothing left

  // Errors of the keeper's undelegation.
  EXPECT_TRUE(k.Undelegate(ctx, del, ValAddr(7), D("1")).error().Is(types::ErrNoDelegatorForAddress));
  EXPECT_TRUE(k.Undelegate(ctx, AccAddr(50), ValAddr(1), D("1")).error().Is(types::ErrNoDelegatorForAddress));
  auto tooMuch = k.Undelegate(ctx, del, ValAddr(1), D("10000000"));
  ASSERT_FALSE(tooMuch);
  EXPECT_EQ(tooMuch.error().Text(), "not enough delegation shares: 500000.000000000000000000");
}

TEST_F(StakingKeeper, FailedPayoutStaysQueuedAndChangesNothing) {
  Create(1, 500'000);  // unbonded: undelegated tokens stay in the not-bonded pool
  const auto self = AccOf(ValAddr(1));
  ASSERT_TRUE(k.Undelegate(ctx, self, ValAddr(1), D("100000")));
  ASSERT_TRUE(k.Undelegate(ctx, self, ValAddr(1), D("100000")));
  // Something has emptied the pool: the payout cannot be made.
  const Int held = PoolBalance("not_bonded_tokens_pool");
  ASSERT_TRUE(chain.sk->SendCoinsFromModuleToAccount(ctx, "not_bonded_tokens_pool", AccAddr(9), testutil::Kqz(held.Int64())));
  const Int before = Balance(self);
  AdvanceTo(1'814'400);
  hooks->calls.clear();
  k.BlockValidatorUpdates(ctx);
  // Nothing of the completion is kept, the record still has both entries, and the pair waits
  // in the queue under this block's time.
  EXPECT_EQ(Balance(self).Int64(), before.Int64());
  EXPECT_EQ(k.GetUnbondingDelegation(ctx, self, ValAddr(1))->Entries.size(), 2u);
  EXPECT_TRUE(hooks->calls.empty());
  const auto now = types::Time::Unix(ctx.BlockTime().seconds, ctx.BlockTime().nanos);
  EXPECT_EQ(k.GetUBDQueueTimeSlice(ctx, now).size(), 2u);
  for (const auto& e : ctx.EventManager()->events()) EXPECT_NE(e.Type, "complete_unbonding");

  // Once the pool holds the coins again, the next block pays both entries.
  ASSERT_TRUE(chain.sk->SendCoinsFromAccountToModule(ctx, AccAddr(9), "not_bonded_tokens_pool", testutil::Kqz(held.Int64())));
  AdvanceTo(1'814'405);
  k.BlockValidatorUpdates(ctx);
  EXPECT_EQ(Balance(self).Sub(before).Int64(), 200'000);
  EXPECT_FALSE(k.GetUnbondingDelegation(ctx, self, ValAddr(1)));
}

TEST_F(StakingKeeper, RandomValidatorPicksAmongAll) {
  simulation::Rand r(42);
  EXPECT_FALSE(RandomValidator(r, k, ctx));
  Create(1, 1'000'000);
  Create(2, 1'000'000);
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) seen.insert(RandomValidator(r, k, ctx)->OperatorAddress.String());
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(StakingKeeper, HooksFanOutInOrder) {
  // Two receivers behind one list, as the application installs distribution, slashing and its own.
  testutil::ChainFixture other;
  Keeper k2 = StakingFixture::MakeKeeper(other);
  struct Order final : types::NoopStakingHooks {
    std::vector<std::string>* log;
    std::string name;
    void AfterValidatorCreated(const ft::Context&, const ft::ValAddress&) override { log->push_back(name); }
  };
  std::vector<std::string> log;
  auto a = std::make_shared<Order>();
  a->log = &log;
  a->name = "distribution";
  auto b = std::make_shared<Order>();
  b->log = &log;
  b->name = "slashing";
  k2.SetHooks(types::NewMultiStakingHooks({a, b}));
  auto c = other.store.Ctx();
  k2.SetParams(c, types::DefaultParams());
  other.Fund(c, AccOf(ValAddr(1)), 10);
  auto msg = types::NewMsgCreateValidator(ValAddr(1), ConsKey(1), ft::NewInt64Coin("kqz", 10),
                                          types::NewDescription("x", "", "", "", ""),
                                          types::NewCommissionRates(D("0"), D("0"), D("0")), I(1));
  ASSERT_TRUE(k2.CreateValidator(c, msg));
  EXPECT_EQ(log, (std::vector<std::string>{"distribution", "slashing"}));

  // An undelegation refused for lack of shares has still announced the change.
  Create(1, 1'000'000);
  hooks->calls.clear();
  EXPECT_TRUE(k.Undelegate(ctx, AccOf(ValAddr(1)), ValAddr(1), D("2000000")).error().Is(types::ErrNotEnoughDelegationShares));
  EXPECT_EQ(hooks->Names(), std::vector<std::string>{"BeforeDelegationSharesModified"});
}

TEST_F(StakingKeeper, MaxUnbondingEntries) {
  auto params = types::DefaultParams();
  params.MaxEntries = 2;
  k.SetParams(ctx, params);
  Create(1, 3'000'000);
  const auto self = AccOf(ValAddr(1));
  EXPECT_FALSE(k.HasMaxUnbondingDelegationEntries(ctx, self, ValAddr(1)));
  ASSERT_TRUE(k.Undelegate(ctx, self, ValAddr(1), D("1")));
  ASSERT_TRUE(k.Undelegate(ctx, self, ValAddr(1), D("1")));
  EXPECT_TRUE(k.HasMaxUnbondingDelegationEntries(ctx, self, ValAddr(1)));
  EXPECT_TRUE(k.Undelegate(ctx, self, ValAddr(1), D("1")).error().Is(types::ErrMaxUnbondingDelegationEntries));
}

TEST_F(StakingKeeper, SelfDelegationBelowMinimumJails) {
  Create(1, 2'000'000, /*minSelf=*/1'500'000);
  k.BlockValidatorUpdates(ctx);
  const auto self = AccOf(ValAddr(1));
  ASSERT_TRUE(k.Undelegate(ctx, self, ValAddr(1), D("600000")));
  auto v = *k.GetValidator(ctx, ValAddr(1));
  EXPECT_TRUE(v.Jailed);
  EXPECT_TRUE(v.IsBonded());  // it leaves the set at the end of the block
  auto updates = k.BlockValidatorUpdates(ctx);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].Power, 0);
  v = *k.GetValidator(ctx, ValAddr(1));
  EXPECT_TRUE(v.IsUnbonding());
  EXPECT_EQ(PoolBalance("bonded_tokens_pool").Int64(), 0);
  // A second unbonding of a jailed operator does not jail it again.
  ASSERT_TRUE(k.Undelegate(ctx, self, ValAddr(1), D("100000")));
}

TEST_F(StakingKeeper, UnbondingLastSharesRemovesUnbondedValidator) {
  Create(1, 500'000);  // power 0: never bonded
  hooks->calls.clear();
  ASSERT_TRUE(k.Undelegate(ctx, AccOf(ValAddr(1)), ValAddr(1), D("500000")));
  EXPECT_FALSE(k.GetValidator(ctx, ValAddr(1)));
  EXPECT_FALSE(k.GetDelegation(ctx, AccOf(ValAddr(1)), ValAddr(1)));
  EXPECT_FALSE(k.GetValidatorByConsAddr(ctx, types::NewValidator(ValAddr(1), ConsKey(1), {}).ConsAddr()));
  EXPECT_EQ(hooks->Names(), (std::vector<std::string>{"BeforeDelegationSharesModified", "BeforeDelegationRemoved",
                                                      "AfterValidatorRemoved"}));
}

TEST_F(StakingKeeper, Redelegation) {
  Create(1, 3'000'000);
  Create(2, 2'000'000);
  Create(3, 400'000);  // stays unbonded
  k.BlockValidatorUpdates(ctx);
  const auto del = AccAddr(1);
  chain.Fund(ctx, del, 1'000'000);
  ASSERT_TRUE(k.Delegate(ctx, del, I(1'000'000), ft::BondStatus::Unbonded, *k.GetValidator(ctx, ValAddr(1)), true));

  struct Case {
    ValAddress src, dst;
    const char* shares;
    platform::Error err;
  };
  const Case refusals[] = {
      {ValAddr(1), ValAddr(1), "1", types::ErrSelfRedelegation},
      {ValAddr(1), ValAddr(9), "1", types::ErrBadRedelegationDst},
      {ValAddr(9), ValAddr(1), "1", types::ErrBadRedelegationDst},
      {ValAddr(1), ValAddr(2), "0.5", types::ErrTinyRedelegationAmount},
  };
  for (const auto& c : refusals) {
    auto [cctx, write] = ctx.CacheContext();
    auto r = k.BeginRedelegation(cctx, del, c.src, c.dst, D(c.shares));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(c.err)) << r.error().Text();
  }

  auto done = k.BeginRedelegation(ctx, del, ValAddr(1), ValAddr(2), D("400000"));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->UnixSeconds(), ctx.BlockTime().seconds + types::DefaultUnbondingTime / 1'000'000'000);
  auto red = k.GetRedelegation(ctx, del, ValAddr(1), ValAddr(2));
  ASSERT_TRUE(red);
  EXPECT_EQ(red->Entries[0].InitialBalance.Int64(), 400'000);
  EXPECT_TRUE(k.HasReceivingRedelegation(ctx, del, ValAddr(2)));
  // From the destination onwards is refused while the first move lasts.
  EXPECT_TRUE(k.BeginRedelegation(ctx, del, ValAddr(2), ValAddr(1), D("1")).error().Is(types::ErrTransitiveRedelegation));
  // Bonded to bonded: the pools do not change.
  EXPECT_EQ(PoolBalance("bonded_tokens_pool").Int64(), 6'000'000);

  // Into an unbonded validator: the tokens go to the not-bonded pool.
  ASSERT_TRUE(k.BeginRedelegation(ctx, del, ValAddr(1), ValAddr(3), D("100000")));
  EXPECT_EQ(PoolBalance("not_bonded_tokens_pool").Int64(), 500'000);

  // From an unbonded validator: completes at once, without a record.
  ASSERT_TRUE(k.Delegate(ctx, AccOf(ValAddr(3)), I(0), ft::BondStatus::Unbonded, *k.GetValidator(ctx, ValAddr(3)), true));
  auto now = k.BeginRedelegation(ctx, AccOf(ValAddr(3)), ValAddr(3), ValAddr(1), D("100000"));
  ASSERT_TRUE(now);
  EXPECT_TRUE(now->IsZero());
  EXPECT_FALSE(k.GetRedelegation(ctx, AccOf(ValAddr(3)), ValAddr(3), ValAddr(1)));

  AdvanceTo(types::DefaultUnbondingTime / 1'000'000'000);
  k.BlockValidatorUpdates(ctx);
  EXPECT_FALSE(k.GetRedelegation(ctx, del, ValAddr(1), ValAddr(2)));
  EXPECT_FALSE(k.HasReceivingRedelegation(ctx, del, ValAddr(2)));
  EXPECT_TRUE(k.GetRedelegationsFromSrcValidator(ctx, ValAddr(1)).empty());
}

TEST_F(StakingKeeper, ValidatorSetOrderAndNetting) {
  auto params = types::DefaultParams();
  params.MaxValidators = 2;
  k.SetParams(ctx, params);
  Create(3, 3'000'000);
  Create(2, 3'999'999);  // same power 3 as validator 3, smaller address
  Create(1, 999'999);    // power 0 ends the walk
  auto updates = k.BlockValidatorUpdates(ctx);
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].PubKey.Data, engine::types::tm2pb::PubKey(*ConsKey(2)).Data);
  EXPECT_TRUE(k.GetValidator(ctx, ValAddr(2))->IsBonded());
  EXPECT_TRUE(k.GetValidator(ctx, ValAddr(3))->IsBonded());
  EXPECT_TRUE(k.GetValidator(ctx, ValAddr(1))->IsUnbonded());

  // A stronger validator enters and pushes out validator 3: one transfer of the difference.
  Create(4, 5'000'000);
  const Int bondedBefore = PoolBalance("bonded_tokens_pool");
  updates = k.BlockValidatorUpdates(ctx);
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].Power, 5);
  EXPECT_EQ(updates[1].Power, 0);
  EXPECT_EQ(PoolBalance("bonded_tokens_pool").Sub(bondedBefore).Int64(), 5'000'000 - 3'000'000);
  auto v3 = *k.GetValidator(ctx, ValAddr(3));
  EXPECT_TRUE(v3.IsUnbonding());
  EXPECT_EQ(v3.UnbondingHeight, ctx.BlockHeight());
  EXPECT_EQ(k.GetValidatorQueueTimeSlice(ctx, v3.UnbondingCompletionTime).size(), 1u);
  EXPECT_EQ(k.GetLastTotalPower(ctx).Int64(), 8);

  // Validator 3 comes back before its unbonding ends: bonded again, off the queue, old times kept.
  ASSERT_TRUE(k.Delegate(ctx, AccOf(ValAddr(3)), I(0), ft::BondStatus::Unbonded, v3, true));
  chain.Fund(ctx, AccAddr(5), 3'000'000);
  ASSERT_TRUE(k.Delegate(ctx, AccAddr(5), I(3'000'000), ft::BondStatus::Unbonded, *k.GetValidator(ctx, ValAddr(3)), true));
  updates = k.BlockValidatorUpdates(ctx);
  auto back = *k.GetValidator(ctx, ValAddr(3));
  EXPECT_TRUE(back.IsBonded());
  EXPECT_EQ(back.UnbondingCompletionTime, v3.UnbondingCompletionTime);
  // Validator 2 left the set in this block, at the same completion time: only it is queued now.
  EXPECT_EQ(k.GetValidatorQueueTimeSlice(ctx, v3.UnbondingCompletionTime), std::vector<ValAddress>{ValAddr(2)});
  EXPECT_TRUE(k.GetValidator(ctx, ValAddr(2))->IsUnbonding());

  // Its unbonding matures at exactly its completion time.
  auto v2 = *k.GetValidator(ctx, ValAddr(2));
  const int64_t t = v2.UnbondingCompletionTime.UnixSeconds() - 1'600'000'000;
  AdvanceTo(t - 1);
  k.BlockValidatorUpdates(ctx);
  EXPECT_TRUE(k.GetValidator(ctx, ValAddr(2))->IsUnbonding());
  AdvanceTo(t);
  k.BlockValidatorUpdates(ctx);
  EXPECT_TRUE(k.GetValidator(ctx, ValAddr(2))->IsUnbonded());
}

TEST_F(StakingKeeper, FewerMaxValidatorsUnbondsTheWeakest) {
  Create(1, 2'000'000);
  Create(2, 3'000'000);
  k.BlockValidatorUpdates(ctx);
  auto params = types::DefaultParams();
  params.MaxValidators = 1;
  k.SetParams(ctx, params);
  auto updates = k.BlockValidatorUpdates(ctx);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].Power, 0);
  EXPECT_TRUE(k.GetValidator(ctx, ValAddr(1))->IsUnbonding());
}

TEST_F(StakingKeeper, JailAndUnjail) {
  auto v = Create(1, 1'500'000);
  k.BlockValidatorUpdates(ctx);
  const auto cons = v.ConsAddr();
  k.Jail(ctx, cons);
  v = *k.GetValidator(ctx, ValAddr(1));
  EXPECT_TRUE(v.Jailed);
  EXPECT_TRUE(v.IsBonded());
  EXPECT_THROW(k.Jail(ctx, cons), platform::Panic);
  {
    auto it = k.ValidatorsPowerStoreIterator(ctx);
    EXPECT_FALSE(it->Valid());
  }
  // Unjailed, its index entry returns at the power of its tokens.
  k.Unjail(ctx, cons);
  EXPECT_THROW(k.Unjail(ctx, cons), platform::Panic);
  auto it = k.ValidatorsPowerStoreIterator(ctx);
  ASSERT_TRUE(it->Valid());
  EXPECT_EQ(platform::Bytes(it->Key().begin(), it->Key().end()), types::GetValidatorsByPowerIndexKey(v));
  EXPECT_THROW(k.Jail(ctx, ft::ConsAddress(platform::Bytes(20, 7))), platform::Panic);
}

TEST_F(StakingKeeper, SlashWithUnbondingsAndRedelegations) {
  Create(1, 10'000'000);
  Create(2, 10'000'000);
  k.BlockValidatorUpdates(ctx);
  const auto del = AccAddr(1);
  chain.Fund(ctx, del, 4'000'000);
  ASSERT_TRUE(k.Delegate(ctx, del, I(4'000'000), ft::BondStatus::Unbonded, *k.GetValidator(ctx, ValAddr(1)), true));
  AdvanceTo(10);  // height 2
  ASSERT_TRUE(k.Undelegate(ctx, del, ValAddr(1), D("1000000")));
  ASSERT_TRUE(k.BeginRedelegation(ctx, del, ValAddr(1), ValAddr(2), D("2000000")));
  AdvanceTo(20);  // height 3
  const Int supplyBefore = chain.sk->GetSupply(ctx).GetTotal().AmountOf("kqz");
  hooks->calls.clear();

  auto v1 = *k.GetValidator(ctx, ValAddr(1));
  // 10% of power 11 (11,000,000 tokens): 1,100,000 owed; the unbonding entry pays 100,000, the
  // redelegation 200,000, the validator the remaining 800,000.
  k.Slash(ctx, v1.ConsAddr(), 2, 11, D("0.1"));
  auto after = *k.GetValidator(ctx, ValAddr(1));
  EXPECT_EQ(after.Tokens.Int64(), 11'000'000 - 800'000);
  EXPECT_EQ(k.GetUnbondingDelegation(ctx, del, ValAddr(1))->Entries[0].Balance.Int64(), 900'000);
  EXPECT_EQ(k.GetDelegation(ctx, del, ValAddr(2))->Shares.String(), D("1800000").String());
  EXPECT_EQ(supplyBefore.Sub(chain.sk->GetSupply(ctx).GetTotal().AmountOf("kqz")).Int64(), 1'100'000);
  const auto names = hooks->Names();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names[0], "BeforeValidatorModified");
  EXPECT_NE(std::find(hooks->calls.begin(), hooks->calls.end(), "BeforeDelegationSlashed " + del.String() + " 100000"),
            hooks->calls.end());
  EXPECT_NE(std::find(hooks->calls.begin(), hooks->calls.end(), "BeforeDelegationSlashed " + del.String() + " 200000"),
            hooks->calls.end());
  EXPECT_NE(std::find(hooks->calls.begin(), hooks->calls.end(), "BeforeValidatorSlashed 0.072727272727272728"),
            hooks->calls.end());

  // At the current height nothing but the validator is examined.
  hooks->calls.clear();
  k.Slash(ctx, v1.ConsAddr(), ctx.BlockHeight(), 1, D("0"));
  for (const auto& n : hooks->Names()) EXPECT_NE(n, "BeforeDelegationSlashed");
  EXPECT_THROW(k.Slash(ctx, v1.ConsAddr(), ctx.BlockHeight() + 1, 1, D("0.1")), platform::Panic);
  EXPECT_THROW(k.Slash(ctx, v1.ConsAddr(), 1, 1, D("-0.1")), platform::Panic);
  // An unknown consensus address is only logged.
  k.Slash(ctx, ft::ConsAddress(platform::Bytes(20, 1)), 1, 1, D("0.1"));
}

TEST_F(StakingKeeper, SlashRedelegationIntoUnbondedValidatorLastShares) {
  Create(1, 5'000'000);
  Create(2, 100);  // stays unbonded; its operator then leaves it
  k.BlockValidatorUpdates(ctx);
  ASSERT_TRUE(k.Undelegate(ctx, AccOf(ValAddr(2)), ValAddr(2), D("100")));
  // The validator had no other delegator, so it is gone; make a fresh one to redelegate into.
  Create(3, 100);
  const auto del = AccAddr(1);
  chain.Fund(ctx, del, 1'000'000);
  ASSERT_TRUE(k.Delegate(ctx, del, I(1'000'000), ft::BondStatus::Unbonded, *k.GetValidator(ctx, ValAddr(1)), true));
  ASSERT_TRUE(k.Undelegate(ctx, AccOf(ValAddr(3)), ValAddr(3), D("50")));
  AdvanceTo(10);
  ASSERT_TRUE(k.BeginRedelegation(ctx, del, ValAddr(1), ValAddr(3), D("1000000")));
  // Validator 3 is still unbonded; the operator's last 50 shares go too.
  ASSERT_TRUE(k.Undelegate(ctx, AccOf(ValAddr(3)), ValAddr(3), D("50")));
  AdvanceTo(20);
  // A full slash takes every redelegated share: the destination loses its last shares and is
  // removed, and the burn still comes from the pool it was in.
  auto v1 = *k.GetValidator(ctx, ValAddr(1));
  const Int notBonded = PoolBalance("not_bonded_tokens_pool");
  k.Slash(ctx, v1.ConsAddr(), 2, 6, D("1"));
  EXPECT_FALSE(k.GetValidator(ctx, ValAddr(3)));
  EXPECT_EQ(notBonded.Sub(PoolBalance("not_bonded_tokens_pool")).Int64(), 1'000'000);
}

TEST_F(StakingKeeper, DecodeCacheHandsOutCopies) {
  Create(1, 1'000'000);
  auto a = *k.GetValidator(ctx, ValAddr(1));
  const size_t cached = k.CachedValidatorCount();
  auto b = *k.GetValidator(ctx, ValAddr(1));
  EXPECT_TRUE(types::TestEquivalent(a, b));
  EXPECT_EQ(k.CachedValidatorCount(), cached);  // the second read is a hit
  a.Tokens = I(1);  // changing a copy leaves the cache alone
  EXPECT_EQ(k.GetValidator(ctx, ValAddr(1))->Tokens.Int64(), 1'000'000);

  // 501 different encodings evict the first one read.
  types::Validator v = *k.GetValidator(ctx, ValAddr(1));
  for (int i = 0; i < 501; ++i) {
    v.Tokens = I(2'000'000 + i);
    k.SetValidator(ctx, v);
    k.GetValidator(ctx, ValAddr(1));
  }
  EXPECT_EQ(k.CachedValidatorCount(), aminoCacheSize);
}

TEST_F(StakingKeeper, StoreIndexesAndQueues) {
  Create(1, 1'500'000);
  auto v = *k.GetValidator(ctx, ValAddr(1));
  // Adding 700,000 moves the power-index entry from power 1 to 2.
  auto [nv, shares] = k.AddValidatorTokensAndShares(ctx, v, I(700'000));
  EXPECT_FALSE(k.ValidatorsPowerStoreIterator(ctx)->Key().empty());
  int entries = 0;
  for (auto it = k.ValidatorsPowerStoreIterator(ctx); it->Valid(); it->Next()) {
    ++entries;
    EXPECT_EQ(it->Key()[8], 2);
  }
  EXPECT_EQ(entries, 1);

  // Validator queue: one of three addresses leaves a list of two; the only one removes the key.
  types::Validator q = nv;
  q.UnbondingCompletionTime = types::Time::Unix(5000, 0);
  for (uint8_t i : {1, 2, 3}) {
    q.OperatorAddress = ValAddr(i);
    k.InsertValidatorQueue(ctx, q);
  }
  q.OperatorAddress = ValAddr(2);
  k.DeleteValidatorQueue(ctx, q);
  EXPECT_EQ(k.GetValidatorQueueTimeSlice(ctx, q.UnbondingCompletionTime).size(), 2u);

  // A damaged unbonding index key is refused.
  ctx.KVStore(*chain.store.main)->Set(platform::Bytes(40, 0x33), platform::Bytes{});
  EXPECT_THROW(k.GetUnbondingDelegationsFromValidator(ctx, ft::ValAddress(platform::Bytes(19, 0x33))), platform::Panic);
  EXPECT_EQ(k.GetLastValidatorPower(ctx, ValAddr(77)), 0);
}

TEST_F(StakingKeeper, HandlerMessages) {
  auto handler = staking::NewHandler(k);
  const auto val = ValAddr(1);
  chain.Fund(ctx, AccOf(val), 3'000'000);
  auto create = std::make_shared<types::MsgCreateValidator>(types::NewMsgCreateValidator(
      val, ConsKey(1), ft::NewInt64Coin("kqz", 2'000'000), types::NewDescription("one", "", "", "", ""),
      types::NewCommissionRates(D("0.1"), D("0.5"), D("0.1")), I(1'000'000)));
  auto r = handler(ctx, create);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_GE(r->Events.size(), 2u);
  EXPECT_EQ(r->Events[r->Events.size() - 2].Type, "create_validator");
  EXPECT_EQ(r->Events.back().Type, "message");

  // Edit: the minimum must rise and stay within the tokens; the rate waits a day.
  auto edit = [&](std::optional<Dec> rate, std::optional<Int> min) {
    return handler(ctx, std::make_shared<types::MsgEditValidator>(
                            types::NewMsgEditValidator(val, types::NewDescription("[do-not-modify]", "", "", "", ""), rate, min)));
  };
  EXPECT_TRUE(edit({}, I(1'000'000)).error().Is(types::ErrMinSelfDelegationDecreased));
  EXPECT_TRUE(edit({}, I(2'000'001)).error().Is(types::ErrSelfDelegationBelowMinimum));
  EXPECT_TRUE(edit(D("0.2"), {}).error().Is(types::ErrCommissionUpdateTime));
  auto ok = edit({}, I(2'000'000));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(k.GetValidator(ctx, val)->Description.Moniker, "one");

  // Delegate to nobody: error 3 before the denomination is looked at.
  auto nobody = handler(ctx, std::make_shared<types::MsgDelegate>(types::NewMsgDelegate(AccOf(val), ValAddr(9), ft::NewInt64Coin("other", 1))));
  EXPECT_TRUE(nobody.error().Is(types::ErrNoValidatorFound));
  // Undelegate from a delegation that does not exist, in the wrong denomination: that error first.
  auto none = handler(ctx, std::make_shared<types::MsgUndelegate>(types::NewMsgUndelegate(AccAddr(3), val, ft::NewInt64Coin("other", 1))));
  EXPECT_TRUE(none.error().Is(types::ErrNoDelegation));

  auto und = handler(ctx, std::make_shared<types::MsgUndelegate>(types::NewMsgUndelegate(AccOf(val), val, ft::NewInt64Coin("kqz", 1))));
  ASSERT_TRUE(und) << und.error().Text();
  types::Time expect = types::Time::Unix(1'600'000'000 + 1'814'400, 0);
  EXPECT_EQ(und->Data, CompletionTimeData(expect));
  bool sawUnbond = false;
  for (const auto& e : und->Events) {
    if (e.Type != "unbond") continue;
    sawUnbond = true;
    EXPECT_EQ(platform::ToString(e.Attributes.back().Value), "2020-10-04T12:26:40Z");
  }
  EXPECT_TRUE(sawUnbond);

  struct Bytes {
    types::Time t;
    std::string hex;
  };
  for (const auto& c : {Bytes{types::Time::Unix(1, 0), "020801"}, Bytes{types::Time::Unix(1, 1), "0408011001"},
                        Bytes{types::Time::Unix(0, 0), "00"}}) {
    EXPECT_EQ(platform::encoding::HexEncodeUpper(CompletionTimeData(c.t)), c.hex);
  }

  auto other = handler(ctx, testutil::SendMsg(AccOf(val), AccAddr(1), 1));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Code(), 6u);
  EXPECT_NE(other.error().Text().find("unrecognized staking message type: "), std::string::npos);
}

}  // namespace
}  // namespace framework::x::staking::keeper

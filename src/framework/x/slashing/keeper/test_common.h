// Test support for the slashing module: the chain's keepers over a real store with staking,
// distribution and slashing wired as the application wires them (the staking hook list holds
// distribution's receiver, then slashing's), bonded validators, and votes of a last commit.
// Included by tests only.
#pragma once

#include <memory>
#include <vector>

#include "framework/x/distribution/keeper/keeper.h"
#include "framework/x/slashing/keeper/keeper.h"
#include "framework/x/staking/keeper/test_common.h"

namespace framework::x::slashing::testing {

namespace ft = framework::types;
namespace st = slashing::types;
using staking::testing::AccAddr;
using staking::testing::AccOf;
using staking::testing::ConsKey;
using staking::testing::ValAddr;

inline void InitSlashing() {
  staking::testing::InitStaking();
  distribution::types::RegisterErrors();
  st::InitCodec();
  st::RegisterErrors();
}

// The consensus address of ConsKey(seed).
inline ft::ConsAddress ConsAddr(uint8_t seed) {
  auto a = ConsKey(seed)->Address();
  return ft::ConsAddress(platform::Bytes(a.begin(), a.end()));
}

class SlashFixture {
 public:
  // `extraStores` are mounted beside the modules' stores (a chain module's own store).
  explicit SlashFixture(std::vector<std::shared_ptr<store::types::KVStoreKey>> extraStores = {})
      : chain(std::move(extraStores)) {
    InitSlashing();
    sk = std::make_shared<staking::keeper::Keeper>(staking::testing::StakingFixture::MakeKeeper(chain));
    ctx = chain.store.Ctx();
    sk->SetParams(ctx, staking::types::DefaultParams());
    (void)chain.sk->GetModuleAccount(ctx, "distribution");
    (void)chain.sk->GetModuleAccount(ctx, "fee_collector");
    dk = std::make_unique<distribution::keeper::Keeper>(chain.store.distr, chain.pk.Subspace("distribution"), *sk,
                                                        chain.sk, "fee_collector", testutil::BlacklistedAddrs());
    k = std::make_unique<keeper::Keeper>(testutil::AppCodec(), chain.store.slashing, *sk,
                                         chain.pk.Subspace("slashing"));
    sk->SetHooks(staking::types::NewMultiStakingHooks({dk->Hooks(), k->Hooks()}));
    auto params = distribution::types::DefaultParams();
    params.CommunityAccount = AccAddr(99).String();
    dk->SetParams(ctx, params);
    dk->SetFeePool(ctx, distribution::types::FeePool{ft::DecCoins::EmptyList()});
    k->SetParams(ctx, st::DefaultParams());
  }

  // A validator with `power` units (of 1,000,000 base units) of self-delegation, bonded by the
  // end-of-block update at the current height unless `bond` is false.
  staking::types::Validator Create(uint8_t seed, int64_t power, int64_t minSelf = 1, bool bond = true) {
    auto val = ValAddr(seed);
    const int64_t tokens = power * 1'000'000;
    chain.Fund(ctx, AccOf(val), tokens);
    auto msg = staking::types::NewMsgCreateValidator(
        val, ConsKey(seed), ft::NewInt64Coin("kqz", tokens),
        staking::types::NewDescription("v" + std::to_string(seed), "", "", "", ""),
        staking::types::NewCommissionRates(ft::Dec::NewDecWithPrec(1, 1), ft::Dec::OneDec(), ft::Dec::OneDec()),
        ft::Int::NewInt(minSelf));
    if (auto r = sk->CreateValidator(ctx, msg); !r) throw platform::Panic(r.error().Text());
    if (bond) sk->ApplyAndReturnValidatorSetUpdates(ctx);
    return *sk->GetValidator(ctx, val);
  }

  staking::types::Validator Val(uint8_t seed) const { return *sk->GetValidator(ctx, ValAddr(seed)); }

  static engine::abci::types::VoteInfo Vote(uint8_t seed, int64_t power, bool signedBlock) {
    engine::abci::types::VoteInfo v;
    const auto addr = ConsAddr(seed);
    auto a = addr.Bytes();
    v.Validator.Address = platform::Bytes(a.begin(), a.end());
    v.Validator.Power = power;
    v.SignedLastBlock = signedBlock;
    return v;
  }

  // Moves to the next height, `seconds` later.
  void NextBlock(int64_t seconds = 5) {
    chain.store.header.Height += 1;
    chain.store.header.Time.seconds += seconds;
    ctx = ctx.WithBlockHeader(chain.store.header);
  }
  int64_t Height() const { return ctx.BlockHeight(); }

  // One liveness check per block from the next height on, until `untilHeight` inclusive.
  void SignUntil(int64_t untilHeight, uint8_t seed, int64_t power, bool signedBlock) {
    while (Height() < untilHeight) {
      NextBlock();
      k->HandleValidatorSignature(ctx, ConsAddr(seed), power, signedBlock);
    }
  }

  // Fees waiting in the fee collector for the next allocation.
  void FundFees(int64_t amount) { chain.Fund(ctx, supply::types::NewModuleAddress("fee_collector"), amount); }
  int64_t FeesWaiting() const {
    auto acc = chain.ak.GetAccount(ctx, supply::types::NewModuleAddress("fee_collector"));
    return acc ? acc->GetCoins().AmountOf("kqz").Int64() : 0;
  }

  st::ValidatorSigningInfo Info(uint8_t seed) const { return *k->GetValidatorSigningInfo(ctx, ConsAddr(seed)); }

  testutil::ChainFixture chain;
  std::shared_ptr<staking::keeper::Keeper> sk;
  std::unique_ptr<distribution::keeper::Keeper> dk;
  std::unique_ptr<keeper::Keeper> k;
  ft::Context ctx;
};

}  // namespace framework::x::slashing::testing

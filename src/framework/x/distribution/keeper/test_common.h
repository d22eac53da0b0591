// Test support for the distribution module: the chain's keepers over a real store with staking
// and distribution keepers wired as the application wires them (distribution's hooks in the
// staking hook list), validators created through staking, and helpers that place amounts in
// the reward records. Included by tests only.
#pragma once

#include <memory>
#include <string>

#include "framework/x/distribution/keeper/keeper.h"
#include "framework/x/staking/keeper/test_common.h"

namespace framework::x::distribution::testing {

namespace ft = framework::types;
namespace dt = distribution::types;
using staking::testing::AccAddr;
using staking::testing::AccOf;
using staking::testing::ConsKey;
using staking::testing::ValAddr;

inline ft::DecCoins Kqz(const char* amount) {
  auto d = ft::Dec::MustNewDecFromStr(amount);
  if (d.IsZero()) return ft::DecCoins::EmptyList();
  return ft::NewDecCoins({ft::NewDecCoinFromDec("kqz", d)});
}
inline std::string Amount(const ft::DecCoins& c) { return c.AmountOf("kqz").String(); }

class DistrFixture {
 public:
  DistrFixture() {
    staking::testing::InitStaking();
    dt::RegisterErrors();
    sk = std::make_shared<staking::keeper::Keeper>(staking::testing::StakingFixture::MakeKeeper(chain));
    ctx = chain.store.Ctx();
    sk->SetParams(ctx, staking::types::DefaultParams());
    (void)chain.sk->GetModuleAccount(ctx, "distribution");
    (void)chain.sk->GetModuleAccount(ctx, "fee_collector");
    dk = std::make_unique<keeper::Keeper>(chain.store.distr, chain.pk.Subspace("distribution"), *sk, chain.sk,
                                          "fee_collector", testutil::BlacklistedAddrs());
    sk->SetHooks(staking::types::NewMultiStakingHooks({dk->Hooks()}));
    auto params = dt::DefaultParams();
    params.CommunityAccount = AccAddr(99).String();
    dk->SetParams(ctx, params);
    dk->SetFeePool(ctx, dt::FeePool{ft::DecCoins::EmptyList()});
  }

  // A bonded validator with `tokens` of self-delegation and the given commission rate.
  staking::types::Validator Create(uint8_t seed, int64_t tokens, const char* rate = "0.1") {
    auto val = ValAddr(seed);
    chain.Fund(ctx, AccOf(val), tokens);
    auto r = ft::Dec::MustNewDecFromStr(rate);
    auto msg = staking::types::NewMsgCreateValidator(
        val, ConsKey(seed), ft::NewInt64Coin("kqz", tokens),
        staking::types::NewDescription("v" + std::to_string(seed), "", "", "", ""),
        staking::types::NewCommissionRates(r, ft::Dec::OneDec(), ft::Dec::OneDec()), ft::Int::NewInt(1));
    if (auto res = sk->CreateValidator(ctx, msg); !res) throw platform::Panic(res.error().Text());
    return *sk->GetValidator(ctx, val);
  }

  void Delegate(const ft::AccAddress& del, const ft::ValAddress& val, int64_t amount) {
    chain.Fund(ctx, del, amount);
    auto v = *sk->GetValidator(ctx, val);
    if (auto r = sk->Delegate(ctx, del, ft::Int::NewInt(amount), ft::BondStatus::Unbonded, v, true); !r) {
      throw platform::Panic(r.error().Text());
    }
  }

  // Gives the distribution module account whole coins to back amounts placed in the records.
  void FundModule(const char* name, int64_t amount) {
    chain.Fund(ctx, supply::types::NewModuleAddress(name), amount);
  }

  void NextBlock() {
    chain.store.header.Height += 1;
    chain.store.header.Time.seconds += 5;
    ctx = ctx.WithBlockHeader(chain.store.header);
  }

  ft::Int Balance(const ft::AccAddress& a) const {
    auto acc = chain.ak.GetAccount(ctx, a);
    return acc ? acc->GetCoins().AmountOf("kqz") : ft::Int::ZeroInt();
  }
  ft::Int ModuleBalance(const char* name) const { return Balance(supply::types::NewModuleAddress(name)); }
  std::string Pool() const { return Amount(dk->GetFeePool(ctx).CommunityPool); }

  testutil::ChainFixture chain;
  std::shared_ptr<staking::keeper::Keeper> sk;
  std::unique_ptr<keeper::Keeper> dk;
  ft::Context ctx;
};

}  // namespace framework::x::distribution::testing

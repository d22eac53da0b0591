// The bonded and not-bonded pool accounts: transfers between them, burning, totals.
#include "framework/x/staking/keeper/keeper.h"

namespace framework::x::staking::keeper {

namespace ft = framework::types;

namespace {
ft::Coins OneCoin(const std::string& denom, const Int& amount) { return ft::NewCoins({ft::NewCoin(denom, amount)}); }
}  // namespace

supply::types::ModuleAccountPtr Keeper::GetBondedPool(const Context& ctx) const {
  return supplyKeeper_->GetModuleAccount(ctx, types::BondedPoolName);
}

supply::types::ModuleAccountPtr Keeper::GetNotBondedPool(const Context& ctx) const {
  return supplyKeeper_->GetModuleAccount(ctx, types::NotBondedPoolName);
}

void Keeper::bondedTokensToNotBonded(const Context& ctx, const Int& tokens) const {
  auto coins = OneCoin(BondDenom(ctx), tokens);
  if (auto r = supplyKeeper_->SendCoinsFromModuleToModule(ctx, types::BondedPoolName, types::NotBondedPoolName, coins);
      !r) {
    throw platform::ErrorPanic(r.error());
  }
}

void Keeper::notBondedTokensToBonded(const Context& ctx, const Int& tokens) const {
  auto coins = OneCoin(BondDenom(ctx), tokens);
  if (auto r = supplyKeeper_->SendCoinsFromModuleToModule(ctx, types::NotBondedPoolName, types::BondedPoolName, coins);
      !r) {
    throw platform::ErrorPanic(r.error());
  }
}

platform::Result<void> Keeper::burnBondedTokens(const Context& ctx, const Int& amt) const {
  if (!amt.IsPositive()) return {};
  return supplyKeeper_->BurnCoins(ctx, types::BondedPoolName, OneCoin(BondDenom(ctx), amt));
}

platform::Result<void> Keeper::burnNotBondedTokens(const Context& ctx, const Int& amt) const {
  if (!amt.IsPositive()) return {};
  return supplyKeeper_->BurnCoins(ctx, types::NotBondedPoolName, OneCoin(BondDenom(ctx), amt));
}

Int Keeper::TotalBondedTokens(const Context& ctx) const {
  auto pool = GetBondedPool(ctx);
  return pool ? pool->GetCoins().AmountOf(BondDenom(ctx)) : Int::ZeroInt();
}

Int Keeper::StakingTokenSupply(const Context& ctx) const {
  return supplyKeeper_->GetSupply(ctx).GetTotal().AmountOf(BondDenom(ctx));
}

Dec Keeper::BondedRatio(const Context& ctx) const {
  auto pool = GetBondedPool(ctx);
  const Int supply = StakingTokenSupply(ctx);
  if (supply.IsPositive()) {
    const Int bonded = pool ? pool->GetCoins().AmountOf(BondDenom(ctx)) : Int::ZeroInt();
    return bonded.ToDec().QuoInt(supply);
  }
  return Dec::ZeroDec();
}

}  // namespace framework::x::staking::keeper

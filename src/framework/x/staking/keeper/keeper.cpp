#include "framework/x/staking/keeper/keeper.h"

#include <fmt/format.h>

#include "platform/amino/amino.h"

namespace framework::x::staking::keeper {

namespace ft = framework::types;

Keeper::Keeper(const platform::amino::Codec& cdc, std::shared_ptr<store::types::KVStoreKey> key,
               std::shared_ptr<const supply::keeper::Keeper> supplyKeeper, params::subspace::Subspace paramstore,
               auth::keeper::AccountKeeper accountKeeper)
    : storeKey_(std::move(key)),
      cdc_(&cdc),
      supplyKeeper_(std::move(supplyKeeper)),
      validatorCache_(std::make_shared<ValidatorCache>()),
      accountKeeper_(std::move(accountKeeper)) {
  for (const char* pool : {types::BondedPoolName, types::NotBondedPoolName}) {
    if (!supplyKeeper_->GetModuleAddress(pool)) {
      throw platform::Panic(fmt::format("{} module account has not been set", pool));
    }
  }
  paramstore_ = paramstore.WithKeyTable(types::ParamKeyTable());
  validatorCache_->byBytes.reserve(aminoCacheSize);
}

framework::types::Logger Keeper::Logger(const Context& ctx) const {
  return ctx.Logger()->With({std::string("module"), std::string("x/") + types::ModuleName});
}

Keeper& Keeper::SetHooks(types::StakingHooksPtr hooks) {
  if (hooks_) throw platform::Panic("cannot set validator hooks twice");
  hooks_ = std::move(hooks);
  return *this;
}

std::shared_ptr<store::types::KVStore> Keeper::Store(const Context& ctx) const { return ctx.KVStore(*storeKey_); }

// ---------------------------------------------------------------- last total power, params

Int Keeper::GetLastTotalPower(const Context& ctx) const {
  auto bz = Store(ctx)->Get(types::Prefix(types::LastTotalPowerKey));
  if (!bz) return Int::ZeroInt();
  Int power;
  if (auto r = cdc_->UnmarshalBinaryLengthPrefixed(*bz, power); !r) throw platform::ErrorPanic(r.error());
  return power;
}

void Keeper::SetLastTotalPower(const Context& ctx, const Int& power) const {
  Store(ctx)->Set(types::Prefix(types::LastTotalPowerKey), cdc_->MustMarshalBinaryLengthPrefixed(power));
}

int64_t Keeper::UnbondingTime(const Context& ctx) const {
  int64_t v = 0;
  paramstore_.Get(ctx, types::KeyUnbondingTime, v);
  return v;
}
uint16_t Keeper::MaxValidators(const Context& ctx) const {
  uint16_t v = 0;
  paramstore_.Get(ctx, types::KeyMaxValidators, v);
  return v;
}
uint16_t Keeper::MaxEntries(const Context& ctx) const {
  uint16_t v = 0;
  paramstore_.Get(ctx, types::KeyMaxEntries, v);
  return v;
}
uint16_t Keeper::HistoricalEntries(const Context& ctx) const {
  uint16_t v = 0;
  paramstore_.Get(ctx, types::KeyHistoricalEntries, v);
  return v;
}
std::string Keeper::BondDenom(const Context& ctx) const {
  std::string v;
  paramstore_.Get(ctx, types::KeyBondDenom, v);
  return v;
}

types::Params Keeper::GetParams(const Context& ctx) const {
  return types::NewParams(UnbondingTime(ctx), MaxValidators(ctx), MaxEntries(ctx), HistoricalEntries(ctx),
                          BondDenom(ctx));
}

void Keeper::SetParams(const Context& ctx, types::Params params) const { paramstore_.SetParamSet(ctx, params); }

// ---------------------------------------------------------------- hooks

#define ZULN_STAKING_HOOK(call) \
  if (hooks_) hooks_->call

void Keeper::AfterValidatorCreated(const Context& ctx, const ValAddress& v) const {
  ZULN_STAKING_HOOK(AfterValidatorCreated(ctx, v));
}
void Keeper::BeforeValidatorModified(const Context& ctx, const ValAddress& v) const {
  ZULN_STAKING_HOOK(BeforeValidatorModified(ctx, v));
}
void Keeper::AfterValidatorRemoved(const Context& ctx, const ConsAddress& c, const ValAddress& v) const {
  ZULN_STAKING_HOOK(AfterValidatorRemoved(ctx, c, v));
}
void Keeper::AfterValidatorBonded(const Context& ctx, const ConsAddress& c, const ValAddress& v) const {
  ZULN_STAKING_HOOK(AfterValidatorBonded(ctx, c, v));
}
void Keeper::AfterValidatorBeginUnbonding(const Context& ctx, const ConsAddress& c, const ValAddress& v) const {
  ZULN_STAKING_HOOK(AfterValidatorBeginUnbonding(ctx, c, v));
}
void Keeper::BeforeDelegationCreated(const Context& ctx, const AccAddress& d, const ValAddress& v) const {
  ZULN_STAKING_HOOK(BeforeDelegationCreated(ctx, d, v));
}
void Keeper::BeforeDelegationSharesModified(const Context& ctx, const AccAddress& d, const ValAddress& v) const {
  ZULN_STAKING_HOOK(BeforeDelegationSharesModified(ctx, d, v));
}
void Keeper::BeforeDelegationRemoved(const Context& ctx, const AccAddress& d, const ValAddress& v) const {
  ZULN_STAKING_HOOK(BeforeDelegationRemoved(ctx, d, v));
}
void Keeper::AfterDelegationModified(const Context& ctx, const AccAddress& d, const ValAddress& v) const {
  ZULN_STAKING_HOOK(AfterDelegationModified(ctx, d, v));
}
void Keeper::BeforeValidatorSlashed(const Context& ctx, const ValAddress& v, const Dec& fraction) const {
  ZULN_STAKING_HOOK(BeforeValidatorSlashed(ctx, v, fraction));
}
void Keeper::BeforeDelegationSlashed(const Context& ctx, const AccAddress& d, const ValAddress& v,
                                     const Int& amt) const {
  ZULN_STAKING_HOOK(BeforeDelegationSlashed(ctx, d, v, amt));
}
void Keeper::AfterDelegationUnbondingDone(const Context& ctx, const ValAddress& v, const AccAddress& d,
                                          const Coin& amt, const Dec& balance) const {
  ZULN_STAKING_HOOK(AfterDelegationUnbondingDone(ctx, v, d, amt, balance));
}

#undef ZULN_STAKING_HOOK

}  // namespace framework::x::staking::keeper

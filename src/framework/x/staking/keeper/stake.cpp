// Moving stake: delegation, unbonding, redelegation, validator creation, and the completion of
// matured unbonding delegations and redelegations.
#include <algorithm>

#include <fmt/format.h>

#include "engine/types/protobuf.h"
#include "framework/types/errors/errors.h"
#include "framework/x/staking/keeper/keeper.h"
#include "framework/x/staking/types/errors.h"

namespace framework::x::staking::keeper {

namespace ft = framework::types;
namespace errs = framework::types::errors;

namespace {

Time NowOf(const Context& ctx) {
  const auto bt = ctx.BlockTime();
  return Time::Unix(bt.seconds, bt.nanos);
}

bool SameBytes(platform::ByteView a, platform::ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

}  // namespace

platform::Result<Dec> Keeper::Delegate(const Context& ctx, const AccAddress& delAddr, const Int& bondAmt,
                                       BondStatus tokenSrc, types::Validator validator, bool subtractAccount) const {
  if (validator.InvalidExRate()) return platform::Err(types::ErrDelegatorShareExRateInvalid);

  auto existing = GetDelegation(ctx, delAddr, validator.OperatorAddress);
  types::Delegation delegation =
      existing ? *existing : types::NewDelegation(delAddr, validator.OperatorAddress, Dec::ZeroDec());
  if (existing) {
    BeforeDelegationSharesModified(ctx, delAddr, validator.OperatorAddress);
  } else {
    BeforeDelegationCreated(ctx, delAddr, validator.OperatorAddress);
  }

  if (subtractAccount) {
    if (tokenSrc == BondStatus::Bonded) throw platform::Panic("delegation token source cannot be bonded");
    const char* pool = nullptr;
    switch (validator.Status) {
      case BondStatus::Bonded:
        pool = types::BondedPoolName;
        break;
      case BondStatus::Unbonding:
      case BondStatus::Unbonded:
        pool = types::NotBondedPoolName;
        break;
      default:
        throw platform::Panic("invalid validator status");
    }
    auto coins = ft::NewCoins({ft::NewCoin(BondDenom(ctx), bondAmt)});
    if (auto r = supplyKeeper_->DelegateCoinsFromAccountToModule(ctx, delegation.DelegatorAddress, pool, coins); !r) {
      return std::unexpected(r.error());
    }
  } else {
    const bool srcBonded = tokenSrc == BondStatus::Bonded;
    const bool srcNotBonded = tokenSrc == BondStatus::Unbonded || tokenSrc == BondStatus::Unbonding;
    if (srcBonded && validator.IsBonded()) {
      // already where they belong
    } else if (srcNotBonded && !validator.IsBonded()) {
      // likewise
    } else if (srcNotBonded && validator.IsBonded()) {
      notBondedTokensToBonded(ctx, bondAmt);
    } else if (srcBonded && !validator.IsBonded()) {
      bondedTokensToNotBonded(ctx, bondAmt);
    } else {
      throw platform::Panic("unknown token source bond status");
    }
  }

  auto [updated, newShares] = AddValidatorTokensAndShares(ctx, validator, bondAmt);
  delegation.Shares = delegation.Shares.Add(newShares);
  SetDelegation(ctx, delegation);
  AfterDelegationModified(ctx, delegation.DelegatorAddress, delegation.ValidatorAddress);
  return newShares;
}

platform::Result<Int> Keeper::unbond(const Context& ctx, const AccAddress& delAddr, const ValAddress& valAddr,
                                     const Dec& shares) const {
  auto delegation = GetDelegation(ctx, delAddr, valAddr);
  if (!delegation) return platform::Err(types::ErrNoDelegatorForAddress);
  BeforeDelegationSharesModified(ctx, delAddr, valAddr);
  if (delegation->Shares.LT(shares)) {
    return platform::Err(errs::Wrap(types::ErrNotEnoughDelegationShares, delegation->Shares.String()));
  }
  auto validator = GetValidator(ctx, valAddr);
  if (!validator) return platform::Err(types::ErrNoValidatorFound);

  delegation->Shares = delegation->Shares.Sub(shares);

  if (SameBytes(delegation->DelegatorAddress.Bytes(), validator->OperatorAddress.Bytes()) && !validator->Jailed &&
      validator->TokensFromShares(delegation->Shares).TruncateInt().LT(validator->MinSelfDelegation)) {
    jailValidator(ctx, *validator);
    validator = mustGetValidator(ctx, validator->OperatorAddress);
  }

  if (delegation->Shares.IsZero()) {
    RemoveDelegation(ctx, *delegation);
  } else {
    SetDelegation(ctx, *delegation);
    AfterDelegationModified(ctx, delegation->DelegatorAddress, delegation->ValidatorAddress);
  }

  auto [updated, amount] = RemoveValidatorTokensAndShares(ctx, *validator, shares);
  if (updated.DelegatorShares.IsZero() && updated.IsUnbonded()) RemoveValidator(ctx, updated.OperatorAddress);
  return amount;
}

Keeper::BeginInfo Keeper::getBeginInfo(const Context& ctx, const ValAddress& valSrcAddr) const {
  auto validator = GetValidator(ctx, valSrcAddr);
  if (!validator || validator->IsBonded()) {
    return BeginInfo{NowOf(ctx).Add(UnbondingTime(ctx)), ctx.BlockHeight(), false};
  }
  switch (validator->Status) {
    case BondStatus::Unbonded:
      return BeginInfo{Time(), 0, true};
    case BondStatus::Unbonding:
      return BeginInfo{validator->UnbondingCompletionTime, validator->UnbondingHeight, false};
    default:
      throw platform::Panic(fmt::format("unknown validator status: {}", ft::String(validator->Status)));
  }
}

platform::Result<Time> Keeper::Undelegate(const Context& ctx, const AccAddress& delAddr, const ValAddress& valAddr,
                                          const Dec& sharesAmount) const {
  auto r = Undelegate2020(ctx, delAddr, valAddr, sharesAmount);
  if (!r) return std::unexpected(r.error());
  return r->completionTime;
}

platform::Result<Keeper::UndelegateResult> Keeper::Undelegate2020(const Context& ctx, const AccAddress& delAddr,
                                                                  const ValAddress& valAddr,
                                                                  const Dec& sharesAmount) const {
  auto validator = GetValidator(ctx, valAddr);
  if (!validator) return platform::Err(types::ErrNoDelegatorForAddress);
  if (HasMaxUnbondingDelegationEntries(ctx, delAddr, valAddr)) {
    return platform::Err(types::ErrMaxUnbondingDelegationEntries);
  }
  auto amount = unbond(ctx, delAddr, valAddr, sharesAmount);
  if (!amount) return std::unexpected(amount.error());
  if (validator->IsBonded()) bondedTokensToNotBonded(ctx, *amount);

  // Undelegations wait a fixed period whatever the unbonding-time parameter says.
  const Time completion = NowOf(ctx).Add(types::UndelegationPeriodSeconds * int64_t{1'000'000'000});
  auto ubd = SetUnbondingDelegationEntry(ctx, delAddr, valAddr, ctx.BlockHeight(), completion, *amount);
  InsertUBDQueue(ctx, ubd, completion);
  return UndelegateResult{Dec::NewDecFromIntWithPrec(*amount, 0), completion};
}

platform::Result<Dec> Keeper::CreateValidator(const Context& ctx, const types::MsgCreateValidator& msg) const {
  if (GetValidator(ctx, msg.ValidatorAddress)) return platform::Err(types::ErrValidatorOwnerExists);
  if (!msg.PubKey) return platform::Err(types::ErrValidatorPubKeyTypeNotSupported);
  {
    auto a = msg.PubKey->Address();
    if (GetValidatorByConsAddr(ctx, ConsAddress(platform::Bytes(a.begin(), a.end())))) {
      return platform::Err(types::ErrValidatorPubKeyExists);
    }
  }
  if (msg.Value.Denom != BondDenom(ctx)) return platform::Err(types::ErrBadDenom);
  if (auto r = msg.Description.EnsureLength(); !r) return std::unexpected(r.error());
  if (auto cp = ctx.ConsensusParams(); cp && cp->Validator) {
    const std::string type = engine::types::tm2pb::PubKey(*msg.PubKey).Type;
    const auto& allowed = cp->Validator->PubKeyTypes;
    if (std::find(allowed.begin(), allowed.end(), type) == allowed.end()) {
      std::string list;
      for (size_t i = 0; i < allowed.size(); ++i) list += (i ? " " : "") + allowed[i];
      return platform::Err(errs::Wrapf(types::ErrValidatorPubKeyTypeNotSupported,
                                       fmt::format("got: {}, valid: [{}]", type, list)));
    }
  }
  types::Validator validator = types::NewValidator(msg.ValidatorAddress, msg.PubKey, msg.Description);
  auto commission = types::NewCommissionWithTime(msg.Commission.Rate, msg.Commission.MaxRate,
                                                 msg.Commission.MaxChangeRate, NowOf(ctx));
  auto withCommission = validator.SetInitialCommission(commission);
  if (!withCommission) return std::unexpected(withCommission.error());
  validator = std::move(*withCommission);
  validator.MinSelfDelegation = msg.MinSelfDelegation;

  SetValidator(ctx, validator);
  SetValidatorByConsAddr(ctx, validator);
  SetNewValidatorByPowerIndex(ctx, validator);
  AfterValidatorCreated(ctx, validator.OperatorAddress);
  return Delegate(ctx, msg.DelegatorAddress, msg.Value.Amount, BondStatus::Unbonded, validator, true);
}

platform::Result<void> Keeper::CompleteUnbonding(const Context& ctx, const AccAddress& delAddr,
                                                 const ValAddress& valAddr) const {
  auto ubd = GetUnbondingDelegation(ctx, delAddr, valAddr);
  if (!ubd) return platform::Err(types::ErrNoUnbondingDelegation);
  const Time now = NowOf(ctx);
  const std::string denom = GetParams(ctx).BondDenom;
  for (size_t i = 0; i < ubd->Entries.size(); ++i) {
    if (!ubd->Entries[i].IsMature(now)) continue;
    const types::UnbondingDelegationEntry entry = ubd->Entries[i];
    ubd->RemoveEntry(i);
    --i;
    if (entry.Balance.IsZero()) continue;
    ft::Coin coin = ft::NewCoin(denom, entry.Balance);
    auto coins = ft::NewCoins({coin});
    if (auto r = supplyKeeper_->UndelegateCoinsFromModuleToAccount(ctx, types::NotBondedPoolName,
                                                                   ubd->DelegatorAddress, coins);
        !r) {
      return std::unexpected(r.error());
    }
    Int held = Int::ZeroInt();
    if (auto acc = accountKeeper_.GetAccount(ctx, ubd->DelegatorAddress)) held = acc->GetCoins().AmountOf("kqz");
    AfterDelegationUnbondingDone(ctx, ubd->ValidatorAddress, ubd->DelegatorAddress, coin, held.ToDec());
  }
  if (ubd->Entries.empty()) {
    RemoveUnbondingDelegation(ctx, *ubd);
  } else {
    SetUnbondingDelegation(ctx, *ubd);
  }
  return {};
}

platform::Result<Time> Keeper::BeginRedelegation(const Context& ctx, const AccAddress& delAddr,
                                                 const ValAddress& src, const ValAddress& dst,
                                                 const Dec& sharesAmount) const {
  if (SameBytes(src.Bytes(), dst.Bytes())) return platform::Err(types::ErrSelfRedelegation);
  auto dstValidator = GetValidator(ctx, dst);
  if (!dstValidator) return platform::Err(types::ErrBadRedelegationDst);
  auto srcValidator = GetValidator(ctx, src);
  if (!srcValidator) return platform::Err(types::ErrBadRedelegationDst);
  if (HasReceivingRedelegation(ctx, delAddr, src)) return platform::Err(types::ErrTransitiveRedelegation);
  if (HasMaxRedelegationEntries(ctx, delAddr, src, dst)) return platform::Err(types::ErrMaxRedelegationEntries);

  auto amount = unbond(ctx, delAddr, src, sharesAmount);
  if (!amount) return std::unexpected(amount.error());
  if (amount->IsZero()) return platform::Err(types::ErrTinyRedelegationAmount);

  auto newShares = Delegate(ctx, delAddr, *amount, srcValidator->Status, *dstValidator, false);
  if (!newShares) return std::unexpected(newShares.error());

  auto info = getBeginInfo(ctx, src);
  if (info.completeNow) return info.completionTime;

  auto red = SetRedelegationEntry(ctx, delAddr, src, dst, info.height, info.completionTime, *amount, sharesAmount,
                                  *newShares);
  InsertRedelegationQueue(ctx, red, info.completionTime);
  return info.completionTime;
}

platform::Result<void> Keeper::CompleteRedelegation(const Context& ctx, const AccAddress& delAddr,
                                                    const ValAddress& src, const ValAddress& dst) const {
  auto red = GetRedelegation(ctx, delAddr, src, dst);
  if (!red) return platform::Err(types::ErrNoRedelegation);
  const Time now = NowOf(ctx);
  for (size_t i = 0; i < red->Entries.size(); ++i) {
    if (red->Entries[i].IsMature(now)) {
      red->RemoveEntry(i);
      --i;
    }
  }
  if (red->Entries.empty()) {
    RemoveRedelegation(ctx, *red);
  } else {
    SetRedelegation(ctx, *red);
  }
  return {};
}

platform::Result<Dec> Keeper::ValidateUnbondAmount(const Context& ctx, const AccAddress& delAddr,
                                                   const ValAddress& valAddr, const Int& amt) const {
  auto validator = GetValidator(ctx, valAddr);
  if (!validator) return platform::Err(types::ErrNoValidatorFound);
  auto delegation = GetDelegation(ctx, delAddr, valAddr);
  if (!delegation) return platform::Err(types::ErrNoDelegation);
  auto shares = validator->SharesFromTokens(amt);
  if (!shares) return std::unexpected(shares.error());
  auto truncated = validator->SharesFromTokensTruncated(amt);
  if (!truncated) return std::unexpected(truncated.error());
  if (truncated->GT(delegation->Shares)) return platform::Err(types::ErrBadSharesAmount);
  if (shares->GT(delegation->Shares)) return delegation->Shares;
  return *shares;
}

Dec Keeper::GetTotalDelegateFromAddr(const Context& ctx, const AccAddress& delAddr) const {
  Dec total = Dec::ZeroDec();
  for (const auto& d : GetAllDelegatorDelegations(ctx, delAddr)) {
    if (GetValidator(ctx, d.ValidatorAddress)) total = total.Add(d.Shares);
  }
  return total;
}

}  // namespace framework::x::staking::keeper

// Slashing of stakes, jailing and unjailing.
#include <fmt/format.h>

#include "framework/x/staking/keeper/keeper.h"

namespace framework::x::staking::keeper {

namespace ft = framework::types;

namespace {
Time NowOf(const Context& ctx) {
  const auto bt = ctx.BlockTime();
  return Time::Unix(bt.seconds, bt.nanos);
}
}  // namespace

void Keeper::Slash(const Context& ctx, const ConsAddress& consAddr, int64_t infractionHeight, int64_t power,
                   const Dec& slashFactor) const {
  auto logger = Logger(ctx);
  if (slashFactor.IsNegative()) {
    throw platform::Panic(
        fmt::format("attempted to slash with a negative slash factor: {}", slashFactor.String()));
  }
  const Int amount = ft::TokensFromConsensusPower(power);
  const Int slashAmount = amount.ToDec().Mul(slashFactor).TruncateInt();

  auto found = GetValidatorByConsAddr(ctx, consAddr);
  if (!found) {
    logger->Error(fmt::format(
        "WARNING: Ignored attempt to slash a nonexistent validator with address {}, we recommend you investigate "
        "immediately",
        consAddr.String()));
    return;
  }
  types::Validator validator = std::move(*found);
  if (validator.IsUnbonded()) {
    throw platform::Panic(
        fmt::format("should not be slashing unbonded validator: {}", validator.OperatorAddress.String()));
  }
  const ValAddress operatorAddress = validator.OperatorAddress;
  BeforeValidatorModified(ctx, operatorAddress);

  Int remainingSlashAmount = slashAmount;
  const int64_t height = ctx.BlockHeight();
  if (infractionHeight > height) {
    throw platform::Panic(fmt::format(
        "impossible attempt to slash future infraction at height {} but we are at height {}", infractionHeight,
        height));
  } else if (infractionHeight == height) {
    logger->Info(fmt::format(
        "slashing at current height {}, not scanning unbonding delegations & redelegations", infractionHeight));
  } else {
    for (const auto& ubd : GetUnbondingDelegationsFromValidator(ctx, operatorAddress)) {
      Int amountSlashed = slashUnbondingDelegation(ctx, ubd, infractionHeight, slashFactor);
      if (amountSlashed.IsZero()) continue;
      remainingSlashAmount = remainingSlashAmount.Sub(amountSlashed);
      BeforeDelegationSlashed(ctx, ubd.DelegatorAddress, ubd.ValidatorAddress, amountSlashed);
    }
    for (const auto& red : GetRedelegationsFromSrcValidator(ctx, operatorAddress)) {
      Int amountSlashed = slashRedelegation(ctx, validator, red, infractionHeight, slashFactor);
      if (amountSlashed.IsZero()) continue;
      remainingSlashAmount = remainingSlashAmount.Sub(amountSlashed);
      BeforeDelegationSlashed(ctx, red.DelegatorAddress, red.ValidatorDstAddress, amountSlashed);
    }
  }

  const Int tokensToBurn = ft::MaxInt(ft::MinInt(remainingSlashAmount, validator.Tokens), Int::ZeroInt());
  if (validator.Tokens.IsPositive()) {
    Dec effectiveFraction = tokensToBurn.ToDec().QuoRoundUp(validator.Tokens.ToDec());
    if (effectiveFraction.GT(Dec::OneDec())) effectiveFraction = Dec::OneDec();
    BeforeValidatorSlashed(ctx, operatorAddress, effectiveFraction);
  }

  const auto delegations = GetValidatorDelegations(ctx, operatorAddress);
  const types::Validator validatorOld = validator;
  validator = RemoveValidatorTokens(ctx, validator, tokensToBurn);
  for (const auto& d : delegations) {
    const Int before = validatorOld.TokensFromShares(d.Shares).TruncateInt();
    const Int after = validator.TokensFromShares(d.Shares).TruncateInt();
    if (before.GT(after)) BeforeDelegationSlashed(ctx, d.DelegatorAddress, d.ValidatorAddress, before.Sub(after));
  }

  platform::Result<void> burned;
  switch (validator.Status) {
    case BondStatus::Bonded:
      burned = burnBondedTokens(ctx, tokensToBurn);
      break;
    case BondStatus::Unbonding:
    case BondStatus::Unbonded:
      burned = burnNotBondedTokens(ctx, tokensToBurn);
      break;
    default:
      throw platform::Panic("invalid validator status");
  }
  if (!burned) throw platform::ErrorPanic(burned.error());

  logger->Info(fmt::format("validator {} slashed by slash factor of {}; burned {} tokens",
                           validator.OperatorAddress.String(), slashFactor.String(), tokensToBurn.String()));
}

void Keeper::Jail(const Context& ctx, const ConsAddress& consAddr) const {
  jailValidator(ctx, mustGetValidatorByConsAddr(ctx, consAddr));
  Logger(ctx)->Info(fmt::format("validator {} jailed", consAddr.String()));
}

void Keeper::Unjail(const Context& ctx, const ConsAddress& consAddr) const {
  unjailValidator(ctx, mustGetValidatorByConsAddr(ctx, consAddr));
  Logger(ctx)->Info(fmt::format("validator {} unjailed", consAddr.String()));
}

Int Keeper::slashUnbondingDelegation(const Context& ctx, types::UnbondingDelegation ubd, int64_t infractionHeight,
                                     const Dec& slashFactor) const {
  const Time now = NowOf(ctx);
  Int totalSlashAmount = Int::ZeroInt();
  Int burnedAmount = Int::ZeroInt();
  for (auto& entry : ubd.Entries) {
    if (entry.CreationHeight < infractionHeight) continue;
    if (entry.IsMature(now)) continue;
    const Int slashAmount = slashFactor.MulInt(entry.InitialBalance).TruncateInt();
    totalSlashAmount = totalSlashAmount.Add(slashAmount);
    const Int unbondingSlashAmount = ft::MinInt(slashAmount, entry.Balance);
    if (unbondingSlashAmount.IsZero()) continue;
    burnedAmount = burnedAmount.Add(unbondingSlashAmount);
    entry.Balance = entry.Balance.Sub(unbondingSlashAmount);
    SetUnbondingDelegation(ctx, ubd);
  }
  if (auto r = burnNotBondedTokens(ctx, burnedAmount); !r) throw platform::ErrorPanic(r.error());
  return totalSlashAmount;
}

Int Keeper::slashRedelegation(const Context& ctx, const types::Validator& srcValidator,
                              const types::Redelegation& red, int64_t infractionHeight,
                              const Dec& slashFactor) const {
  (void)srcValidator;
  const Time now = NowOf(ctx);
  Int totalSlashAmount = Int::ZeroInt();
  Int bondedBurned = Int::ZeroInt();
  Int notBondedBurned = Int::ZeroInt();
  for (const auto& entry : red.Entries) {
    if (entry.CreationHeight < infractionHeight) continue;
    if (entry.IsMature(now)) continue;
    const Int slashAmount = slashFactor.MulInt(entry.InitialBalance).TruncateInt();
    totalSlashAmount = totalSlashAmount.Add(slashAmount);
    Dec sharesToUnbond = slashFactor.Mul(entry.SharesDst);
    if (sharesToUnbond.IsZero()) continue;
    auto delegation = GetDelegation(ctx, red.DelegatorAddress, red.ValidatorDstAddress);
    if (!delegation) continue;
    if (sharesToUnbond.GT(delegation->Shares)) sharesToUnbond = delegation->Shares;
    // The destination is read before the unbond: unbonding its last shares removes an Unbonded
    // validator, and its tokens lay in the pool of the status it had.
    auto dstValidator = GetValidator(ctx, red.ValidatorDstAddress);
    if (!dstValidator) throw platform::Panic("destination validator not found");
    auto tokensToBurn = unbond(ctx, red.DelegatorAddress, red.ValidatorDstAddress, sharesToUnbond);
    if (!tokensToBurn) throw platform::Panic(fmt::format("error unbonding delegator: {}", tokensToBurn.error().Text()));
    switch (dstValidator->Status) {
      case BondStatus::Bonded:
        bondedBurned = bondedBurned.Add(*tokensToBurn);
        break;
      case BondStatus::Unbonded:
      case BondStatus::Unbonding:
        notBondedBurned = notBondedBurned.Add(*tokensToBurn);
        break;
      default:
        throw platform::Panic("unknown validator status");
    }
  }
  if (auto r = burnBondedTokens(ctx, bondedBurned); !r) throw platform::ErrorPanic(r.error());
  if (auto r = burnNotBondedTokens(ctx, notBondedBurned); !r) throw platform::ErrorPanic(r.error());
  return totalSlashAmount;
}

}  // namespace framework::x::staking::keeper

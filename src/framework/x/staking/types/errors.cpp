#include "framework/x/staking/types/errors.h"

#include <mutex>

#include "framework/x/module_codec.h"

namespace framework::x::staking::types {

const platform::Error ErrEmptyValidatorAddr(DefaultCodespace, 1, "empty validator address");
const platform::Error ErrBadValidatorAddr(DefaultCodespace, 2, "validator address is invalid");
const platform::Error ErrNoValidatorFound(DefaultCodespace, 3, "validator does not exist");
const platform::Error ErrValidatorOwnerExists(DefaultCodespace, 4, "validator already exist for this operator address; must use new validator operator address");
const platform::Error ErrValidatorPubKeyExists(DefaultCodespace, 5, "validator already exist for this pubkey; must use new validator pubkey");
const platform::Error ErrValidatorPubKeyTypeNotSupported(DefaultCodespace, 6, "validator pubkey type is not supported");
const platform::Error ErrValidatorJailed(DefaultCodespace, 7, "validator for this address is currently jailed");
const platform::Error ErrBadRemoveValidator(DefaultCodespace, 8, "failed to remove validator");
const platform::Error ErrCommissionNegative(DefaultCodespace, 9, "commission must be positive");
const platform::Error ErrCommissionHuge(DefaultCodespace, 10, "commission cannot be more than 100%");
const platform::Error ErrCommissionGTMaxRate(DefaultCodespace, 11, "commission cannot be more than the max rate");
const platform::Error ErrCommissionUpdateTime(DefaultCodespace, 12, "commission cannot be changed more than once in 24h");
const platform::Error ErrCommissionChangeRateNegative(DefaultCodespace, 13, "commission change rate must be positive");
const platform::Error ErrCommissionChangeRateGTMaxRate(DefaultCodespace, 14, "commission change rate cannot be more than the max rate");
const platform::Error ErrCommissionGTMaxChangeRate(DefaultCodespace, 15, "commission cannot be changed more than max change rate");
const platform::Error ErrSelfDelegationBelowMinimum(DefaultCodespace, 16, "validator's self delegation must be greater than their minimum self delegation");
const platform::Error ErrMinSelfDelegationInvalid(DefaultCodespace, 17, "minimum self delegation must be a positive integer");
const platform::Error ErrMinSelfDelegationDecreased(DefaultCodespace, 18, "minimum self delegation cannot be decrease");
const platform::Error ErrEmptyDelegatorAddr(DefaultCodespace, 19, "empty delegator address");
const platform::Error ErrBadDenom(DefaultCodespace, 20, "invalid coin denomination");
const platform::Error ErrBadDelegationAddr(DefaultCodespace, 21, "invalid address for (address, validator) tuple");
const platform::Error ErrBadDelegationAmount(DefaultCodespace, 22, "invalid delegation amount");
const platform::Error ErrNoDelegation(DefaultCodespace, 23, "no delegation for (address, validator) tuple");
const platform::Error ErrBadDelegatorAddr(DefaultCodespace, 24, "delegator does not exist with address");
const platform::Error ErrNoDelegatorForAddress(DefaultCodespace, 25, "delegator does not contain delegation");
const platform::Error ErrInsufficientShares(DefaultCodespace, 26, "insufficient delegation shares");
const platform::Error ErrDelegationValidatorEmpty(DefaultCodespace, 27, "cannot delegate to an empty validator");
const platform::Error ErrNotEnoughDelegationShares(DefaultCodespace, 28, "not enough delegation shares");
const platform::Error ErrBadSharesAmount(DefaultCodespace, 29, "invalid shares amount");
const platform::Error ErrBadSharesPercent(DefaultCodespace, 30, "Invalid shares percent");
const platform::Error ErrNotMature(DefaultCodespace, 31, "entry not mature");
const platform::Error ErrNoUnbondingDelegation(DefaultCodespace, 32, "no unbonding delegation found");
const platform::Error ErrMaxUnbondingDelegationEntries(DefaultCodespace, 33, "too many unbonding delegation entries for (delegator, validator) tuple");
const platform::Error ErrBadRedelegationAddr(DefaultCodespace, 34, "invalid address for (address, src-validator, dst-validator) tuple");
const platform::Error ErrNoRedelegation(DefaultCodespace, 35, "no redelegation found");
const platform::Error ErrSelfRedelegation(DefaultCodespace, 36, "cannot redelegate to the same validator");
const platform::Error ErrTinyRedelegationAmount(DefaultCodespace, 37, "too few tokens to redelegate (truncates to zero tokens)");
const platform::Error ErrBadRedelegationDst(DefaultCodespace, 38, "redelegation destination validator not found");
const platform::Error ErrTransitiveRedelegation(DefaultCodespace, 39, "redelegation to this validator already in progress; first redelegation to this validator must complete before next redelegation");
const platform::Error ErrMaxRedelegationEntries(DefaultCodespace, 40, "too many redelegation entries for (delegator, src-validator, dst-validator) tuple");
const platform::Error ErrDelegatorShareExRateInvalid(DefaultCodespace, 41, "cannot delegate to validators with invalid (zero) ex-rate");
const platform::Error ErrBothShareMsgsGiven(DefaultCodespace, 42, "both shares amount and shares percent provided");
const platform::Error ErrNeitherShareMsgsGiven(DefaultCodespace, 43, "neither shares amount nor shares percent provided");
const platform::Error ErrInvalidHistoricalInfo(DefaultCodespace, 44, "invalid historical info");
const platform::Error ErrNoHistoricalInfo(DefaultCodespace, 45, "no historical info found");

void RegisterErrors() {
  static std::once_flag once;
  RegisterErrorsOnce(once, {
      &ErrEmptyValidatorAddr,
      &ErrBadValidatorAddr,
      &ErrNoValidatorFound,
      &ErrValidatorOwnerExists,
      &ErrValidatorPubKeyExists,
      &ErrValidatorPubKeyTypeNotSupported,
      &ErrValidatorJailed,
      &ErrBadRemoveValidator,
      &ErrCommissionNegative,
      &ErrCommissionHuge,
      &ErrCommissionGTMaxRate,
      &ErrCommissionUpdateTime,
      &ErrCommissionChangeRateNegative,
      &ErrCommissionChangeRateGTMaxRate,
      &ErrCommissionGTMaxChangeRate,
      &ErrSelfDelegationBelowMinimum,
      &ErrMinSelfDelegationInvalid,
      &ErrMinSelfDelegationDecreased,
      &ErrEmptyDelegatorAddr,
      &ErrBadDenom,
      &ErrBadDelegationAddr,
      &ErrBadDelegationAmount,
      &ErrNoDelegation,
      &ErrBadDelegatorAddr,
      &ErrNoDelegatorForAddress,
      &ErrInsufficientShares,
      &ErrDelegationValidatorEmpty,
      &ErrNotEnoughDelegationShares,
      &ErrBadSharesAmount,
      &ErrBadSharesPercent,
      &ErrNotMature,
      &ErrNoUnbondingDelegation,
      &ErrMaxUnbondingDelegationEntries,
      &ErrBadRedelegationAddr,
      &ErrNoRedelegation,
      &ErrSelfRedelegation,
      &ErrTinyRedelegationAmount,
      &ErrBadRedelegationDst,
      &ErrTransitiveRedelegation,
      &ErrMaxRedelegationEntries,
      &ErrDelegatorShareExRateInvalid,
      &ErrBothShareMsgsGiven,
      &ErrNeitherShareMsgsGiven,
      &ErrInvalidHistoricalInfo,
      &ErrNoHistoricalInfo});
}

}  // namespace framework::x::staking::types

// The staking module's refusals: codespace "staking", codes 1 to 45. RegisterErrors enters them
// in the process-wide table once, at start-up, in code order.
#pragma once

#include "platform/error.h"

namespace framework::x::staking::types {

inline constexpr const char* DefaultCodespace = "staking";

extern const platform::Error ErrEmptyValidatorAddr;  // 1
extern const platform::Error ErrBadValidatorAddr;  // 2
extern const platform::Error ErrNoValidatorFound;  // 3
extern const platform::Error ErrValidatorOwnerExists;  // 4
extern const platform::Error ErrValidatorPubKeyExists;  // 5
extern const platform::Error ErrValidatorPubKeyTypeNotSupported;  // 6
extern const platform::Error ErrValidatorJailed;  // 7
extern const platform::Error ErrBadRemoveValidator;  // 8
extern const platform::Error ErrCommissionNegative;  // 9
extern const platform::Error ErrCommissionHuge;  // 10
extern const platform::Error ErrCommissionGTMaxRate;  // 11
extern const platform::Error ErrCommissionUpdateTime;  // 12
extern const platform::Error ErrCommissionChangeRateNegative;  // 13
extern const platform::Error ErrCommissionChangeRateGTMaxRate;  // 14
extern const platform::Error ErrCommissionGTMaxChangeRate;  // 15
extern const platform::Error ErrSelfDelegationBelowMinimum;  // 16
extern const platform::Error ErrMinSelfDelegationInvalid;  // 17
extern const platform::Error ErrMinSelfDelegationDecreased;  // 18
extern const platform::Error ErrEmptyDelegatorAddr;  // 19
extern const platform::Error ErrBadDenom;  // 20
extern const platform::Error ErrBadDelegationAddr;  // 21
extern const platform::Error ErrBadDelegationAmount;  // 22
extern const platform::Error ErrNoDelegation;  // 23
extern const platform::Error ErrBadDelegatorAddr;  // 24
extern const platform::Error ErrNoDelegatorForAddress;  // 25
extern const platform::Error ErrInsufficientShares;  // 26
extern const platform::Error ErrDelegationValidatorEmpty;  // 27
extern const platform::Error ErrNotEnoughDelegationShares;  // 28
extern const platform::Error ErrBadSharesAmount;  // 29
extern const platform::Error ErrBadSharesPercent;  // 30
extern const platform::Error ErrNotMature;  // 31
extern const platform::Error ErrNoUnbondingDelegation;  // 32
extern const platform::Error ErrMaxUnbondingDelegationEntries;  // 33
extern const platform::Error ErrBadRedelegationAddr;  // 34
extern const platform::Error ErrNoRedelegation;  // 35
extern const platform::Error ErrSelfRedelegation;  // 36
extern const platform::Error ErrTinyRedelegationAmount;  // 37
extern const platform::Error ErrBadRedelegationDst;  // 38
extern const platform::Error ErrTransitiveRedelegation;  // 39
extern const platform::Error ErrMaxRedelegationEntries;  // 40
extern const platform::Error ErrDelegatorShareExRateInvalid;  // 41
extern const platform::Error ErrBothShareMsgsGiven;  // 42
extern const platform::Error ErrNeitherShareMsgsGiven;  // 43
extern const platform::Error ErrInvalidHistoricalInfo;  // 44
extern const platform::Error ErrNoHistoricalInfo;  // 45

void RegisterErrors();

}  // namespace framework::x::staking::types

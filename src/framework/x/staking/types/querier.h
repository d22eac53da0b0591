// Request records of the staking queries (their JSON keys are the field names as written) and
// the detail answer of one delegator's stake in one validator.
#pragma once

#include <cstdint>
#include <string>

#include "framework/x/staking/types/validator.h"

namespace framework::x::staking::types {

inline constexpr const char* QueryValidators = "validators";
inline constexpr const char* QueryValidator = "validator";
inline constexpr const char* QueryValidatorDelegations = "validatorDelegations";
inline constexpr const char* QueryValidatorUnbondingDelegations = "validatorUnbondingDelegations";
inline constexpr const char* QueryDelegation = "delegation";
inline constexpr const char* QueryUnbondingDelegation = "unbondingDelegation";
inline constexpr const char* QueryDelegatorDelegations = "delegatorDelegations";
inline constexpr const char* QueryDelegatorUnbondingDelegations = "delegatorUnbondingDelegations";
inline constexpr const char* QueryDelegatorValidators = "delegatorValidators";
inline constexpr const char* QueryDelegatorValidator = "delegatorValidator";
inline constexpr const char* QueryRedelegations = "redelegations";
inline constexpr const char* QueryHistoricalInfo = "historicalInfo";
inline constexpr const char* QueryPool = "pool";
inline constexpr const char* QueryParameters = "parameters";
inline constexpr const char* QueryTotalShares = "totalShares";
inline constexpr const char* QueryDelegationShares = "queryDelegationShares";
inline constexpr const char* QueryDelegationByConsAddress = "delegationByConsAddress";
inline constexpr const char* QueryValidatorByConsAddress = "validatorByConsAddress";
inline constexpr const char* QueryDelegationPreview = "delegationPreview";
inline constexpr const char* QueryUnbondingDelegationPreview = "unbondingDelegationPreview";
inline constexpr const char* QueryValidatorDelegationsDetail = "validatorDelegationsDetail";
inline constexpr const char* QueryDelegatorDelegationsForVote = "delegatorDelegationsForVote";

struct QueryValidatorsParams {
  int64_t Page = 0;
  int64_t Limit = 0;
  std::string Status;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.QueryValidatorsParams", a::Field(1, "Page", &QueryValidatorsParams::Page),
                     a::Field(2, "Limit", &QueryValidatorsParams::Limit),
                     a::Field(3, "Status", &QueryValidatorsParams::Status));
  }
};

struct QueryValidatorParams {
  ValAddress ValidatorAddr;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.QueryValidatorParams", a::Field(1, "ValidatorAddr", &QueryValidatorParams::ValidatorAddr));
  }
};

struct QueryDelegatorParams {
  AccAddress DelegatorAddr;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.QueryDelegatorParams", a::Field(1, "DelegatorAddr", &QueryDelegatorParams::DelegatorAddr));
  }
};

struct QueryBondsParams {
  AccAddress DelegatorAddr;
  ValAddress ValidatorAddr;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.QueryBondsParams", a::Field(1, "DelegatorAddr", &QueryBondsParams::DelegatorAddr),
                     a::Field(2, "ValidatorAddr", &QueryBondsParams::ValidatorAddr));
  }
};

struct QueryRedelegationParams {
  AccAddress DelegatorAddr;
  ValAddress SrcValidatorAddr;
  ValAddress DstValidatorAddr;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.QueryRedelegationParams",
                     a::Field(1, "DelegatorAddr", &QueryRedelegationParams::DelegatorAddr),
                     a::Field(2, "SrcValidatorAddr", &QueryRedelegationParams::SrcValidatorAddr),
                     a::Field(3, "DstValidatorAddr", &QueryRedelegationParams::DstValidatorAddr));
  }
};

struct QueryHistoricalInfoParams {
  int64_t Height = 0;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.QueryHistoricalInfoParams", a::Field(1, "Height", &QueryHistoricalInfoParams::Height));
  }
};

struct QueryDelegatorByConsAddrParams {
  AccAddress DelegatorAddr;
  ConsAddress ValidatorConsAddress;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.QueryDelegatorByConsAddrParams",
                     a::Field(1, "DelegatorAddr", &QueryDelegatorByConsAddrParams::DelegatorAddr),
                     a::Field(2, "ValidatorConsAddress", &QueryDelegatorByConsAddrParams::ValidatorConsAddress));
  }
};

struct QueryValidatorByConsAddressParams {
  ConsAddress ValidatorConsAddress;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.QueryValidatorByConsAddressParams",
                     a::Field(1, "ValidatorConsAddress", &QueryValidatorByConsAddressParams::ValidatorConsAddress));
  }
};

struct QueryDelegationPreviewParams {
  AccAddress DelegatorAddr;
  ValAddress ValidatorAddr;
  Dec Amount;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.QueryDelegationPreviewParams",
                     a::Field(1, "DelegatorAddr", &QueryDelegationPreviewParams::DelegatorAddr),
                     a::Field(2, "ValidatorAddr", &QueryDelegationPreviewParams::ValidatorAddr),
                     a::Field(3, "Amount", &QueryDelegationPreviewParams::Amount));
  }
};

struct QueryUnbondingDelegationPreviewParams {
  AccAddress DelegatorAddr;
  ValAddress ValidatorAddr;
  Dec Shares;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.QueryUnbondingDelegationPreviewParams",
                     a::Field(1, "DelegatorAddr", &QueryUnbondingDelegationPreviewParams::DelegatorAddr),
                     a::Field(2, "ValidatorAddr", &QueryUnbondingDelegationPreviewParams::ValidatorAddr),
                     a::Field(3, "Shares", &QueryUnbondingDelegationPreviewParams::Shares));
  }
};

struct DelegationDetail {
  AccAddress DelegatorAddress;
  ValAddress ValidatorAddress;
  std::string DelegationAmount = "0";
  std::string UnbindingDelegationAmount = "0";
  std::string DelegationShareNumber = "0";
  std::string ValidatorShareNumber = "0";
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.DelegationDetail", a::Field(1, "delegator_address", &DelegationDetail::DelegatorAddress),
                     a::Field(2, "validator_address", &DelegationDetail::ValidatorAddress),
                     a::Field(3, "delegator_amount", &DelegationDetail::DelegationAmount),
                     a::Field(4, "unbinding_delegation_amount", &DelegationDetail::UnbindingDelegationAmount),
                     a::Field(5, "delegator_share_number", &DelegationDetail::DelegationShareNumber),
                     a::Field(6, "validator_share_number", &DelegationDetail::ValidatorShareNumber));
  }
};

}  // namespace framework::x::staking::types

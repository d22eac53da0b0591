// The distribution querier of the route "distribution": parameters, outstanding rewards,
// delegation rewards, commission, slash events, a delegator's total rewards and validators, the
// withdraw address and the community pool. Amounts are answered in standard units; rewards of
// unbound validators show the tenth that a withdrawal would pay.
#pragma once

#include "framework/types/tx_msg.h"
#include "framework/x/distribution/keeper/keeper.h"

namespace framework::x::distribution::keeper {

struct QueryValidatorAddressParams {
  ValAddress ValidatorAddress;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.QueryValidatorParams",
                     a::Field(1, "validator_address", &QueryValidatorAddressParams::ValidatorAddress));
  }
};
struct QueryValidatorSlashesParams {
  ValAddress ValidatorAddress;
  uint64_t StartingHeight = 0;
  uint64_t EndingHeight = 0;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.QueryValidatorSlashesParams",
                     a::Field(1, "validator_address", &QueryValidatorSlashesParams::ValidatorAddress),
                     a::Field(2, "starting_height", &QueryValidatorSlashesParams::StartingHeight),
                     a::Field(3, "ending_height", &QueryValidatorSlashesParams::EndingHeight));
  }
};
struct QueryDelegationRewardsParams {
  AccAddress DelegatorAddress;
  ValAddress ValidatorAddress;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.QueryDelegationRewardsParams",
                     a::Field(1, "delegator_address", &QueryDelegationRewardsParams::DelegatorAddress),
                     a::Field(2, "validator_address", &QueryDelegationRewardsParams::ValidatorAddress));
  }
};
struct QueryDelegatorParams {
  AccAddress DelegatorAddress;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.QueryDelegatorParams",
                     a::Field(1, "delegator_address", &QueryDelegatorParams::DelegatorAddress));
  }
};

// Route names are compared exactly; path elements after the route are ignored.
framework::types::Querier NewQuerier(Keeper k);

}  // namespace framework::x::distribution::keeper

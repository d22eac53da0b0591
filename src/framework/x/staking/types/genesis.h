// The staking section of the genesis file.
#pragma once

#include <cstdint>
#include <vector>

#include "framework/x/staking/types/delegation.h"
#include "framework/x/staking/types/params.h"

namespace framework::x::staking::types {

struct LastValidatorPower {
  ValAddress Address;
  int64_t Power = 0;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.LastValidatorPower", a::Field(1, "Address", &LastValidatorPower::Address),
                     a::Field(2, "Power", &LastValidatorPower::Power));
  }
};

struct GenesisState {
  types::Params Params;
  Int LastTotalPower;
  std::vector<LastValidatorPower> LastValidatorPowers;
  std::vector<Validator> Validators;
  std::vector<Delegation> Delegations;
  std::vector<UnbondingDelegation> UnbondingDelegations;
  std::vector<Redelegation> Redelegations;
  bool Exported = false;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.GenesisState", a::Field(1, "params", &GenesisState::Params),
                     a::Field(2, "last_total_power", &GenesisState::LastTotalPower),
                     a::Field(3, "last_validator_powers", &GenesisState::LastValidatorPowers),
                     a::Field(4, "validators", &GenesisState::Validators),
                     a::Field(5, "delegations", &GenesisState::Delegations),
                     a::Field(6, "unbonding_delegations", &GenesisState::UnbondingDelegations),
                     a::Field(7, "redelegations", &GenesisState::Redelegations),
                     a::Field(8, "exported", &GenesisState::Exported));
  }
};

GenesisState NewGenesisState(types::Params params, std::vector<Validator> validators,
                             std::vector<Delegation> delegations);
// Default parameters, a last total power of zero and no records.
GenesisState DefaultGenesisState();

}  // namespace framework::x::staking::types

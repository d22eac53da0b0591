// The slashing section of the genesis document: the parameters, every validator's signing
// information and its stored missed-block flags.
#pragma once

#include <string>
#include <string_view>

#include "framework/x/slashing/keeper/keeper.h"

namespace framework::x::slashing {

// The section as Amino JSON of the module codec, and back ("failed to unmarshal slashing genesis
// state: <cause>").
std::string MarshalGenesis(const types::GenesisState& gs);
platform::Result<types::GenesisState> UnmarshalGenesis(std::string_view json);

// Stores every validator's consensus key, then the signing information, the flags and the
// parameters. A map key that is not a consensus address raises.
void InitGenesis(const framework::types::Context& ctx, const keeper::Keeper& k,
                 const staking::keeper::Keeper& stakingKeeper, const types::GenesisState& gs);
// Every signing information in address order with its flags below the current window.
types::GenesisState ExportGenesis(const framework::types::Context& ctx, const keeper::Keeper& k);

}  // namespace framework::x::slashing

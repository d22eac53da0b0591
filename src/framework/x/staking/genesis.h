// Loading, exporting and checking the staking section of the genesis file.
#pragma once

#include <vector>

#include "engine/types/genesis.h"
#include "framework/x/staking/keeper/keeper.h"
#include "framework/x/staking/types/genesis.h"

namespace framework::x::staking {

// Stores parameters, records, queues and pool balances (pools that already hold coins are left
// as they are), announces each validator and delegation to the hooks unless the state was
// exported, and returns the engine's validator updates: the exported last powers, or a fresh
// validator-set computation. Runs at height 0. Every failure raises.
std::vector<engine::abci::types::ValidatorUpdate> InitGenesis(framework::types::Context ctx, const keeper::Keeper& k,
                                                              const supply::keeper::Keeper& supplyKeeper,
                                                              const types::GenesisState& data);
// The whole staking state with Exported set; writes nothing.
types::GenesisState ExportGenesis(const framework::types::Context& ctx, const keeper::Keeper& k);
// The last validator set in the engine's genesis form (empty addresses, current powers).
std::vector<engine::types::GenesisValidator> WriteValidators(const framework::types::Context& ctx,
                                                             const keeper::Keeper& k);
// Duplicate consensus keys, bonded-and-jailed validators and validators without shares (unless
// unbonding), then the parameters.
platform::Result<void> ValidateGenesis(const types::GenesisState& data);
platform::Result<void> validateGenesisStateValidators(const std::vector<types::Validator>& validators);

}  // namespace framework::x::staking

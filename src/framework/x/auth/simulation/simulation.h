// The auth module's simulation: a random genesis (parameters and accounts, some vesting), random
// changes of three parameters, and the decoder that prints two versions of an entry of the
// account store. Nothing in the running system calls them.
#pragma once

#include <string>
#include <vector>

#include "framework/x/auth/types/genesis.h"
#include "framework/x/simulation/simulation.h"

namespace framework::x::auth::simulation {

namespace sim = framework::x::simulation;

// Each parameter from the run's fixed values or drawn, then the accounts; prints the parameters
// and stores the state's JSON under "auth".
void RandomizedGenState(sim::SimulationState& simState);
// One basic account of the initial stake per simulated account; after the bonded ones, about
// half become continuous or delayed vesting accounts ending within 30 days or 12 hours.
types::GenesisAccounts RandomGenesisAccounts(sim::SimulationState& simState);
// MaxMemoCharacters, TxSigLimit and TxSizeCostPerByte.
std::vector<sim::ParamChange> ParamChanges(sim::Rand& r);
// The two accounts' texts on two lines, or the two counters; another key raises
// "invalid account key <HEX>".
std::string DecodeStore(const platform::amino::Codec& cdc, const sim::KVPair& kvA, const sim::KVPair& kvB);

}  // namespace framework::x::auth::simulation

// The supply module's simulation: the store decoder and a random genesis. Nothing in the running
// system calls them.
#pragma once

#include <string>

#include "framework/x/simulation/simulation.h"

namespace framework::x::supply::simulation {

namespace sim = framework::x::simulation;

// The two supplies' texts on two lines; another key raises "invalid supply key <HEX>".
std::string DecodeStore(const platform::amino::Codec& cdc, const sim::KVPair& kvA, const sim::KVPair& kvB);
// A total of the initial stake times (accounts + bonded accounts) of "kqz", printed and stored
// under "supply".
void RandomizedGenState(sim::SimulationState& simState);

}  // namespace framework::x::supply::simulation

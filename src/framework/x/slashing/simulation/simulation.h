// The slashing module's part of a randomised simulation: the store decoder, random parameters and
// genesis, the weighted unjail operation and random parameter changes. Nothing in the running
// system calls them. Every draw comes from the caller's source, in the order documented, so a run
// with the same seed draws the same values.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "framework/types/dec.h"
#include "framework/x/auth/keeper/keeper.h"
#include "framework/x/simulation/simulation.h"
#include "framework/x/slashing/keeper/keeper.h"
#include "framework/x/staking/keeper/keeper.h"

namespace framework::x::slashing::simulation {

namespace sim = framework::x::simulation;

inline constexpr const char* OpWeightMsgUnjail = "op_weight_msg_unjail";

// Two entries of the slashing store with the same key, side by side: signing information,
// missed-block flags or public keys (as "zulnpub" bech32). Another prefix fails with
// "invalid slashing key prefix <XX>"; a value that does not decode fails with its error.
platform::Result<std::string> DecodeStore(const platform::amino::Codec& cdc, const sim::KVPair& kvA,
                                          const sim::KVPair& kvB);

// 0.0 .. 0.9; 1/1 .. 1/50; 1/1 .. 1/200.
framework::types::Dec GenMinSignedPerWindow(sim::Rand& r);
framework::types::Dec GenSlashFractionDoubleSign(sim::Rand& r);
framework::types::Dec GenSlashFractionDowntime(sim::Rand& r);

// Each of the five parameters from the run's fixed values or drawn, in field order; prints the
// parameters and stores the genesis JSON under "slashing".
platform::Result<void> RandomizedGenState(sim::SimulationState& simState);

// The unjail operation, weight "op_weight_msg_unjail" (100 when not fixed).
std::vector<sim::WeightedOperation> WeightedOperations(const sim::AppParams& appParams, const platform::amino::Codec& cdc,
                                                       const auth::keeper::AccountKeeper& ak,
                                                       std::shared_ptr<const keeper::Keeper> k,
                                                       std::shared_ptr<const staking::keeper::Keeper> sk);
// Unjails a random jailed validator through its operator's simulated account; the skips answer
// the module's no-operation record and no error.
sim::Operation SimulateMsgUnjail(const auth::keeper::AccountKeeper& ak, std::shared_ptr<const keeper::Keeper> k,
                                 std::shared_ptr<const staking::keeper::Keeper> sk);

// SignedBlocksWindow, MinSignedPerWindow and SlashFractionDowntime of the subspace "slashing".
std::vector<sim::ParamChange> ParamChanges(sim::Rand& r);

}  // namespace framework::x::slashing::simulation

// The bank module's simulation: a random genesis (the send switch), random changes of the switch,
// and the send and multi-send operations that build, sign and deliver random transfers. Nothing
// in the running system calls them.
#pragma once

#include <memory>
#include <vector>

#include "framework/x/auth/keeper/keeper.h"
#include "framework/x/bank/internal/keeper/keeper.h"
#include "framework/x/simulation/simulation.h"

namespace framework::x::bank::simulation {

namespace sim = framework::x::simulation;

inline constexpr const char* OpWeightMsgSend = "op_weight_msg_send";
inline constexpr const char* OpWeightMsgMultiSend = "op_weight_msg_multisend";

// The switch from the run's parameters or drawn (true in 96 of 101 cases); prints the chosen
// state and stores its JSON under "bank".
void RandomizedGenState(sim::SimulationState& simState);
// One change of "bank"/"sendenabled" to "true" or "false".
std::vector<sim::ParamChange> ParamChanges(sim::Rand& r);
// Send (weight 100 unless fixed), then multi-send (weight 10 unless fixed).
std::vector<sim::WeightedOperation> WeightedOperations(const sim::AppParams& appParams, const platform::amino::Codec& cdc,
                                                       const auth::keeper::AccountKeeper& ak,
                                                       std::shared_ptr<const keeper::Keeper> bk);
sim::Operation SimulateMsgSend(const auth::keeper::AccountKeeper& ak, std::shared_ptr<const keeper::Keeper> bk);
sim::Operation SimulateMsgMultiSend(const auth::keeper::AccountKeeper& ak, std::shared_ptr<const keeper::Keeper> bk);

}  // namespace framework::x::bank::simulation

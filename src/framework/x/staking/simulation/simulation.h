// The staking module's part of a randomised simulation: the store decoder, random parameters and
// genesis, the five weighted operations (create, edit, delegate, undelegate, begin redelegate)
// and random parameter changes. Nothing in the running system calls them. Every draw comes from
// the caller's source, in the order documented, so a run with the same seed draws the same values.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "framework/x/auth/keeper/keeper.h"
#include "framework/x/simulation/simulation.h"
#include "framework/x/staking/keeper/keeper.h"

namespace framework::x::staking::simulation {

namespace sim = framework::x::simulation;

inline constexpr const char* OpWeightMsgCreateValidator = "op_weight_msg_create_validator";
inline constexpr const char* OpWeightMsgEditValidator = "op_weight_msg_edit_validator";
inline constexpr const char* OpWeightMsgDelegate = "op_weight_msg_delegate";
inline constexpr const char* OpWeightMsgUndelegate = "op_weight_msg_undelegate";
inline constexpr const char* OpWeightMsgBeginRedelegate = "op_weight_msg_begin_redelegate";

// Two entries of the staking store, side by side, decoded by the first byte of A's key. The
// by-validator index entries (0x33, 0x35) hold empty values; those print as an empty record.
// Another prefix fails with "invalid staking key prefix <XX>"; a value that does not decode
// fails with its error.
platform::Result<std::string> DecodeStore(const platform::amino::Codec& cdc, const sim::KVPair& kvA,
                                          const sim::KVPair& kvB);

// 60 .. 518,399 whole seconds, in nanoseconds; 1 .. 250.
int64_t GenUnbondingTime(sim::Rand& r);
uint16_t GenMaxValidators(sim::Rand& r);

// Parameters from the run's fixed values or drawn, then one bonded validator with a random
// commission and a self-delegation of the initial stake for each of the first NumBonded accounts;
// prints the parameters and stores the genesis JSON under "staking". NumBonded above the number
// of accounts is refused.
platform::Result<void> RandomizedGenState(sim::SimulationState& simState);

// Create validator (100), edit validator (5), delegate, undelegate, begin redelegate (100 each),
// in this order, each weight taken from the fixed values when given.
std::vector<sim::WeightedOperation> WeightedOperations(const sim::AppParams& appParams, const platform::amino::Codec& cdc,
                                                       const auth::keeper::AccountKeeper& ak,
                                                       std::shared_ptr<const keeper::Keeper> k);

// The skips answer the module's no-operation record and no error; a random amount, fee, missing
// signer or delivery failure answers its error.
sim::Operation SimulateMsgCreateValidator(const auth::keeper::AccountKeeper& ak, std::shared_ptr<const keeper::Keeper> k);
sim::Operation SimulateMsgEditValidator(const auth::keeper::AccountKeeper& ak, std::shared_ptr<const keeper::Keeper> k);
sim::Operation SimulateMsgDelegate(const auth::keeper::AccountKeeper& ak, std::shared_ptr<const keeper::Keeper> k);
sim::Operation SimulateMsgUndelegate(const auth::keeper::AccountKeeper& ak, std::shared_ptr<const keeper::Keeper> k);
sim::Operation SimulateMsgBeginRedelegate(const auth::keeper::AccountKeeper& ak, std::shared_ptr<const keeper::Keeper> k);

// MaxValidators (a bare number) and UnbondingTime (quoted nanoseconds) of the subspace "staking".
std::vector<sim::ParamChange> ParamChanges(sim::Rand& r);

}  // namespace framework::x::staking::simulation

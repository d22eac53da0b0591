// The distribution module's part of a randomised simulation: the store decoder, random parameters
// and genesis, the four weighted operations (set withdraw address, withdraw delegator reward,
// withdraw validator commission, fund community pool), random parameter changes and the
// community-pool-spend proposal contents. Nothing in the running system calls them. Every draw
// comes from the caller's source, in the order documented, so a run with the same seed draws the
// same values.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "framework/types/dec.h"
#include "framework/x/auth/keeper/keeper.h"
#include "framework/x/distribution/keeper/keeper.h"
#include "framework/x/simulation/simulation.h"
#include "framework/x/staking/keeper/keeper.h"

namespace framework::x::distribution::simulation {

namespace sim = framework::x::simulation;

inline constexpr const char* OpWeightMsgSetWithdrawAddress = "op_weight_msg_set_withdraw_address";
inline constexpr const char* OpWeightMsgWithdrawDelegationReward = "op_weight_msg_withdraw_delegation_reward";
inline constexpr const char* OpWeightMsgWithdrawValidatorCommission = "op_weight_msg_withdraw_validator_commission";
inline constexpr const char* OpWeightMsgFundCommunityPool = "op_weight_msg_fund_community_pool";
inline constexpr const char* OpWeightSubmitCommunitySpendProposal = "op_weight_submit_community_spend_proposal";

// Two entries of the distribution store, side by side, decoded by the first byte of A's key.
// Another prefix fails with "invalid distribution key prefix <XX>"; a value that does not decode
// fails with its error.
platform::Result<std::string> DecodeStore(const platform::amino::Codec& cdc, const sim::KVPair& kvA,
                                          const sim::KVPair& kvB);

// 0.01 .. 0.30 in steps of 0.01; true with probability 96/101.
framework::types::Dec GenCommunityTax(sim::Rand& r);
framework::types::Dec GenBaseProposerReward(sim::Rand& r);
framework::types::Dec GenBonusProposerReward(sim::Rand& r);
bool GenWithdrawEnabled(sim::Rand& r);

// The four parameters from the run's fixed values or drawn, in this order; the community account
// is the first simulation account (an empty one would be refused when the genesis is loaded), so
// a run without accounts is refused. Prints the genesis and stores it under "distribution".
platform::Result<void> RandomizedGenState(sim::SimulationState& simState);

// Set withdraw address, withdraw delegator reward, withdraw validator commission, fund community
// pool, 50 each unless fixed.
std::vector<sim::WeightedOperation> WeightedOperations(const sim::AppParams& appParams, const platform::amino::Codec& cdc,
                                                       const auth::keeper::AccountKeeper& ak,
                                                       std::shared_ptr<const keeper::Keeper> k,
                                                       std::shared_ptr<const staking::keeper::Keeper> sk);

// The skips answer the module's no-operation record and no error; a fee, missing validator or
// signer, or delivery failure answers its error.
sim::Operation SimulateMsgSetWithdrawAddress(const auth::keeper::AccountKeeper& ak,
                                             std::shared_ptr<const keeper::Keeper> k);
sim::Operation SimulateMsgWithdrawDelegatorReward(const auth::keeper::AccountKeeper& ak,
                                                  std::shared_ptr<const staking::keeper::Keeper> sk);
sim::Operation SimulateMsgWithdrawValidatorCommission(const auth::keeper::AccountKeeper& ak,
                                                      std::shared_ptr<const keeper::Keeper> k,
                                                      std::shared_ptr<const staking::keeper::Keeper> sk);
sim::Operation SimulateMsgFundCommunityPool(const auth::keeper::AccountKeeper& ak);

// communitytax, baseproposerreward, bonusproposerreward of the subspace "distribution", quoted.
std::vector<sim::ParamChange> ParamChanges(sim::Rand& r);

// A spend of a random part of one community-pool entry to a random account; none when the pool
// is empty or the entry holds less than one base unit.
sim::ContentSimulatorFn SimulateCommunityPoolSpendProposalContent(std::shared_ptr<const keeper::Keeper> k);

}  // namespace framework::x::distribution::simulation

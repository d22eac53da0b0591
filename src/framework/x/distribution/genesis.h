// The distribution section of the genesis document: import and export of every reward record,
// the parameters and the fee pool, and the checks run before import. Validator bindings are not
// part of it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "framework/x/distribution/keeper/keeper.h"

namespace framework::x::distribution {

namespace dt = distribution::types;
using dt::StoredDecCoin;
using framework::types::AccAddress;
using framework::types::ConsAddress;
using framework::types::ValAddress;

struct DelegatorWithdrawInfo {
  AccAddress DelegatorAddress;
  AccAddress WithdrawAddress;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.DelegatorWithdrawInfo",
                     a::Field(1, "delegator_address", &DelegatorWithdrawInfo::DelegatorAddress),
                     a::Field(2, "withdraw_address", &DelegatorWithdrawInfo::WithdrawAddress));
  }
};
struct GenesisFeePool {
  std::vector<StoredDecCoin> CommunityPool;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.FeePool", a::Field(1, "community_pool", &GenesisFeePool::CommunityPool));
  }
};
struct ValidatorOutstandingRewardsRecord {
  ValAddress ValidatorAddress;
  std::vector<StoredDecCoin> OutstandingRewards;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.ValidatorOutstandingRewardsRecord",
                     a::Field(1, "validator_address", &ValidatorOutstandingRewardsRecord::ValidatorAddress),
                     a::Field(2, "outstanding_rewards", &ValidatorOutstandingRewardsRecord::OutstandingRewards));
  }
};
struct ValidatorAccumulatedCommissionRecord {
  ValAddress ValidatorAddress;
  std::vector<StoredDecCoin> Accumulated;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.ValidatorAccumulatedCommissionRecord",
                     a::Field(1, "validator_address", &ValidatorAccumulatedCommissionRecord::ValidatorAddress),
                     a::Field(2, "accumulated", &ValidatorAccumulatedCommissionRecord::Accumulated));
  }
};
struct HistoricalRewardsJSON {
  std::vector<StoredDecCoin> CumulativeRewardRatio;
  uint16_t ReferenceCount = 0;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.ValidatorHistoricalRewards",
                     a::Field(1, "cumulative_reward_ratio", &HistoricalRewardsJSON::CumulativeRewardRatio),
                     a::Field(2, "reference_count", &HistoricalRewardsJSON::ReferenceCount));
  }
};
struct ValidatorHistoricalRewardsRecord {
  ValAddress ValidatorAddress;
  uint64_t Period = 0;
  HistoricalRewardsJSON Rewards;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.ValidatorHistoricalRewardsRecord",
                     a::Field(1, "validator_address", &ValidatorHistoricalRewardsRecord::ValidatorAddress),
                     a::Field(2, "period", &ValidatorHistoricalRewardsRecord::Period),
                     a::Field(3, "rewards", &ValidatorHistoricalRewardsRecord::Rewards));
  }
};
struct CurrentRewardsJSON {
  std::vector<StoredDecCoin> Rewards;
  uint64_t Period = 0;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.ValidatorCurrentRewards", a::Field(1, "rewards", &CurrentRewardsJSON::Rewards),
                     a::Field(2, "period", &CurrentRewardsJSON::Period));
  }
};
struct ValidatorCurrentRewardsRecord {
  ValAddress ValidatorAddress;
  CurrentRewardsJSON Rewards;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.ValidatorCurrentRewardsRecord",
                     a::Field(1, "validator_address", &ValidatorCurrentRewardsRecord::ValidatorAddress),
                     a::Field(2, "rewards", &ValidatorCurrentRewardsRecord::Rewards));
  }
};
struct DelegatorStartingInfoRecord {
  AccAddress DelegatorAddress;
  ValAddress ValidatorAddress;
  dt::DelegatorStartingInfo StartingInfo;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.DelegatorStartingInfoRecord",
                     a::Field(1, "delegator_address", &DelegatorStartingInfoRecord::DelegatorAddress),
                     a::Field(2, "validator_address", &DelegatorStartingInfoRecord::ValidatorAddress),
                     a::Field(3, "starting_info", &DelegatorStartingInfoRecord::StartingInfo));
  }
};
struct ValidatorSlashEventRecord {
  ValAddress ValidatorAddress;
  uint64_t Height = 0;
  uint64_t Period = 0;
  dt::ValidatorSlashEvent Event;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.ValidatorSlashEventRecord",
                     a::Field(1, "validator_address", &ValidatorSlashEventRecord::ValidatorAddress),
                     a::Field(2, "height", &ValidatorSlashEventRecord::Height),
                     a::Field(3, "period", &ValidatorSlashEventRecord::Period),
                     a::Field(4, "validator_slash_event", &ValidatorSlashEventRecord::Event));
  }
};

struct GenesisState {
  dt::Params Params;
  GenesisFeePool FeePool;
  std::vector<DelegatorWithdrawInfo> DelegatorWithdrawInfos;
  ConsAddress PreviousProposer;
  std::vector<ValidatorOutstandingRewardsRecord> OutstandingRewards;
  std::vector<ValidatorAccumulatedCommissionRecord> ValidatorAccumulatedCommissions;
  std::vector<ValidatorHistoricalRewardsRecord> ValidatorHistoricalRewards;
  std::vector<ValidatorCurrentRewardsRecord> ValidatorCurrentRewards;
  std::vector<DelegatorStartingInfoRecord> DelegatorStartingInfos;
  std::vector<ValidatorSlashEventRecord> ValidatorSlashEvents;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.GenesisState", a::Field(1, "params", &GenesisState::Params),
                     a::Field(2, "fee_pool", &GenesisState::FeePool),
                     a::Field(3, "delegator_withdraw_infos", &GenesisState::DelegatorWithdrawInfos),
                     a::Field(4, "previous_proposer", &GenesisState::PreviousProposer),
                     a::Field(5, "outstanding_rewards", &GenesisState::OutstandingRewards),
                     a::Field(6, "validator_accumulated_commissions", &GenesisState::ValidatorAccumulatedCommissions),
                     a::Field(7, "validator_historical_rewards", &GenesisState::ValidatorHistoricalRewards),
                     a::Field(8, "validator_current_rewards", &GenesisState::ValidatorCurrentRewards),
                     a::Field(9, "delegator_starting_infos", &GenesisState::DelegatorStartingInfos),
                     a::Field(10, "validator_slash_events", &GenesisState::ValidatorSlashEvents));
  }
};

GenesisState DefaultGenesisState();
// The parameters, then a fee pool without negative amounts.
platform::Result<void> ValidateGenesis(const GenesisState& gs);
std::string MarshalGenesis(const GenesisState& gs);
// "failed to unmarshal distribution genesis state: <error>" on bad JSON.
platform::Result<GenesisState> UnmarshalGenesis(std::string_view json);

void InitGenesis(const framework::types::Context& ctx, const keeper::Keeper& k, const GenesisState& gs);
GenesisState ExportGenesis(const framework::types::Context& ctx, const keeper::Keeper& k);

}  // namespace framework::x::distribution

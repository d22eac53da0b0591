// The distribution keeper: the one object through which the chain reads and changes reward
// state. It books every block's fees to validators (commission and a per-period delegator
// share), pays rewards and commission on withdrawal, keeps the community pool, follows staking
// through its hooks and holds the validator bindings that decide whether a validator is paid
// in full or only a tenth.
//
// Every operation works on the "distribution" store of the context it is given, so a failed
// transaction discards what it wrote. Refusals are error values; broken accounting raises
// platform::Panic with the texts the chain expects.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/abci/types/types.h"
#include "framework/types/context.h"
#include "framework/types/store.h"
#include "framework/x/distribution/types/types.h"
#include "framework/x/params/subspace/subspace.h"
#include "framework/x/staking/keeper/keeper.h"
#include "framework/x/staking/types/hooks.h"
#include "framework/x/supply/internal/keeper/keeper.h"

namespace framework::x::distribution::keeper {

using framework::types::AccAddress;
using framework::types::Coins;
using framework::types::ConsAddress;
using framework::types::Context;
using framework::types::Dec;
using framework::types::DecCoins;
using framework::types::ValAddress;
namespace dt = distribution::types;
namespace st = staking::types;

class Keeper {
 public:
  // `blacklisted` holds the bech32 texts of the accounts that may not receive rewards. The
  // staking keeper is kept as a copy: the distribution keeper only reads staking state, and a
  // copy taken before the staking hooks are set keeps the hooks (which hold this keeper) from
  // owning themselves.
  Keeper(std::shared_ptr<store::types::KVStoreKey> key, params::subspace::Subspace paramSpace,
         const staking::keeper::Keeper& stakingKeeper,
         std::shared_ptr<const supply::keeper::Keeper> supplyKeeper, std::string feeCollectorName,
         std::map<std::string, bool> blacklisted);

  framework::types::Logger Logger(const Context& ctx) const;

  // --- parameters
  dt::Params GetParams(const Context& ctx) const;
  void SetParams(const Context& ctx, dt::Params params) const;
  Dec GetCommunityTax(const Context& ctx) const;
  // The one parameter the revenue split pays to, read alone (one store read, not five).
  std::string GetCommunityAccount(const Context& ctx) const;
  Dec GetBaseProposerReward(const Context& ctx) const;
  Dec GetBonusProposerReward(const Context& ctx) const;
  bool GetWithdrawAddrEnabled(const Context& ctx) const;

  // --- validator binding
  platform::Result<void> BindValidatorPubkey(const Context& ctx, const std::string& oldText,
                                             const std::string& newText) const;
  bool GetBindValidatorPubkey(const Context& ctx, const std::string& consAddrText) const;

  // --- store
  AccAddress GetDelegatorWithdrawAddr(const Context& ctx, const AccAddress& del) const;
  void SetDelegatorWithdrawAddr(const Context& ctx, const AccAddress& del, const AccAddress& withdraw) const;
  void DeleteDelegatorWithdrawAddr(const Context& ctx, const AccAddress& del) const;
  void IterateDelegatorWithdrawAddrs(const Context& ctx,
                                     const std::function<bool(const AccAddress&, const AccAddress&)>& cb) const;
  dt::FeePool GetFeePool(const Context& ctx) const;
  void SetFeePool(const Context& ctx, const dt::FeePool& pool) const;
  ConsAddress GetPreviousProposerConsAddr(const Context& ctx) const;
  void SetPreviousProposerConsAddr(const Context& ctx, const ConsAddress& addr) const;
  dt::DelegatorStartingInfo GetDelegatorStartingInfo(const Context& ctx, const ValAddress& val,
                                                     const AccAddress& del) const;
  void SetDelegatorStartingInfo(const Context& ctx, const ValAddress& val, const AccAddress& del,
                                const dt::DelegatorStartingInfo& info) const;
  bool HasDelegatorStartingInfo(const Context& ctx, const ValAddress& val, const AccAddress& del) const;
  void DeleteDelegatorStartingInfo(const Context& ctx, const ValAddress& val, const AccAddress& del) const;
  void IterateDelegatorStartingInfos(
      const Context& ctx,
      const std::function<bool(const ValAddress&, const AccAddress&, const dt::DelegatorStartingInfo&)>& cb) const;
  dt::ValidatorHistoricalRewards GetValidatorHistoricalRewards(const Context& ctx, const ValAddress& val,
                                                               uint64_t period) const;
  void SetValidatorHistoricalRewards(const Context& ctx, const ValAddress& val, uint64_t period,
                                     const dt::ValidatorHistoricalRewards& rewards) const;
  void DeleteValidatorHistoricalReward(const Context& ctx, const ValAddress& val, uint64_t period) const;
  void DeleteValidatorHistoricalRewards(const Context& ctx, const ValAddress& val) const;
  void IterateValidatorHistoricalRewards(
      const Context& ctx,
      const std::function<bool(const ValAddress&, uint64_t, const dt::ValidatorHistoricalRewards&)>& cb) const;
  uint64_t GetValidatorHistoricalReferenceCount(const Context& ctx) const;
  dt::ValidatorCurrentRewards GetValidatorCurrentRewards(const Context& ctx, const ValAddress& val) const;
  void SetValidatorCurrentRewards(const Context& ctx, const ValAddress& val,
                                  const dt::ValidatorCurrentRewards& rewards) const;
  void DeleteValidatorCurrentRewards(const Context& ctx, const ValAddress& val) const;
  void IterateValidatorCurrentRewards(
      const Context& ctx, const std::function<bool(const ValAddress&, const dt::ValidatorCurrentRewards&)>& cb) const;
  // A validator without a record reads as an empty (present) list.
  DecCoins GetValidatorAccumulatedCommission(const Context& ctx, const ValAddress& val) const;
  void SetValidatorAccumulatedCommission(const Context& ctx, const ValAddress& val, const DecCoins& c) const;
  void DeleteValidatorAccumulatedCommission(const Context& ctx, const ValAddress& val) const;
  void IterateValidatorAccumulatedCommissions(
      const Context& ctx, const std::function<bool(const ValAddress&, const DecCoins&)>& cb) const;
  DecCoins GetValidatorOutstandingRewards(const Context& ctx, const ValAddress& val) const;
  void SetValidatorOutstandingRewards(const Context& ctx, const ValAddress& val, const DecCoins& r) const;
  void DeleteValidatorOutstandingRewards(const Context& ctx, const ValAddress& val) const;
  void IterateValidatorOutstandingRewards(
      const Context& ctx, const std::function<bool(const ValAddress&, const DecCoins&)>& cb) const;
  std::optional<dt::ValidatorSlashEvent> GetValidatorSlashEvent(const Context& ctx, const ValAddress& val,
                                                                uint64_t height, uint64_t period) const;
  void SetValidatorSlashEvent(const Context& ctx, const ValAddress& val, uint64_t height, uint64_t period,
                              const dt::ValidatorSlashEvent& e) const;
  void IterateValidatorSlashEventsBetween(
      const Context& ctx, const ValAddress& val, uint64_t startingHeight, uint64_t endingHeight,
      const std::function<bool(uint64_t, const dt::ValidatorSlashEvent&)>& cb) const;
  void IterateValidatorSlashEvents(
      const Context& ctx,
      const std::function<bool(const ValAddress&, uint64_t, const dt::ValidatorSlashEvent&)>& cb) const;
  void DeleteValidatorSlashEvents(const Context& ctx, const ValAddress& val) const;

  // --- reward periods
  void initializeValidator(const Context& ctx, const st::ValidatorI& val) const;
  uint64_t incrementValidatorPeriod(const Context& ctx, const st::ValidatorI& val) const;
  void incrementReferenceCount(const Context& ctx, const ValAddress& val, uint64_t period) const;
  void decrementReferenceCount(const Context& ctx, const ValAddress& val, uint64_t period) const;
  void updateValidatorSlashFraction(const Context& ctx, const ValAddress& val, const Dec& fraction) const;
  void initializeDelegation(const Context& ctx, const ValAddress& val, const AccAddress& del) const;
  DecCoins calculateDelegationRewardsBetween(const Context& ctx, const st::ValidatorI& val, uint64_t startingPeriod,
                                             uint64_t endingPeriod, const Dec& stake) const;
  DecCoins calculateDelegationRewards(const Context& ctx, const st::ValidatorI& val, const st::DelegationI& del,
                                      uint64_t endingPeriod) const;
  platform::Result<Coins> withdrawDelegationRewards(const Context& ctx, const st::ValidatorI& val,
                                                    const st::DelegationI& del) const;
  DecCoins calculateValidatorCommission(const Context& ctx, const st::ValidatorI& val) const;
  platform::Result<Coins> withdrawValidatorCommission(const Context& ctx, const st::ValidatorI& val) const;
  // The tenth paid and the nine tenths withheld of what an unbound validator earns.
  static std::pair<DecCoins, DecCoins> filterUnAuthValidatorReward(const DecCoins& amounts);
  bool isBound(const Context& ctx, const st::ValidatorI& val) const;

  // --- allocation
  void AllocateTokens(const Context& ctx, int64_t sumPreviousPrecommitPower, int64_t totalPreviousPower,
                      const ConsAddress& previousProposer,
                      const std::vector<engine::abci::types::VoteInfo>& previousVotes) const;
  void AllocateTokensToValidator(const Context& ctx, const st::ValidatorI& val, const DecCoins& tokens) const;
  platform::Result<void> DistributeFromFeePool(const Context& ctx, const Coins& amount,
                                               const AccAddress& receiveAddr) const;

  // --- withdrawals
  platform::Result<void> SetWithdrawAddr(const Context& ctx, const AccAddress& del, const AccAddress& withdraw) const;
  platform::Result<Coins> WithdrawDelegationRewards(const Context& ctx, const AccAddress& del,
                                                    const ValAddress& val) const;
  platform::Result<Coins> WithdrawValidatorCommission(const Context& ctx, const ValAddress& val) const;
  platform::Result<Coins> WithdrawCommunityPool(const Context& ctx, const AccAddress& sender) const;
  platform::Result<void> FundCommunityPool(const Context& ctx, const Coins& amount, const AccAddress& sender) const;
  DecCoins GetTotalRewards(const Context& ctx) const;

  // The receiver of the staking hooks.
  st::StakingHooksPtr Hooks() const;

  const staking::keeper::Keeper& StakingKeeper() const { return *stakingKeeper_; }
  const supply::keeper::Keeper& SupplyKeeper() const { return *supplyKeeper_; }

 private:
  std::shared_ptr<store::types::KVStore> Store(const Context& ctx) const;

  std::shared_ptr<store::types::KVStoreKey> storeKey_;
  params::subspace::Subspace paramSpace_;
  std::shared_ptr<const staking::keeper::Keeper> stakingKeeper_;
  std::shared_ptr<const supply::keeper::Keeper> supplyKeeper_;
  std::string feeCollectorName_;
  std::map<std::string, bool> blacklisted_;
};

}  // namespace framework::x::distribution::keeper

// The staking keeper: the one object through which the chain reads and changes staking state
// (validators with their indexes and decode cache, delegations, unbonding delegations and
// redelegations with their maturity queues, the two token pools, slashing, the end-of-block
// validator-set update) and the views other modules get of it.
//
// Every operation works on the "staking" store of the context it is given, so a failed
// transaction discards what it wrote. Errors come back as values; broken invariants and damaged
// stored data raise platform::Panic with the texts the chain expects. Copies of a keeper share
// its validator decode cache and its hook receiver. The application runs one call at a time;
// the cache carries its own mutex as well, so a query served beside block execution cannot
// corrupt it, and it always hands out copies.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "framework/types/context.h"
#include "framework/types/store.h"
#include "framework/x/auth/keeper/keeper.h"
#include "framework/x/params/subspace/subspace.h"
#include "framework/x/staking/types/delegation.h"
#include "framework/x/staking/types/hooks.h"
#include "framework/x/staking/types/keys.h"
#include "framework/x/staking/types/msgs.h"
#include "framework/x/staking/types/params.h"
#include "framework/x/supply/internal/keeper/keeper.h"

namespace framework::x::staking::keeper {

using framework::types::AccAddress;
using framework::types::BondStatus;
using framework::types::Coin;
using framework::types::ConsAddress;
using framework::types::Context;
using framework::types::Dec;
using framework::types::Int;
using framework::types::ValAddress;
using types::Time;

// The decode cache holds at most this many validators, evicted oldest-inserted first.
inline constexpr size_t aminoCacheSize = 500;

class Keeper {
 public:
  // Raises "%s module account has not been set" when the supply keeper does not know one of the
  // two pools (the bonded pool is checked first). Attaches the parameter key table.
  Keeper(const platform::amino::Codec& cdc, std::shared_ptr<store::types::KVStoreKey> key,
         std::shared_ptr<const supply::keeper::Keeper> supplyKeeper, params::subspace::Subspace paramstore,
         auth::keeper::AccountKeeper accountKeeper);

  framework::types::Logger Logger(const Context& ctx) const;
  // Raises "cannot set validator hooks twice" on a second call.
  Keeper& SetHooks(types::StakingHooksPtr hooks);
  const types::StakingHooksPtr& Hooks() const { return hooks_; }
  const supply::keeper::Keeper& SupplyKeeper() const { return *supplyKeeper_; }
  const platform::amino::Codec& Codec() const { return *cdc_; }

  // --- last total power and parameters
  Int GetLastTotalPower(const Context& ctx) const;
  void SetLastTotalPower(const Context& ctx, const Int& power) const;
  int64_t UnbondingTime(const Context& ctx) const;
  uint16_t MaxValidators(const Context& ctx) const;
  uint16_t MaxEntries(const Context& ctx) const;
  uint16_t HistoricalEntries(const Context& ctx) const;
  std::string BondDenom(const Context& ctx) const;
  types::Params GetParams(const Context& ctx) const;
  void SetParams(const Context& ctx, types::Params params) const;

  // --- hooks, sent to the receiver when one is installed
  void AfterValidatorCreated(const Context& ctx, const ValAddress& v) const;
  void BeforeValidatorModified(const Context& ctx, const ValAddress& v) const;
  void AfterValidatorRemoved(const Context& ctx, const ConsAddress& c, const ValAddress& v) const;
  void AfterValidatorBonded(const Context& ctx, const ConsAddress& c, const ValAddress& v) const;
  void AfterValidatorBeginUnbonding(const Context& ctx, const ConsAddress& c, const ValAddress& v) const;
  void BeforeDelegationCreated(const Context& ctx, const AccAddress& d, const ValAddress& v) const;
  void BeforeDelegationSharesModified(const Context& ctx, const AccAddress& d, const ValAddress& v) const;
  void BeforeDelegationRemoved(const Context& ctx, const AccAddress& d, const ValAddress& v) const;
  void AfterDelegationModified(const Context& ctx, const AccAddress& d, const ValAddress& v) const;
  void BeforeValidatorSlashed(const Context& ctx, const ValAddress& v, const Dec& fraction) const;
  void BeforeDelegationSlashed(const Context& ctx, const AccAddress& d, const ValAddress& v, const Int& amt) const;
  void AfterDelegationUnbondingDone(const Context& ctx, const ValAddress& v, const AccAddress& d, const Coin& amt,
                                    const Dec& balance) const;

  // --- validators
  // A copy of the stored validator (through the decode cache), or none.
  std::optional<types::Validator> GetValidator(const Context& ctx, const ValAddress& addr) const;
  // Raises "validator record not found for address: %X\n".
  types::Validator mustGetValidator(const Context& ctx, const ValAddress& addr) const;
  void SetValidator(const Context& ctx, const types::Validator& v) const;
  std::vector<types::Validator> GetAllValidators(const Context& ctx) const;
  std::vector<types::Validator> GetValidators(const Context& ctx, uint16_t maxRetrieve) const;
  // Requires an Unbonded validator without tokens; fires AfterValidatorRemoved.
  void RemoveValidator(const Context& ctx, const ValAddress& addr) const;

  void SetValidatorByConsAddr(const Context& ctx, const types::Validator& v) const;
  std::optional<ValAddress> GetValidatorOpAddrByConsAddr(const Context& ctx, const ConsAddress& addr) const;
  std::optional<types::Validator> GetValidatorByConsAddr(const Context& ctx, const ConsAddress& addr) const;
  // Raises "validator with consensus-Address %s not found".
  types::Validator mustGetValidatorByConsAddr(const Context& ctx, const ConsAddress& addr) const;

  void SetValidatorByPowerIndex(const Context& ctx, const types::Validator& v) const;  // skips jailed
  void SetNewValidatorByPowerIndex(const Context& ctx, const types::Validator& v) const;
  void DeleteValidatorByPowerIndex(const Context& ctx, const types::Validator& v) const;
  // Highest power first; equal powers by ascending operator address.
  std::unique_ptr<store::types::Iterator> ValidatorsPowerStoreIterator(const Context& ctx) const;
  std::vector<types::Validator> GetBondedValidatorsByPower(const Context& ctx) const;

  std::pair<types::Validator, Dec> AddValidatorTokensAndShares(const Context& ctx, const types::Validator& v,
                                                               const Int& tokensToAdd) const;
  std::pair<types::Validator, Int> RemoveValidatorTokensAndShares(const Context& ctx, const types::Validator& v,
                                                                  const Dec& sharesToRemove) const;
  types::Validator RemoveValidatorTokens(const Context& ctx, const types::Validator& v,
                                         const Int& tokensToRemove) const;

  void jailValidator(const Context& ctx, types::Validator v) const;
  void unjailValidator(const Context& ctx, types::Validator v) const;
  // The changed commission, not stored; errors 12, 9, 11, 15.
  platform::Result<types::Commission> UpdateValidatorCommission(const Context& ctx, const types::Validator& v,
                                                                const Dec& newRate) const;

  int64_t GetLastValidatorPower(const Context& ctx, const ValAddress& op) const;
  void SetLastValidatorPower(const Context& ctx, const ValAddress& op, int64_t power) const;
  void DeleteLastValidatorPower(const Context& ctx, const ValAddress& op) const;
  std::unique_ptr<store::types::Iterator> LastValidatorsIterator(const Context& ctx) const;
  void IterateLastValidatorPowers(const Context& ctx,
                                  const std::function<bool(const ValAddress&, int64_t)>& handler) const;
  std::vector<types::Validator> GetLastValidators(const Context& ctx) const;

  std::vector<ValAddress> GetValidatorQueueTimeSlice(const Context& ctx, const Time& t) const;
  void SetValidatorQueueTimeSlice(const Context& ctx, const Time& t, const std::vector<ValAddress>& keys) const;
  void DeleteValidatorQueueTimeSlice(const Context& ctx, const Time& t) const;
  void InsertValidatorQueue(const Context& ctx, const types::Validator& v) const;
  void DeleteValidatorQueue(const Context& ctx, const types::Validator& v) const;
  std::unique_ptr<store::types::Iterator> ValidatorQueueIterator(const Context& ctx, const Time& endTime) const;
  std::vector<ValAddress> GetAllMatureValidatorQueue(const Context& ctx) const;
  void UnbondAllMatureValidatorQueue(const Context& ctx) const;

  // --- delegations
  std::optional<types::Delegation> GetDelegation(const Context& ctx, const AccAddress& del,
                                                 const ValAddress& val) const;
  void IterateAllDelegations(const Context& ctx, const std::function<bool(const types::Delegation&)>& cb) const;
  std::vector<types::Delegation> GetAllDelegations(const Context& ctx) const;
  std::vector<types::Delegation> GetValidatorDelegations(const Context& ctx, const ValAddress& val) const;
  std::vector<types::Delegation> GetDelegatorDelegations(const Context& ctx, const AccAddress& del,
                                                         uint16_t maxRetrieve) const;
  // Every delegation of the delegator, in store order.
  std::vector<types::Delegation> GetAllDelegatorDelegations(const Context& ctx, const AccAddress& del) const;
  void SetDelegation(const Context& ctx, const types::Delegation& d) const;
  // Fires BeforeDelegationRemoved, then deletes.
  void RemoveDelegation(const Context& ctx, const types::Delegation& d) const;

  std::vector<types::UnbondingDelegation> GetUnbondingDelegations(const Context& ctx, const AccAddress& del,
                                                                  uint16_t maxRetrieve) const;
  std::optional<types::UnbondingDelegation> GetUnbondingDelegation(const Context& ctx, const AccAddress& del,
                                                                   const ValAddress& val) const;
  std::vector<types::UnbondingDelegation> GetUnbondingDelegationsFromValidator(const Context& ctx,
                                                                               const ValAddress& val) const;
  void IterateUnbondingDelegations(const Context& ctx,
                                   const std::function<bool(int64_t, const types::UnbondingDelegation&)>& cb) const;
  bool HasMaxUnbondingDelegationEntries(const Context& ctx, const AccAddress& del, const ValAddress& val) const;
  void SetUnbondingDelegation(const Context& ctx, const types::UnbondingDelegation& ubd) const;
  void RemoveUnbondingDelegation(const Context& ctx, const types::UnbondingDelegation& ubd) const;
  types::UnbondingDelegation SetUnbondingDelegationEntry(const Context& ctx, const AccAddress& del,
                                                         const ValAddress& val, int64_t height,
                                                         const Time& completion, const Int& balance) const;

  std::vector<types::DVPair> GetUBDQueueTimeSlice(const Context& ctx, const Time& t) const;
  void SetUBDQueueTimeSlice(const Context& ctx, const Time& t, const std::vector<types::DVPair>& pairs) const;
  void InsertUBDQueue(const Context& ctx, const types::UnbondingDelegation& ubd, const Time& completion) const;
  std::unique_ptr<store::types::Iterator> UBDQueueIterator(const Context& ctx, const Time& endTime) const;
  std::vector<types::DVPair> DequeueAllMatureUBDQueue(const Context& ctx, const Time& now) const;

  std::vector<types::Redelegation> GetRedelegations(const Context& ctx, const AccAddress& del,
                                                    uint16_t maxRetrieve) const;
  std::optional<types::Redelegation> GetRedelegation(const Context& ctx, const AccAddress& del,
                                                     const ValAddress& src, const ValAddress& dst) const;
  std::vector<types::Redelegation> GetRedelegationsFromSrcValidator(const Context& ctx, const ValAddress& src) const;
  bool HasReceivingRedelegation(const Context& ctx, const AccAddress& del, const ValAddress& dst) const;
  bool HasMaxRedelegationEntries(const Context& ctx, const AccAddress& del, const ValAddress& src,
                                 const ValAddress& dst) const;
  void SetRedelegation(const Context& ctx, const types::Redelegation& red) const;
  types::Redelegation SetRedelegationEntry(const Context& ctx, const AccAddress& del, const ValAddress& src,
                                           const ValAddress& dst, int64_t height, const Time& completion,
                                           const Int& balance, const Dec& sharesSrc, const Dec& sharesDst) const;
  void IterateRedelegations(const Context& ctx,
                            const std::function<bool(int64_t, const types::Redelegation&)>& cb) const;
  void RemoveRedelegation(const Context& ctx, const types::Redelegation& red) const;

  std::vector<types::DVVTriplet> GetRedelegationQueueTimeSlice(const Context& ctx, const Time& t) const;
  void SetRedelegationQueueTimeSlice(const Context& ctx, const Time& t,
                                     const std::vector<types::DVVTriplet>& triplets) const;
  void InsertRedelegationQueue(const Context& ctx, const types::Redelegation& red, const Time& completion) const;
  std::unique_ptr<store::types::Iterator> RedelegationQueueIterator(const Context& ctx, const Time& endTime) const;
  std::vector<types::DVVTriplet> DequeueAllMatureRedelegationQueue(const Context& ctx, const Time& now) const;

  // --- moving stake
  platform::Result<Dec> Delegate(const Context& ctx, const AccAddress& delAddr, const Int& bondAmt,
                                 BondStatus tokenSrc, types::Validator validator, bool subtractAccount) const;
  platform::Result<Int> unbond(const Context& ctx, const AccAddress& delAddr, const ValAddress& valAddr,
                               const Dec& shares) const;
  struct BeginInfo {
    Time completionTime;
    int64_t height = 0;
    bool completeNow = false;
  };
  BeginInfo getBeginInfo(const Context& ctx, const ValAddress& valSrcAddr) const;
  // The completion time (block time + 1,814,400 s).
  platform::Result<Time> Undelegate(const Context& ctx, const AccAddress& delAddr, const ValAddress& valAddr,
                                    const Dec& sharesAmount) const;
  struct UndelegateResult {
    Dec amount;  // the tokens to be paid back, a whole number
    Time completionTime;
  };
  platform::Result<UndelegateResult> Undelegate2020(const Context& ctx, const AccAddress& delAddr,
                                                    const ValAddress& valAddr, const Dec& sharesAmount) const;
  platform::Result<Dec> CreateValidator(const Context& ctx, const types::MsgCreateValidator& msg) const;
  platform::Result<void> CompleteUnbonding(const Context& ctx, const AccAddress& delAddr,
                                           const ValAddress& valAddr) const;
  // The zero time when the source validator is Unbonded (the move completes at once).
  platform::Result<Time> BeginRedelegation(const Context& ctx, const AccAddress& delAddr, const ValAddress& src,
                                           const ValAddress& dst, const Dec& sharesAmount) const;
  platform::Result<void> CompleteRedelegation(const Context& ctx, const AccAddress& delAddr, const ValAddress& src,
                                              const ValAddress& dst) const;
  platform::Result<Dec> ValidateUnbondAmount(const Context& ctx, const AccAddress& delAddr,
                                             const ValAddress& valAddr, const Int& amt) const;
  Dec GetTotalDelegateFromAddr(const Context& ctx, const AccAddress& delAddr) const;

  // --- pools
  supply::types::ModuleAccountPtr GetBondedPool(const Context& ctx) const;
  supply::types::ModuleAccountPtr GetNotBondedPool(const Context& ctx) const;
  void bondedTokensToNotBonded(const Context& ctx, const Int& tokens) const;
  void notBondedTokensToBonded(const Context& ctx, const Int& tokens) const;
  platform::Result<void> burnBondedTokens(const Context& ctx, const Int& amt) const;
  platform::Result<void> burnNotBondedTokens(const Context& ctx, const Int& amt) const;
  Int TotalBondedTokens(const Context& ctx) const;
  Int StakingTokenSupply(const Context& ctx) const;
  Dec BondedRatio(const Context& ctx) const;

  // --- slashing
  void Slash(const Context& ctx, const ConsAddress& consAddr, int64_t infractionHeight, int64_t power,
             const Dec& slashFactor) const;
  void Jail(const Context& ctx, const ConsAddress& consAddr) const;
  void Unjail(const Context& ctx, const ConsAddress& consAddr) const;
  Int slashUnbondingDelegation(const Context& ctx, types::UnbondingDelegation ubd, int64_t infractionHeight,
                               const Dec& slashFactor) const;
  Int slashRedelegation(const Context& ctx, const types::Validator& srcValidator, const types::Redelegation& red,
                        int64_t infractionHeight, const Dec& slashFactor) const;

  // --- views for other modules
  using ValidatorFn = std::function<bool(int64_t, const types::ValidatorIPtr&)>;
  using DelegationFn = std::function<bool(int64_t, const types::DelegationIPtr&)>;
  void IterateValidators(const Context& ctx, const ValidatorFn& fn) const;
  void IterateBondedValidatorsByPower(const Context& ctx, const ValidatorFn& fn) const;
  void IterateLastValidators(const Context& ctx, const ValidatorFn& fn) const;
  types::ValidatorIPtr Validator(const Context& ctx, const ValAddress& addr) const;
  types::ValidatorIPtr ValidatorByConsAddr(const Context& ctx, const ConsAddress& addr) const;
  types::DelegationIPtr Delegation(const Context& ctx, const AccAddress& del, const ValAddress& val) const;
  void IterateDelegations(const Context& ctx, const AccAddress& del, const DelegationFn& fn) const;
  std::vector<types::Delegation> GetAllSDKDelegations(const Context& ctx) const;
  std::optional<types::HistoricalInfo> GetHistoricalInfo(const Context& ctx, int64_t height) const;
  void SetHistoricalInfo(const Context& ctx, int64_t height, const types::HistoricalInfo& hi) const;
  void DeleteHistoricalInfo(const Context& ctx, int64_t height) const;
  void TrackHistoricalInfo(const Context& ctx) const;

  // --- validator-set updates
  std::vector<engine::abci::types::ValidatorUpdate> BlockValidatorUpdates(const Context& ctx) const;
  std::vector<engine::abci::types::ValidatorUpdate> ApplyAndReturnValidatorSetUpdates(const Context& ctx) const;
  types::Validator bondedToUnbonding(const Context& ctx, const types::Validator& v) const;
  types::Validator unbondingToBonded(const Context& ctx, const types::Validator& v) const;
  types::Validator unbondedToBonded(const Context& ctx, const types::Validator& v) const;
  types::Validator unbondingToUnbonded(const Context& ctx, const types::Validator& v) const;
  types::Validator bondValidator(const Context& ctx, types::Validator v) const;
  types::Validator beginUnbondingValidator(const Context& ctx, types::Validator v) const;

  // --- query utilities
  // Raises "validator does not exist" for a delegation whose validator is gone.
  std::vector<types::Validator> GetDelegatorValidators(const Context& ctx, const AccAddress& del,
                                                       uint16_t maxRetrieve) const;
  platform::Result<types::Validator> GetDelegatorValidator(const Context& ctx, const AccAddress& del,
                                                           const ValAddress& val) const;
  std::vector<types::UnbondingDelegation> GetAllUnbondingDelegations(const Context& ctx, const AccAddress& del) const;
  // Every redelegation of the delegator (all of them for an empty delegator), filtered by the
  // source and destination when they are given.
  std::vector<types::Redelegation> GetAllRedelegations(const Context& ctx, const AccAddress& del,
                                                       const ValAddress& src, const ValAddress& dst) const;
  // The validator's delegations as answers (balances in the bond denomination); error 3 when a
  // delegation's validator is gone; an empty list when there are none.
  platform::Result<std::vector<types::DelegationResponse>> QueryValidatorDelegations(const Context& ctx,
                                                                                     const ValAddress& val) const;

  // How many validators the decode cache holds (for tests and diagnostics).
  size_t CachedValidatorCount() const;

 private:
  std::shared_ptr<store::types::KVStore> Store(const Context& ctx) const;

  struct CachedValidator {
    types::Validator val;
    std::string marshalled;
  };
  struct ValidatorCache {
    std::mutex mu;
    std::unordered_map<std::string, CachedValidator> byBytes;
    std::list<std::string> order;  // insertion order, oldest first
  };

  std::shared_ptr<store::types::KVStoreKey> storeKey_;
  const platform::amino::Codec* cdc_;
  std::shared_ptr<const supply::keeper::Keeper> supplyKeeper_;
  types::StakingHooksPtr hooks_;
  params::subspace::Subspace paramstore_;
  std::shared_ptr<ValidatorCache> validatorCache_;
  auth::keeper::AccountKeeper accountKeeper_;
};

}  // namespace framework::x::staking::keeper

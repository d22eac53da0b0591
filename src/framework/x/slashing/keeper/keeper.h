// The slashing keeper: liveness tracking of validators (signing information with its sliding
// window of missed-block flags), downtime slashing and jailing, unjail, the relation from
// consensus address to consensus public key, and the staking hooks that keep both.
//
// Every operation works on the "slashing" store of the context it is given. Refusals are error
// values; inconsistent stores raise platform::Panic with the texts the chain expects. The keeper
// is a small value and is copied freely. It reaches the staking keeper through a pointer, not a
// copy: the staking keeper owns the hook list that holds this keeper, and the slashes and jails
// made here must run through that keeper's hooks (distribution follows slashes through them).
// The staking keeper must outlive every copy of this keeper. One call at a time, as the
// application drives it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "engine/abci/types/types.h"
#include "engine/crypto/crypto.h"
#include "framework/types/context.h"
#include "framework/types/store.h"
#include "framework/types/tx_msg.h"
#include "framework/x/params/subspace/subspace.h"
#include "framework/x/slashing/types/types.h"
#include "framework/x/staking/keeper/keeper.h"
#include "framework/x/staking/types/hooks.h"

namespace framework::x::slashing::keeper {

using framework::types::ConsAddress;
using framework::types::Context;
using framework::types::Dec;
using framework::types::ValAddress;
namespace st = slashing::types;

class Keeper {
 public:
  // Attaches the module's key table to `paramspace`.
  Keeper(const platform::amino::Codec& cdc, std::shared_ptr<store::types::KVStoreKey> key,
         const staking::keeper::Keeper& stakingKeeper, params::subspace::Subspace paramspace);

  void SetStaking(const staking::keeper::Keeper& stakingKeeper) { sk_ = &stakingKeeper; }
  const staking::keeper::Keeper& StakingKeeper() const { return *sk_; }
  framework::types::Logger Logger(const Context& ctx) const;

  // --- liveness
  // One vote of the last commit at the current height: moves the validator's window on, counts a
  // miss, and slashes and jails for downtime past the allowance. Raises "Validator
  // consensus-address %s not found" or "Expected signing info for validator %s but not found"
  // when the stores disagree with the vote.
  void HandleValidatorSignature(const Context& ctx, const ConsAddress& addr, int64_t power, bool signedBlock) const;

  // --- public-key relation
  void AddPubkey(const Context& ctx, const engine::crypto::PubKeyPtr& pubkey) const;
  // "address %s not found" when none is stored or the stored value does not decode.
  platform::Result<engine::crypto::PubKeyPtr> GetPubkey(const Context& ctx, platform::ByteView address) const;
  void deleteAddrPubkeyRelation(const Context& ctx, platform::ByteView address) const;

  // --- signing information
  std::optional<st::ValidatorSigningInfo> GetValidatorSigningInfo(const Context& ctx, const ConsAddress& addr) const;
  bool HasValidatorSigningInfo(const Context& ctx, const ConsAddress& addr) const;
  void SetValidatorSigningInfo(const Context& ctx, const ConsAddress& addr, const st::ValidatorSigningInfo& info) const;
  // In ascending address order until the handler answers true.
  void IterateValidatorSigningInfos(
      const Context& ctx, const std::function<bool(const ConsAddress&, const st::ValidatorSigningInfo&)>& handler) const;

  // --- missed-block flags
  bool GetValidatorMissedBlockBitArray(const Context& ctx, const ConsAddress& addr, int64_t index) const;
  void SetValidatorMissedBlockBitArray(const Context& ctx, const ConsAddress& addr, int64_t index, bool missed) const;
  // Positions 0, 1, ... below the current window that have an entry, until the handler answers true.
  void IterateValidatorMissedBlockBitArray(const Context& ctx, const ConsAddress& addr,
                                           const std::function<bool(int64_t, bool)>& handler) const;
  void clearValidatorMissedBlockBitArray(const Context& ctx, const ConsAddress& addr) const;

  // --- parameters
  int64_t SignedBlocksWindow(const Context& ctx) const;
  // The stored fraction times the window, rounded half to even.
  int64_t MinSignedPerWindow(const Context& ctx) const;
  int64_t DowntimeJailDuration(const Context& ctx) const;
  Dec SlashFractionDoubleSign(const Context& ctx) const;
  Dec SlashFractionDowntime(const Context& ctx) const;
  st::Params GetParams(const Context& ctx) const;
  void SetParams(const Context& ctx, st::Params params) const;

  // --- double-sign punishment (nothing in the chain calls these)
  void Slash(const Context& ctx, const ConsAddress& consAddr, const Dec& fraction, int64_t power,
             int64_t distributionHeight) const;
  void Jail(const Context& ctx, const ConsAddress& consAddr) const;
  // Raise when the validator has no signing information (and on a second tombstone).
  void JailUntil(const Context& ctx, const ConsAddress& consAddr, const st::Time& until) const;
  void Tombstone(const Context& ctx, const ConsAddress& consAddr) const;
  bool IsTombstoned(const Context& ctx, const ConsAddress& consAddr) const;

  // --- unjail: codes 1, 5, 6, 4, 1, 3, 3 of "slashing" in this order; nothing is written on failure.
  platform::Result<void> Unjail(const Context& ctx, const ValAddress& validatorAddr) const;

  // --- hooks
  void AfterValidatorBonded(const Context& ctx, const ConsAddress& consAddr, const ValAddress& valAddr) const;
  void AfterValidatorCreated(const Context& ctx, const ValAddress& valAddr) const;
  void AfterValidatorRemoved(const Context& ctx, const ConsAddress& consAddr) const;
  // The receiver to put in the staking keeper's hook list.
  staking::types::StakingHooksPtr Hooks() const;

 private:
  std::shared_ptr<store::types::KVStore> Store(const Context& ctx) const;

  std::shared_ptr<store::types::KVStoreKey> storeKey_;
  const platform::amino::Codec* cdc_;
  const staking::keeper::Keeper* sk_;
  params::subspace::Subspace paramspace_;
};

// The liveness check for every vote of the request's last commit, in list order.
void BeginBlocker(const Context& ctx, const engine::abci::types::RequestBeginBlock& req, const Keeper& k);

// The message handler of route "slashing".
framework::types::Handler NewHandler(Keeper k);

// The querier of route "slashing": "parameters", "signingInfo", "signingInfos".
framework::types::Querier NewQuerier(Keeper k);

}  // namespace framework::x::slashing::keeper

#include "framework/x/slashing/keeper/keeper.h"

#include <fmt/format.h>

#include "framework/types/events.h"

namespace framework::x::slashing::keeper {

namespace ft = framework::types;
using platform::Bytes;
using platform::ByteView;

namespace {

// Everything after `prefix`: the end bound of a prefix walk.
Bytes PrefixEnd(Bytes prefix) {
  while (!prefix.empty()) {
    if (prefix.back() != 0xFF) {
      ++prefix.back();
      return prefix;
    }
    prefix.pop_back();
  }
  return prefix;
}

// Two's-complement sums: counters read from a genesis file may sit at the edge of the range, and
// every node must then compute the same (wrapped) value rather than run into undefined behaviour.
int64_t WrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

st::Time BlockTime(const Context& ctx) {
  auto t = ctx.BlockHeader().Time;
  return st::Time::Unix(t.seconds, t.nanos);
}

}  // namespace

Keeper::Keeper(const platform::amino::Codec& cdc, std::shared_ptr<store::types::KVStoreKey> key,
               const staking::keeper::Keeper& stakingKeeper, params::subspace::Subspace paramspace)
    : storeKey_(std::move(key)),
      cdc_(&cdc),
      sk_(&stakingKeeper),
      paramspace_(paramspace.WithKeyTable(st::ParamKeyTable())) {}

ft::Logger Keeper::Logger(const Context& ctx) const {
  return ctx.Logger()->With({std::string("module"), std::string("x/") + st::ModuleName});
}

std::shared_ptr<store::types::KVStore> Keeper::Store(const Context& ctx) const { return ctx.KVStore(*storeKey_); }

// ---------------------------------------------------------------- liveness

void Keeper::HandleValidatorSignature(const Context& ctx, const ConsAddress& consAddr, int64_t power,
                                      bool signedBlock) const {
  auto logger = Logger(ctx);
  const int64_t height = ctx.BlockHeight();

  if (!GetPubkey(ctx, consAddr.Bytes())) {
    throw platform::Panic(fmt::format("Validator consensus-address {} not found", consAddr.String()));
  }
  auto found = GetValidatorSigningInfo(ctx, consAddr);
  if (!found) {
    throw platform::Panic(fmt::format("Expected signing info for validator {} but not found", consAddr.String()));
  }
  st::ValidatorSigningInfo signInfo = std::move(*found);

  // The window position this block takes; the offset counts blocks expected since the last reset.
  const int64_t window = SignedBlocksWindow(ctx);
  const int64_t index = signInfo.IndexOffset % window;
  signInfo.IndexOffset = WrapAdd(signInfo.IndexOffset, 1);

  // The counter follows the flags: it rises when a position turns missed and falls when it
  // turns signed, so it never needs summing.
  const bool previous = GetValidatorMissedBlockBitArray(ctx, consAddr, index);
  const bool missed = !signedBlock;
  if (!previous && missed) {
    SetValidatorMissedBlockBitArray(ctx, consAddr, index, true);
    signInfo.MissedBlocksCounter = WrapAdd(signInfo.MissedBlocksCounter, 1);
  } else if (previous && !missed) {
    SetValidatorMissedBlockBitArray(ctx, consAddr, index, false);
    if (signInfo.MissedBlocksCounter > 0) signInfo.MissedBlocksCounter--;
  }

  if (missed) {
    ctx.EventManager()->EmitEvent(ft::NewEvent(
        st::EventTypeLiveness, {{st::AttributeKeyAddress, consAddr.String()},
                                {st::AttributeKeyMissedBlocks, std::to_string(signInfo.MissedBlocksCounter)},
                                {st::AttributeKeyHeight, std::to_string(height)}}));
    logger->Info(fmt::format("Absent validator {} at height {}, {} missed, threshold {}", consAddr.String(), height,
                             signInfo.MissedBlocksCounter, MinSignedPerWindow(ctx)));
  }

  const int64_t minHeight = WrapAdd(signInfo.StartHeight, SignedBlocksWindow(ctx));
  const int64_t maxMissed = SignedBlocksWindow(ctx) - MinSignedPerWindow(ctx);

  // Punished only once past the first full window, and only with more misses than allowed.
  if (height > minHeight && signInfo.MissedBlocksCounter > maxMissed) {
    auto validator = sk_->ValidatorByConsAddr(ctx, consAddr);
    if (validator && !validator->IsJailed()) {
      logger->Info(fmt::format("Validator {} past min height of {} and below signed blocks threshold of {}",
                               consAddr.String(), minHeight, MinSignedPerWindow(ctx)));
      // The infraction is dated two blocks back: the votes are of the previous block, and
      // the engine's validator-set changes take effect one block later still.
      const int64_t distributionHeight = WrapAdd(height, -2);
      ctx.EventManager()->EmitEvent(ft::NewEvent(
          st::EventTypeSlash, {{st::AttributeKeyAddress, consAddr.String()},
                               {st::AttributeKeyPower, std::to_string(power)},
                               {st::AttributeKeyReason, st::AttributeValueMissingSignature},
                               {st::AttributeKeyJailed, consAddr.String()}}));
      sk_->Slash(ctx, consAddr, distributionHeight, power, SlashFractionDowntime(ctx));
      sk_->Jail(ctx, consAddr);
      // The network jails for one day whatever the downtime-jail parameter says.
      signInfo.JailedUntil = BlockTime(ctx).Add(st::DowntimeJailSeconds * 1'000'000'000);
      signInfo.MissedBlocksCounter = 0;
      signInfo.IndexOffset = 0;
      clearValidatorMissedBlockBitArray(ctx, consAddr);
    } else {
      logger->Info(fmt::format(
          "Validator {} would have been slashed for downtime, but was either not found in store or already jailed",
          consAddr.String()));
    }
  }

  SetValidatorSigningInfo(ctx, consAddr, signInfo);
}

void BeginBlocker(const Context& ctx, const engine::abci::types::RequestBeginBlock& req, const Keeper& k) {
  for (const auto& vote : req.LastCommitInfo.Votes) {
    k.HandleValidatorSignature(ctx, ConsAddress(vote.Validator.Address), vote.Validator.Power, vote.SignedLastBlock);
  }
}

// ---------------------------------------------------------------- public-key relation

void Keeper::AddPubkey(const Context& ctx, const engine::crypto::PubKeyPtr& pubkey) const {
  auto addr = pubkey->Address();
  Store(ctx)->Set(st::GetAddrPubkeyRelationKey(ByteView(addr.data(), addr.size())),
                  cdc_->MustMarshalBinaryLengthPrefixed(pubkey));
}

platform::Result<engine::crypto::PubKeyPtr> Keeper::GetPubkey(const Context& ctx, ByteView address) const {
  auto notFound = [&] {
    return platform::Err(
        fmt::format("address {} not found", ConsAddress(Bytes(address.begin(), address.end())).String()));
  };
  auto bz = Store(ctx)->Get(st::GetAddrPubkeyRelationKey(address));
  if (!bz) return notFound();
  engine::crypto::PubKeyPtr pk;
  if (auto r = cdc_->UnmarshalBinaryLengthPrefixed(*bz, pk); !r || !pk) return notFound();
  return pk;
}

void Keeper::deleteAddrPubkeyRelation(const Context& ctx, ByteView address) const {
  Store(ctx)->Delete(st::GetAddrPubkeyRelationKey(address));
}

// ---------------------------------------------------------------- signing information

std::optional<st::ValidatorSigningInfo> Keeper::GetValidatorSigningInfo(const Context& ctx,
                                                                        const ConsAddress& addr) const {
  auto bz = Store(ctx)->Get(st::GetValidatorSigningInfoKey(addr));
  if (!bz) return std::nullopt;
  st::ValidatorSigningInfo info;
  if (auto r = cdc_->UnmarshalBinaryLengthPrefixed(*bz, info); !r) throw platform::ErrorPanic(r.error());
  return info;
}

bool Keeper::HasValidatorSigningInfo(const Context& ctx, const ConsAddress& addr) const {
  return Store(ctx)->Has(st::GetValidatorSigningInfoKey(addr));
}

void Keeper::SetValidatorSigningInfo(const Context& ctx, const ConsAddress& addr,
                                     const st::ValidatorSigningInfo& info) const {
  Store(ctx)->Set(st::GetValidatorSigningInfoKey(addr), cdc_->MustMarshalBinaryLengthPrefixed(info));
}

void Keeper::IterateValidatorSigningInfos(
    const Context& ctx,
    const std::function<bool(const ConsAddress&, const st::ValidatorSigningInfo&)>& handler) const {
  auto it = ft::KVStorePrefixIterator(*Store(ctx), Bytes{st::ValidatorSigningInfoKey});
  for (; it->Valid(); it->Next()) {
    auto addr = st::GetValidatorSigningInfoAddress(it->Key());
    st::ValidatorSigningInfo info;
    if (auto r = cdc_->UnmarshalBinaryLengthPrefixed(it->Value(), info); !r) throw platform::ErrorPanic(r.error());
    if (handler(addr, info)) break;
  }
}

// ---------------------------------------------------------------- missed-block flags

bool Keeper::GetValidatorMissedBlockBitArray(const Context& ctx, const ConsAddress& addr, int64_t index) const {
  auto bz = Store(ctx)->Get(st::GetValidatorMissedBlockBitArrayKey(addr, index));
  if (!bz) return false;
  bool missed = false;
  if (auto r = cdc_->UnmarshalBinaryLengthPrefixed(*bz, missed); !r) throw platform::ErrorPanic(r.error());
  return missed;
}

void Keeper::SetValidatorMissedBlockBitArray(const Context& ctx, const ConsAddress& addr, int64_t index,
                                             bool missed) const {
  Store(ctx)->Set(st::GetValidatorMissedBlockBitArrayKey(addr, index), cdc_->MustMarshalBinaryLengthPrefixed(missed));
}

void Keeper::IterateValidatorMissedBlockBitArray(const Context& ctx, const ConsAddress& addr,
                                                 const std::function<bool(int64_t, bool)>& handler) const {
  auto store = Store(ctx);
  for (int64_t index = 0; index < SignedBlocksWindow(ctx); ++index) {
    auto bz = store->Get(st::GetValidatorMissedBlockBitArrayKey(addr, index));
    if (!bz) continue;
    bool missed = false;
    if (auto r = cdc_->UnmarshalBinaryLengthPrefixed(*bz, missed); !r) throw platform::ErrorPanic(r.error());
    if (handler(index, missed)) break;
  }
}

void Keeper::clearValidatorMissedBlockBitArray(const Context& ctx, const ConsAddress& addr) const {
  auto store = Store(ctx);
  auto prefix = st::GetValidatorMissedBlockBitArrayPrefixKey(addr);
  // Keys are gathered first: a store may not be written while an iterator walks it.
  std::vector<Bytes> keys;
  {
    auto it = store->Iterator(prefix, PrefixEnd(prefix));
    for (; it->Valid(); it->Next()) {
      auto k = it->Key();
      keys.emplace_back(k.begin(), k.end());
    }
  }
  for (const auto& k : keys) store->Delete(k);
}

// ---------------------------------------------------------------- parameters

int64_t Keeper::SignedBlocksWindow(const Context& ctx) const {
  int64_t v = 0;
  paramspace_.Get(ctx, st::KeySignedBlocksWindow, v);
  return v;
}

int64_t Keeper::MinSignedPerWindow(const Context& ctx) const {
  Dec fraction;
  paramspace_.Get(ctx, st::KeyMinSignedPerWindow, fraction);
  return fraction.MulInt64(SignedBlocksWindow(ctx)).RoundInt64();
}

int64_t Keeper::DowntimeJailDuration(const Context& ctx) const {
  int64_t v = 0;
  paramspace_.Get(ctx, st::KeyDowntimeJailDuration, v);
  return v;
}

Dec Keeper::SlashFractionDoubleSign(const Context& ctx) const {
  Dec v;
  paramspace_.Get(ctx, st::KeySlashFractionDoubleSign, v);
  return v;
}

Dec Keeper::SlashFractionDowntime(const Context& ctx) const {
  Dec v;
  paramspace_.Get(ctx, st::KeySlashFractionDowntime, v);
  return v;
}

st::Params Keeper::GetParams(const Context& ctx) const {
  st::Params p;
  paramspace_.GetParamSet(ctx, p);
  return p;
}

void Keeper::SetParams(const Context& ctx, st::Params params) const { paramspace_.SetParamSet(ctx, params); }

// ---------------------------------------------------------------- double-sign punishment

void Keeper::Slash(const Context& ctx, const ConsAddress& consAddr, const Dec& fraction, int64_t power,
                   int64_t distributionHeight) const {
  ctx.EventManager()->EmitEvent(ft::NewEvent(st::EventTypeSlash,
                                             {{st::AttributeKeyAddress, consAddr.String()},
                                              {st::AttributeKeyPower, std::to_string(power)},
                                              {st::AttributeKeyReason, st::AttributeValueDoubleSign}}));
  sk_->Slash(ctx, consAddr, distributionHeight, power, fraction);
}

void Keeper::Jail(const Context& ctx, const ConsAddress& consAddr) const {
  ctx.EventManager()->EmitEvent(ft::NewEvent(st::EventTypeSlash, {{st::AttributeKeyJailed, consAddr.String()}}));
  sk_->Jail(ctx, consAddr);
}

void Keeper::JailUntil(const Context& ctx, const ConsAddress& consAddr, const st::Time& until) const {
  auto info = GetValidatorSigningInfo(ctx, consAddr);
  if (!info) throw platform::Panic("cannot jail validator that does not have any signing information");
  info->JailedUntil = until;
  SetValidatorSigningInfo(ctx, consAddr, *info);
}

void Keeper::Tombstone(const Context& ctx, const ConsAddress& consAddr) const {
  auto info = GetValidatorSigningInfo(ctx, consAddr);
  if (!info) throw platform::Panic("cannot tombstone validator that does not have any signing information");
  if (info->Tombstoned) throw platform::Panic("cannot tombstone validator that is already tombstoned");
  info->Tombstoned = true;
  SetValidatorSigningInfo(ctx, consAddr, *info);
}

bool Keeper::IsTombstoned(const Context& ctx, const ConsAddress& consAddr) const {
  auto info = GetValidatorSigningInfo(ctx, consAddr);
  return info && info->Tombstoned;
}

// ---------------------------------------------------------------- unjail

platform::Result<void> Keeper::Unjail(const Context& ctx, const ValAddress& validatorAddr) const {
  auto validator = sk_->Validator(ctx, validatorAddr);
  if (!validator) return platform::Err(st::ErrNoValidatorForAddress);

  auto b = validatorAddr.Bytes();
  auto selfDel = sk_->Delegation(ctx, ft::AccAddress(Bytes(b.begin(), b.end())), validatorAddr);
  if (!selfDel) return platform::Err(st::ErrMissingSelfDelegation);

  auto tokens = validator->TokensFromShares(selfDel->GetShares()).TruncateInt();
  if (tokens.LT(validator->GetMinSelfDelegation())) return platform::Err(st::ErrSelfDelegationTooLowToUnjail);

  if (!validator->IsJailed()) return platform::Err(st::ErrValidatorNotJailed);

  auto pk = validator->GetConsPubKey();
  auto a = pk->Address();
  ConsAddress consAddr(Bytes(a.begin(), a.end()));
  auto info = GetValidatorSigningInfo(ctx, consAddr);
  if (!info) return platform::Err(st::ErrNoValidatorForAddress);
  if (info->Tombstoned) return platform::Err(st::ErrValidatorJailed);
  if (BlockTime(ctx) < info->JailedUntil) return platform::Err(st::ErrValidatorJailed);

  info->MissedBlocksCounter = 0;
  SetValidatorSigningInfo(ctx, consAddr, *info);
  sk_->Unjail(ctx, consAddr);
  return {};
}

// ---------------------------------------------------------------- hooks

void Keeper::AfterValidatorBonded(const Context& ctx, const ConsAddress& consAddr, const ValAddress&) const {
  if (HasValidatorSigningInfo(ctx, consAddr)) return;
  SetValidatorSigningInfo(ctx, consAddr,
                          st::NewValidatorSigningInfo(consAddr, ctx.BlockHeight(), 0, st::UnixEpoch(), false, 0));
}

void Keeper::AfterValidatorCreated(const Context& ctx, const ValAddress& valAddr) const {
  auto validator = sk_->Validator(ctx, valAddr);
  // The staking keeper stores the validator before it calls this hook.
  if (!validator) throw platform::Panic(fmt::format("validator {} not found after creation", valAddr.String()));
  AddPubkey(ctx, validator->GetConsPubKey());
}

void Keeper::AfterValidatorRemoved(const Context& ctx, const ConsAddress& consAddr) const {
  deleteAddrPubkeyRelation(ctx, consAddr.Bytes());
}

namespace {

class Hooks final : public staking::types::NoopStakingHooks {
 public:
  explicit Hooks(Keeper k) : k_(std::move(k)) {}
  void AfterValidatorBonded(const Context& ctx, const ConsAddress& c, const ValAddress& v) override {
    k_.AfterValidatorBonded(ctx, c, v);
  }
  void AfterValidatorCreated(const Context& ctx, const ValAddress& v) override { k_.AfterValidatorCreated(ctx, v); }
  void AfterValidatorRemoved(const Context& ctx, const ConsAddress& c, const ValAddress&) override {
    k_.AfterValidatorRemoved(ctx, c);
  }

 private:
  Keeper k_;
};

}  // namespace

staking::types::StakingHooksPtr Keeper::Hooks() const { return std::make_shared<keeper::Hooks>(*this); }

}  // namespace framework::x::slashing::keeper

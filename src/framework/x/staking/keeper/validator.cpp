// Validator records, their decode cache, the consensus-address and power indexes, the last
// validator powers and the validator queue.
#include <algorithm>

#include <fmt/format.h>

#include "framework/x/staking/keeper/keeper.h"
#include "platform/amino/amino.h"
#include "platform/encoding/hex.h"

namespace framework::x::staking::keeper {

namespace ft = framework::types;

namespace {


int64_t DecodePower(const platform::amino::Codec& cdc, platform::ByteView bz) {
  int64_t power = 0;
  if (auto r = cdc.UnmarshalBinaryLengthPrefixed(bz, power); !r) throw platform::ErrorPanic(r.error());
  return power;
}

std::vector<ValAddress> DecodeAddresses(const platform::amino::Codec& cdc, platform::ByteView bz) {
  types::ValAddresses list;
  if (auto r = cdc.UnmarshalBinaryLengthPrefixed(bz, list); !r) throw platform::ErrorPanic(r.error());
  return std::move(list.Addresses);
}

platform::Bytes PrefixEnd(platform::Bytes key) {
  // The exclusive end of a maturity scan: the cut-off key and one zero byte, so that entries
  // at exactly the cut-off time are taken.
  key.push_back(0);
  return key;
}

}  // namespace

// ---------------------------------------------------------------- records and cache

std::optional<types::Validator> Keeper::GetValidator(const Context& ctx, const ValAddress& addr) const {
  auto value = Store(ctx)->Get(types::GetValidatorKey(addr));
  if (!value) return std::nullopt;
  std::string key(value->begin(), value->end());
  auto& cache = *validatorCache_;
  {
    std::lock_guard<std::mutex> lock(cache.mu);
    if (auto it = cache.byBytes.find(key); it != cache.byBytes.end()) {
      types::Validator v = it->second.val;
      v.OperatorAddress = addr;
      return v;
    }
  }
  types::Validator decoded = types::MustUnmarshalValidator(*cdc_, *value);
  {
    std::lock_guard<std::mutex> lock(cache.mu);
    if (cache.byBytes.emplace(key, CachedValidator{decoded, key}).second) {
      cache.order.push_back(key);
      if (cache.order.size() > aminoCacheSize) {
        cache.byBytes.erase(cache.order.front());
        cache.order.pop_front();
      }
    }
  }
  return decoded;
}

size_t Keeper::CachedValidatorCount() const {
  std::lock_guard<std::mutex> lock(validatorCache_->mu);
  return validatorCache_->byBytes.size();
}

types::Validator Keeper::mustGetValidator(const Context& ctx, const ValAddress& addr) const {
  auto v = GetValidator(ctx, addr);
  if (!v) throw platform::Panic(fmt::format("validator record not found for address: {}\n", addr.Format('X')));
  return std::move(*v);
}

void Keeper::SetValidator(const Context& ctx, const types::Validator& v) const {
  Store(ctx)->Set(types::GetValidatorKey(v.OperatorAddress), types::MustMarshalValidator(*cdc_, v));
}

std::vector<types::Validator> Keeper::GetAllValidators(const Context& ctx) const {
  std::vector<types::Validator> out;
  auto it = ft::KVStorePrefixIterator(*Store(ctx), types::Prefix(types::ValidatorsKey));
  for (; it->Valid(); it->Next()) out.push_back(types::MustUnmarshalValidator(*cdc_, it->Value()));
  return out;
}

std::vector<types::Validator> Keeper::GetValidators(const Context& ctx, uint16_t maxRetrieve) const {
  std::vector<types::Validator> out;
  auto it = ft::KVStorePrefixIterator(*Store(ctx), types::Prefix(types::ValidatorsKey));
  for (; it->Valid() && out.size() < maxRetrieve; it->Next()) {
    out.push_back(types::MustUnmarshalValidator(*cdc_, it->Value()));
  }
  return out;
}

void Keeper::RemoveValidator(const Context& ctx, const ValAddress& addr) const {
  auto v = GetValidator(ctx, addr);
  if (!v) return;
  if (!v->IsUnbonded()) throw platform::Panic("cannot call RemoveValidator on bonded or unbonding validators");
  if (v->Tokens.IsPositive()) throw platform::Panic("attempting to remove a validator which still contains tokens");
  const ConsAddress consAddr = v->ConsAddr();
  auto store = Store(ctx);
  store->Delete(types::GetValidatorKey(addr));
  store->Delete(types::GetValidatorByConsAddrKey(consAddr));
  store->Delete(types::GetValidatorsByPowerIndexKey(*v));
  AfterValidatorRemoved(ctx, consAddr, v->OperatorAddress);
}

// ---------------------------------------------------------------- consensus-address index

void Keeper::SetValidatorByConsAddr(const Context& ctx, const types::Validator& v) const {
  auto op = v.OperatorAddress.Bytes();
  Store(ctx)->Set(types::GetValidatorByConsAddrKey(v.ConsAddr()), op);
}

std::optional<ValAddress> Keeper::GetValidatorOpAddrByConsAddr(const Context& ctx, const ConsAddress& addr) const {
  auto bz = Store(ctx)->Get(types::GetValidatorByConsAddrKey(addr));
  if (!bz) return std::nullopt;
  return ValAddress(std::move(*bz));
}

std::optional<types::Validator> Keeper::GetValidatorByConsAddr(const Context& ctx, const ConsAddress& addr) const {
  auto op = GetValidatorOpAddrByConsAddr(ctx, addr);
  if (!op) return std::nullopt;
  return GetValidator(ctx, *op);
}

types::Validator Keeper::mustGetValidatorByConsAddr(const Context& ctx, const ConsAddress& addr) const {
  auto v = GetValidatorByConsAddr(ctx, addr);
  if (!v) throw platform::Panic(fmt::format("validator with consensus-Address {} not found", addr.String()));
  return std::move(*v);
}

// ---------------------------------------------------------------- power index

void Keeper::SetValidatorByPowerIndex(const Context& ctx, const types::Validator& v) const {
  if (v.Jailed) return;
  SetNewValidatorByPowerIndex(ctx, v);
}

void Keeper::SetNewValidatorByPowerIndex(const Context& ctx, const types::Validator& v) const {
  Store(ctx)->Set(types::GetValidatorsByPowerIndexKey(v), v.OperatorAddress.Bytes());
}

void Keeper::DeleteValidatorByPowerIndex(const Context& ctx, const types::Validator& v) const {
  Store(ctx)->Delete(types::GetValidatorsByPowerIndexKey(v));
}

std::unique_ptr<store::types::Iterator> Keeper::ValidatorsPowerStoreIterator(const Context& ctx) const {
  return ft::KVStoreReversePrefixIterator(*Store(ctx), types::Prefix(types::ValidatorsByPowerIndexKey));
}

std::vector<types::Validator> Keeper::GetBondedValidatorsByPower(const Context& ctx) const {
  const uint16_t maxValidators = MaxValidators(ctx);
  std::vector<types::Validator> out;
  auto it = ValidatorsPowerStoreIterator(ctx);
  for (; it->Valid() && out.size() < maxValidators; it->Next()) {
    auto v = mustGetValidator(ctx, ValAddress(platform::Bytes(it->Value().begin(), it->Value().end())));
    if (v.IsBonded()) out.push_back(std::move(v));
  }
  return out;
}

// ---------------------------------------------------------------- tokens and shares

std::pair<types::Validator, Dec> Keeper::AddValidatorTokensAndShares(const Context& ctx, const types::Validator& v,
                                                                     const Int& tokensToAdd) const {
  DeleteValidatorByPowerIndex(ctx, v);
  auto [nv, added] = v.AddTokensFromDel(tokensToAdd);
  SetValidator(ctx, nv);
  SetValidatorByPowerIndex(ctx, nv);
  return {std::move(nv), std::move(added)};
}

std::pair<types::Validator, Int> Keeper::RemoveValidatorTokensAndShares(const Context& ctx,
                                                                        const types::Validator& v,
                                                                        const Dec& sharesToRemove) const {
  DeleteValidatorByPowerIndex(ctx, v);
  auto [nv, removed] = v.RemoveDelShares(sharesToRemove);
  SetValidator(ctx, nv);
  SetValidatorByPowerIndex(ctx, nv);
  return {std::move(nv), std::move(removed)};
}

types::Validator Keeper::RemoveValidatorTokens(const Context& ctx, const types::Validator& v,
                                               const Int& tokensToRemove) const {
  DeleteValidatorByPowerIndex(ctx, v);
  types::Validator nv = v.RemoveTokens(tokensToRemove);
  SetValidator(ctx, nv);
  SetValidatorByPowerIndex(ctx, nv);
  return nv;
}

// ---------------------------------------------------------------- jailing, commission

void Keeper::jailValidator(const Context& ctx, types::Validator v) const {
  if (v.Jailed) throw platform::Panic(fmt::format("cannot jail already jailed validator, validator: {}\n", v.String()));
  v.Jailed = true;
  SetValidator(ctx, v);
  DeleteValidatorByPowerIndex(ctx, v);
}

void Keeper::unjailValidator(const Context& ctx, types::Validator v) const {
  if (!v.Jailed) {
    throw platform::Panic(fmt::format("cannot unjail already unjailed validator, validator: {}\n", v.String()));
  }
  v.Jailed = false;
  SetValidator(ctx, v);
  SetValidatorByPowerIndex(ctx, v);
}

platform::Result<types::Commission> Keeper::UpdateValidatorCommission(const Context& ctx, const types::Validator& v,
                                                                      const Dec& newRate) const {
  types::Commission c = v.Commission;
  const auto bt = ctx.BlockTime();
  const Time blockTime = Time::Unix(bt.seconds, bt.nanos);
  if (auto r = c.ValidateNewRate(newRate, blockTime); !r) return std::unexpected(r.error());
  c.Rates.Rate = newRate;
  c.UpdateTime = blockTime;
  return c;
}

// ---------------------------------------------------------------- last validator powers

int64_t Keeper::GetLastValidatorPower(const Context& ctx, const ValAddress& op) const {
  auto bz = Store(ctx)->Get(types::GetLastValidatorPowerKey(op));
  if (!bz) return 0;
  return DecodePower(*cdc_, *bz);
}

void Keeper::SetLastValidatorPower(const Context& ctx, const ValAddress& op, int64_t power) const {
  Store(ctx)->Set(types::GetLastValidatorPowerKey(op), cdc_->MustMarshalBinaryLengthPrefixed(power));
}

void Keeper::DeleteLastValidatorPower(const Context& ctx, const ValAddress& op) const {
  Store(ctx)->Delete(types::GetLastValidatorPowerKey(op));
}

std::unique_ptr<store::types::Iterator> Keeper::LastValidatorsIterator(const Context& ctx) const {
  return ft::KVStorePrefixIterator(*Store(ctx), types::Prefix(types::LastValidatorPowerKey));
}

void Keeper::IterateLastValidatorPowers(const Context& ctx,
                                        const std::function<bool(const ValAddress&, int64_t)>& handler) const {
  auto it = LastValidatorsIterator(ctx);
  for (; it->Valid(); it->Next()) {
    ValAddress addr = types::AddressFromLastValidatorPowerKey(it->Key());
    if (handler(addr, DecodePower(*cdc_, it->Value()))) break;
  }
}

std::vector<types::Validator> Keeper::GetLastValidators(const Context& ctx) const {
  const uint16_t maxValidators = MaxValidators(ctx);
  std::vector<types::Validator> out;
  auto it = LastValidatorsIterator(ctx);
  for (; it->Valid(); it->Next()) {
    if (out.size() >= maxValidators) throw platform::Panic("more validators than maxValidators found");
    out.push_back(mustGetValidator(ctx, types::AddressFromLastValidatorPowerKey(it->Key())));
  }
  return out;
}

// ---------------------------------------------------------------- validator queue

std::vector<ValAddress> Keeper::GetValidatorQueueTimeSlice(const Context& ctx, const Time& t) const {
  auto bz = Store(ctx)->Get(types::GetValidatorQueueTimeKey(t));
  if (!bz) return {};
  return DecodeAddresses(*cdc_, *bz);
}

void Keeper::SetValidatorQueueTimeSlice(const Context& ctx, const Time& t,
                                        const std::vector<ValAddress>& keys) const {
  types::ValAddresses list{keys};
  Store(ctx)->Set(types::GetValidatorQueueTimeKey(t), cdc_->MustMarshalBinaryLengthPrefixed(list));
}

void Keeper::DeleteValidatorQueueTimeSlice(const Context& ctx, const Time& t) const {
  Store(ctx)->Delete(types::GetValidatorQueueTimeKey(t));
}

void Keeper::InsertValidatorQueue(const Context& ctx, const types::Validator& v) const {
  auto slice = GetValidatorQueueTimeSlice(ctx, v.UnbondingCompletionTime);
  slice.push_back(v.OperatorAddress);
  SetValidatorQueueTimeSlice(ctx, v.UnbondingCompletionTime, slice);
}

void Keeper::DeleteValidatorQueue(const Context& ctx, const types::Validator& v) const {
  auto slice = GetValidatorQueueTimeSlice(ctx, v.UnbondingCompletionTime);
  std::vector<ValAddress> kept;
  for (auto& a : slice) {
    if (!a.Equals(v.OperatorAddress)) kept.push_back(std::move(a));
  }
  if (kept.empty()) {
    DeleteValidatorQueueTimeSlice(ctx, v.UnbondingCompletionTime);
  } else {
    SetValidatorQueueTimeSlice(ctx, v.UnbondingCompletionTime, kept);
  }
}

std::unique_ptr<store::types::Iterator> Keeper::ValidatorQueueIterator(const Context& ctx,
                                                                       const Time& endTime) const {
  return Store(ctx)->Iterator(types::Prefix(types::ValidatorQueueKey),
                              PrefixEnd(types::GetValidatorQueueTimeKey(endTime)));
}

std::vector<ValAddress> Keeper::GetAllMatureValidatorQueue(const Context& ctx) const {
  const auto bt = ctx.BlockTime();
  std::vector<ValAddress> out;
  auto it = ValidatorQueueIterator(ctx, Time::Unix(bt.seconds, bt.nanos));
  for (; it->Valid(); it->Next()) {
    for (auto& a : DecodeAddresses(*cdc_, it->Value())) out.push_back(std::move(a));
  }
  return out;
}

void Keeper::UnbondAllMatureValidatorQueue(const Context& ctx) const {
  const auto bt = ctx.BlockTime();
  const Time now = Time::Unix(bt.seconds, bt.nanos);
  auto store = Store(ctx);
  // The slices are read first and deleted after each is handled; collecting the keys and values
  // up front keeps the walk independent of the deletions.
  std::vector<std::pair<platform::Bytes, platform::Bytes>> slices;
  {
    auto it = ValidatorQueueIterator(ctx, now);
    for (; it->Valid(); it->Next()) {
      slices.emplace_back(platform::Bytes(it->Key().begin(), it->Key().end()),
                          platform::Bytes(it->Value().begin(), it->Value().end()));
    }
  }
  for (const auto& [key, value] : slices) {
    for (const auto& addr : DecodeAddresses(*cdc_, value)) {
      auto v = GetValidator(ctx, addr);
      if (!v) throw platform::Panic("validator in the unbonding queue was not found");
      if (!v->IsUnbonding()) throw platform::Panic("unexpected validator in unbonding queue; status was not unbonding");
      types::Validator nv = unbondingToUnbonded(ctx, *v);
      if (nv.DelegatorShares.IsZero()) RemoveValidator(ctx, nv.OperatorAddress);
    }
    store->Delete(key);
  }
}

}  // namespace framework::x::staking::keeper

// Delegations, unbonding delegations and redelegations with their indexes, and the two maturity
// queues.
#include <fmt/format.h>

#include "framework/x/staking/keeper/keeper.h"
#include "platform/amino/amino.h"

namespace framework::x::staking::keeper {

namespace ft = framework::types;

namespace {

platform::Bytes CutOff(platform::Bytes key) {
  key.push_back(0);
  return key;
}

template <class T>
T DecodeSlice(const platform::amino::Codec& cdc, platform::ByteView bz) {
  T v;
  if (auto r = cdc.UnmarshalBinaryLengthPrefixed(bz, v); !r) throw platform::ErrorPanic(r.error());
  return v;
}

Time NowOf(const Context& ctx) {
  const auto bt = ctx.BlockTime();
  return Time::Unix(bt.seconds, bt.nanos);
}

}  // namespace

// ---------------------------------------------------------------- delegations

std::optional<types::Delegation> Keeper::GetDelegation(const Context& ctx, const AccAddress& del,
                                                       const ValAddress& val) const {
  auto bz = Store(ctx)->Get(types::GetDelegationKey(del, val));
  if (!bz) return std::nullopt;
  return types::MustUnmarshalDelegation(*cdc_, *bz);
}

void Keeper::IterateAllDelegations(const Context& ctx,
                                   const std::function<bool(const types::Delegation&)>& cb) const {
  auto it = ft::KVStorePrefixIterator(*Store(ctx), types::Prefix(types::DelegationKey));
  for (; it->Valid(); it->Next()) {
    if (cb(types::MustUnmarshalDelegation(*cdc_, it->Value()))) break;
  }
}

std::vector<types::Delegation> Keeper::GetAllDelegations(const Context& ctx) const {
  std::vector<types::Delegation> out;
  IterateAllDelegations(ctx, [&](const types::Delegation& d) {
    out.push_back(d);
    return false;
  });
  return out;
}

std::vector<types::Delegation> Keeper::GetValidatorDelegations(const Context& ctx, const ValAddress& val) const {
  std::vector<types::Delegation> out;
  IterateAllDelegations(ctx, [&](const types::Delegation& d) {
    if (d.ValidatorAddress.Equals(val)) out.push_back(d);
    return false;
  });
  return out;
}

std::vector<types::Delegation> Keeper::GetDelegatorDelegations(const Context& ctx, const AccAddress& del,
                                                               uint16_t maxRetrieve) const {
  std::vector<types::Delegation> out;
  auto it = ft::KVStorePrefixIterator(*Store(ctx), types::GetDelegationsKey(del));
  for (; it->Valid() && out.size() < maxRetrieve; it->Next()) {
    out.push_back(types::MustUnmarshalDelegation(*cdc_, it->Value()));
  }
  return out;
}

std::vector<types::Delegation> Keeper::GetAllDelegatorDelegations(const Context& ctx, const AccAddress& del) const {
  std::vector<types::Delegation> out;
  auto it = ft::KVStorePrefixIterator(*Store(ctx), types::GetDelegationsKey(del));
  for (; it->Valid(); it->Next()) out.push_back(types::MustUnmarshalDelegation(*cdc_, it->Value()));
  return out;
}

void Keeper::SetDelegation(const Context& ctx, const types::Delegation& d) const {
  Store(ctx)->Set(types::GetDelegationKey(d.DelegatorAddress, d.ValidatorAddress),
                  types::MustMarshalDelegation(*cdc_, d));
}

void Keeper::RemoveDelegation(const Context& ctx, const types::Delegation& d) const {
  BeforeDelegationRemoved(ctx, d.DelegatorAddress, d.ValidatorAddress);
  Store(ctx)->Delete(types::GetDelegationKey(d.DelegatorAddress, d.ValidatorAddress));
}

// ---------------------------------------------------------------- unbonding delegations

std::vector<types::UnbondingDelegation> Keeper::GetUnbondingDelegations(const Context& ctx, const AccAddress& del,
                                                                        uint16_t maxRetrieve) const {
  std::vector<types::UnbondingDelegation> out;
  auto it = ft::KVStorePrefixIterator(*Store(ctx), types::GetUBDsKey(del));
  for (; it->Valid() && out.size() < maxRetrieve; it->Next()) out.push_back(types::MustUnmarshalUBD(*cdc_, it->Value()));
  return out;
}

std::optional<types::UnbondingDelegation> Keeper::GetUnbondingDelegation(const Context& ctx, const AccAddress& del,
                                                                         const ValAddress& val) const {
  auto bz = Store(ctx)->Get(types::GetUBDKey(del, val));
  if (!bz) return std::nullopt;
  return types::MustUnmarshalUBD(*cdc_, *bz);
}

std::vector<types::UnbondingDelegation> Keeper::GetUnbondingDelegationsFromValidator(const Context& ctx,
                                                                                     const ValAddress& val) const {
  auto store = Store(ctx);
  std::vector<types::UnbondingDelegation> out;
  auto it = ft::KVStorePrefixIterator(*store, types::GetUBDsByValIndexKey(val));
  for (; it->Valid(); it->Next()) {
    auto key = types::GetUBDKeyFromValIndexKey(it->Key());
    auto bz = store->Get(key);
    out.push_back(types::MustUnmarshalUBD(*cdc_, bz ? platform::ByteView(*bz) : platform::ByteView()));
  }
  return out;
}

void Keeper::IterateUnbondingDelegations(
    const Context& ctx, const std::function<bool(int64_t, const types::UnbondingDelegation&)>& cb) const {
  auto it = ft::KVStorePrefixIterator(*Store(ctx), types::Prefix(types::UnbondingDelegationKey));
  for (int64_t i = 0; it->Valid(); it->Next(), ++i) {
    if (cb(i, types::MustUnmarshalUBD(*cdc_, it->Value()))) break;
  }
}

bool Keeper::HasMaxUnbondingDelegationEntries(const Context& ctx, const AccAddress& del, const ValAddress& val) const {
  auto ubd = GetUnbondingDelegation(ctx, del, val);
  if (!ubd) return false;
  return ubd->Entries.size() >= MaxEntries(ctx);
}

void Keeper::SetUnbondingDelegation(const Context& ctx, const types::UnbondingDelegation& ubd) const {
  auto store = Store(ctx);
  store->Set(types::GetUBDKey(ubd.DelegatorAddress, ubd.ValidatorAddress), types::MustMarshalUBD(*cdc_, ubd));
  store->Set(types::GetUBDByValIndexKey(ubd.DelegatorAddress, ubd.ValidatorAddress), platform::Bytes{});
}

void Keeper::RemoveUnbondingDelegation(const Context& ctx, const types::UnbondingDelegation& ubd) const {
  auto store = Store(ctx);
  store->Delete(types::GetUBDKey(ubd.DelegatorAddress, ubd.ValidatorAddress));
  store->Delete(types::GetUBDByValIndexKey(ubd.DelegatorAddress, ubd.ValidatorAddress));
}

types::UnbondingDelegation Keeper::SetUnbondingDelegationEntry(const Context& ctx, const AccAddress& del,
                                                               const ValAddress& val, int64_t height,
                                                               const Time& completion, const Int& balance) const {
  auto ubd = GetUnbondingDelegation(ctx, del, val);
  if (ubd) {
    ubd->AddEntry(height, completion, balance);
  } else {
    ubd = types::NewUnbondingDelegation(del, val, height, completion, balance);
  }
  SetUnbondingDelegation(ctx, *ubd);
  return std::move(*ubd);
}

std::vector<types::DVPair> Keeper::GetUBDQueueTimeSlice(const Context& ctx, const Time& t) const {
  auto bz = Store(ctx)->Get(types::GetUnbondingDelegationTimeKey(t));
  if (!bz) return {};
  return DecodeSlice<types::DVPairs>(*cdc_, *bz).Pairs;
}

void Keeper::SetUBDQueueTimeSlice(const Context& ctx, const Time& t, const std::vector<types::DVPair>& pairs) const {
  types::DVPairs list{pairs};
  Store(ctx)->Set(types::GetUnbondingDelegationTimeKey(t), cdc_->MustMarshalBinaryLengthPrefixed(list));
}

void Keeper::InsertUBDQueue(const Context& ctx, const types::UnbondingDelegation& ubd, const Time& completion) const {
  auto slice = GetUBDQueueTimeSlice(ctx, completion);
  slice.push_back(types::DVPair{ubd.DelegatorAddress, ubd.ValidatorAddress});
  SetUBDQueueTimeSlice(ctx, completion, slice);
}

std::unique_ptr<store::types::Iterator> Keeper::UBDQueueIterator(const Context& ctx, const Time& endTime) const {
  return Store(ctx)->Iterator(types::Prefix(types::UnbondingQueueKey),
                              CutOff(types::GetUnbondingDelegationTimeKey(endTime)));
}

std::vector<types::DVPair> Keeper::DequeueAllMatureUBDQueue(const Context& ctx, const Time& now) const {
  auto store = Store(ctx);
  std::vector<types::DVPair> out;
  std::vector<platform::Bytes> keys;
  {
    auto it = UBDQueueIterator(ctx, NowOf(ctx));
    for (; it->Valid(); it->Next()) {
      for (auto& p : DecodeSlice<types::DVPairs>(*cdc_, it->Value()).Pairs) out.push_back(std::move(p));
      keys.emplace_back(it->Key().begin(), it->Key().end());
    }
  }
  for (const auto& k : keys) store->Delete(k);
  (void)now;
  return out;
}

// ---------------------------------------------------------------- redelegations

std::vector<types::Redelegation> Keeper::GetRedelegations(const Context& ctx, const AccAddress& del,
                                                          uint16_t maxRetrieve) const {
  std::vector<types::Redelegation> out;
  auto it = ft::KVStorePrefixIterator(*Store(ctx), types::GetREDsKey(del));
  for (; it->Valid() && out.size() < maxRetrieve; it->Next()) out.push_back(types::MustUnmarshalRED(*cdc_, it->Value()));
  return out;
}

std::optional<types::Redelegation> Keeper::GetRedelegation(const Context& ctx, const AccAddress& del,
                                                           const ValAddress& src, const ValAddress& dst) const {
  auto bz = Store(ctx)->Get(types::GetREDKey(del, src, dst));
  if (!bz) return std::nullopt;
  return types::MustUnmarshalRED(*cdc_, *bz);
}

std::vector<types::Redelegation> Keeper::GetRedelegationsFromSrcValidator(const Context& ctx,
                                                                          const ValAddress& src) const {
  auto store = Store(ctx);
  std::vector<types::Redelegation> out;
  auto it = ft::KVStorePrefixIterator(*store, types::GetREDsFromValSrcIndexKey(src));
  for (; it->Valid(); it->Next()) {
    auto bz = store->Get(types::GetREDKeyFromValSrcIndexKey(it->Key()));
    out.push_back(types::MustUnmarshalRED(*cdc_, bz ? platform::ByteView(*bz) : platform::ByteView()));
  }
  return out;
}

bool Keeper::HasReceivingRedelegation(const Context& ctx, const AccAddress& del, const ValAddress& dst) const {
  auto it = ft::KVStorePrefixIterator(*Store(ctx), types::GetREDsByDelToValDstIndexKey(del, dst));
  return it->Valid();
}

bool Keeper::HasMaxRedelegationEntries(const Context& ctx, const AccAddress& del, const ValAddress& src,
                                       const ValAddress& dst) const {
  auto red = GetRedelegation(ctx, del, src, dst);
  if (!red) return false;
  return red->Entries.size() >= MaxEntries(ctx);
}

void Keeper::SetRedelegation(const Context& ctx, const types::Redelegation& red) const {
  auto store = Store(ctx);
  const auto& d = red.DelegatorAddress;
  const auto& s = red.ValidatorSrcAddress;
  const auto& t = red.ValidatorDstAddress;
  store->Set(types::GetREDKey(d, s, t), types::MustMarshalRED(*cdc_, red));
  store->Set(types::GetREDByValSrcIndexKey(d, s, t), platform::Bytes{});
  store->Set(types::GetREDByValDstIndexKey(d, s, t), platform::Bytes{});
}

types::Redelegation Keeper::SetRedelegationEntry(const Context& ctx, const AccAddress& del, const ValAddress& src,
                                                 const ValAddress& dst, int64_t height, const Time& completion,
                                                 const Int& balance, const Dec& sharesSrc,
                                                 const Dec& sharesDst) const {
  (void)sharesSrc;  // only the destination shares are kept
  auto red = GetRedelegation(ctx, del, src, dst);
  if (red) {
    red->AddEntry(height, completion, balance, sharesDst);
  } else {
    red = types::NewRedelegation(del, src, dst, height, completion, balance, sharesDst);
  }
  SetRedelegation(ctx, *red);
  return std::move(*red);
}

void Keeper::IterateRedelegations(const Context& ctx,
                                  const std::function<bool(int64_t, const types::Redelegation&)>& cb) const {
  auto it = ft::KVStorePrefixIterator(*Store(ctx), types::Prefix(types::RedelegationKey));
  for (int64_t i = 0; it->Valid(); it->Next(), ++i) {
    if (cb(i, types::MustUnmarshalRED(*cdc_, it->Value()))) break;
  }
}

void Keeper::RemoveRedelegation(const Context& ctx, const types::Redelegation& red) const {
  auto store = Store(ctx);
  const auto& d = red.DelegatorAddress;
  const auto& s = red.ValidatorSrcAddress;
  const auto& t = red.ValidatorDstAddress;
  store->Delete(types::GetREDKey(d, s, t));
  store->Delete(types::GetREDByValSrcIndexKey(d, s, t));
  store->Delete(types::GetREDByValDstIndexKey(d, s, t));
}

std::vector<types::DVVTriplet> Keeper::GetRedelegationQueueTimeSlice(const Context& ctx, const Time& t) const {
  auto bz = Store(ctx)->Get(types::GetRedelegationTimeKey(t));
  if (!bz) return {};
  return DecodeSlice<types::DVVTriplets>(*cdc_, *bz).Triplets;
}

void Keeper::SetRedelegationQueueTimeSlice(const Context& ctx, const Time& t,
                                           const std::vector<types::DVVTriplet>& triplets) const {
  types::DVVTriplets list{triplets};
  Store(ctx)->Set(types::GetRedelegationTimeKey(t), cdc_->MustMarshalBinaryLengthPrefixed(list));
}

void Keeper::InsertRedelegationQueue(const Context& ctx, const types::Redelegation& red,
                                     const Time& completion) const {
  auto slice = GetRedelegationQueueTimeSlice(ctx, completion);
  slice.push_back(types::DVVTriplet{red.DelegatorAddress, red.ValidatorSrcAddress, red.ValidatorDstAddress});
  SetRedelegationQueueTimeSlice(ctx, completion, slice);
}

std::unique_ptr<store::types::Iterator> Keeper::RedelegationQueueIterator(const Context& ctx,
                                                                          const Time& endTime) const {
  return Store(ctx)->Iterator(types::Prefix(types::RedelegationQueueKey),
                              CutOff(types::GetRedelegationTimeKey(endTime)));
}

std::vector<types::DVVTriplet> Keeper::DequeueAllMatureRedelegationQueue(const Context& ctx, const Time& now) const {
  auto store = Store(ctx);
  std::vector<types::DVVTriplet> out;
  std::vector<platform::Bytes> keys;
  {
    auto it = RedelegationQueueIterator(ctx, NowOf(ctx));
    for (; it->Valid(); it->Next()) {
      for (auto& t : DecodeSlice<types::DVVTriplets>(*cdc_, it->Value()).Triplets) out.push_back(std::move(t));
      keys.emplace_back(it->Key().begin(), it->Key().end());
    }
  }
  for (const auto& k : keys) store->Delete(k);
  (void)now;
  return out;
}

}  // namespace framework::x::staking::keeper

// What other modules read through their views of the staking keeper, and historical info.
#include <fmt/format.h>

#include "framework/x/staking/keeper/keeper.h"

namespace framework::x::staking::keeper {

namespace ft = framework::types;

void Keeper::IterateValidators(const Context& ctx, const ValidatorFn& fn) const {
  auto it = ft::KVStorePrefixIterator(*Store(ctx), types::Prefix(types::ValidatorsKey));
  for (int64_t i = 0; it->Valid(); it->Next(), ++i) {
    auto v = std::make_shared<types::Validator>(types::MustUnmarshalValidator(*cdc_, it->Value()));
    if (fn(i, v)) break;
  }
}

void Keeper::IterateBondedValidatorsByPower(const Context& ctx, const ValidatorFn& fn) const {
  const uint16_t maxValidators = MaxValidators(ctx);
  auto it = ValidatorsPowerStoreIterator(ctx);
  for (int64_t i = 0; it->Valid() && i < maxValidators; it->Next()) {
    auto v = mustGetValidator(ctx, ValAddress(platform::Bytes(it->Value().begin(), it->Value().end())));
    if (!v.IsBonded()) continue;
    if (fn(i, std::make_shared<types::Validator>(std::move(v)))) break;
    ++i;
  }
}

void Keeper::IterateLastValidators(const Context& ctx, const ValidatorFn& fn) const {
  auto it = LastValidatorsIterator(ctx);
  for (int64_t i = 0; it->Valid(); it->Next(), ++i) {
    ValAddress addr = types::AddressFromLastValidatorPowerKey(it->Key());
    auto v = GetValidator(ctx, addr);
    if (!v) {
      // The address as a list of byte values.
      std::string bytes = "[";
      auto b = addr.Bytes();
      for (size_t k = 0; k < b.size(); ++k) bytes += (k ? " " : "") + std::to_string(b[k]);
      throw platform::Panic(fmt::format("validator record not found for address: {}]\n", bytes));
    }
    if (fn(i, std::make_shared<types::Validator>(std::move(*v)))) break;
  }
}

types::ValidatorIPtr Keeper::Validator(const Context& ctx, const ValAddress& addr) const {
  auto v = GetValidator(ctx, addr);
  if (!v) return nullptr;
  return std::make_shared<types::Validator>(std::move(*v));
}

types::ValidatorIPtr Keeper::ValidatorByConsAddr(const Context& ctx, const ConsAddress& addr) const {
  auto v = GetValidatorByConsAddr(ctx, addr);
  if (!v) return nullptr;
  return std::make_shared<types::Validator>(std::move(*v));
}

types::DelegationIPtr Keeper::Delegation(const Context& ctx, const AccAddress& del, const ValAddress& val) const {
  auto d = GetDelegation(ctx, del, val);
  if (!d) return nullptr;
  return std::make_shared<types::Delegation>(std::move(*d));
}

void Keeper::IterateDelegations(const Context& ctx, const AccAddress& del, const DelegationFn& fn) const {
  auto it = ft::KVStorePrefixIterator(*Store(ctx), types::GetDelegationsKey(del));
  for (int64_t i = 0; it->Valid(); it->Next(), ++i) {
    auto d = std::make_shared<types::Delegation>(types::MustUnmarshalDelegation(*cdc_, it->Value()));
    if (fn(i, d)) break;
  }
}

std::vector<types::Delegation> Keeper::GetAllSDKDelegations(const Context& ctx) const { return GetAllDelegations(ctx); }

std::optional<types::HistoricalInfo> Keeper::GetHistoricalInfo(const Context& ctx, int64_t height) const {
  auto bz = Store(ctx)->Get(types::GetHistoricalInfoKey(height));
  if (!bz) return std::nullopt;
  return types::MustUnmarshalHistoricalInfo(*cdc_, *bz);
}

void Keeper::SetHistoricalInfo(const Context& ctx, int64_t height, const types::HistoricalInfo& hi) const {
  Store(ctx)->Set(types::GetHistoricalInfoKey(height), types::MustMarshalHistoricalInfo(*cdc_, hi));
}

void Keeper::DeleteHistoricalInfo(const Context& ctx, int64_t height) const {
  Store(ctx)->Delete(types::GetHistoricalInfoKey(height));
}

void Keeper::TrackHistoricalInfo(const Context& ctx) const {
  const int64_t entryNum = HistoricalEntries(ctx);
  for (int64_t i = ctx.BlockHeight() - entryNum; i >= 0; --i) {
    if (!GetHistoricalInfo(ctx, i)) break;
    DeleteHistoricalInfo(ctx, i);
  }
  if (entryNum == 0) return;
  auto last = GetLastValidators(ctx);
  const auto h = ctx.BlockHeader();
  engine::types::Header header;
  header.ChainID = h.ChainID;
  header.Height = h.Height;
  header.Time = Time::Unix(h.Time.seconds, h.Time.nanos);
  SetHistoricalInfo(ctx, ctx.BlockHeight(), types::NewHistoricalInfo(std::move(header), std::move(last)));
}

}  // namespace framework::x::staking::keeper

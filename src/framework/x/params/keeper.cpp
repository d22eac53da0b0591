#include "framework/x/params/keeper.h"

namespace framework::x::params {

Keeper::Keeper(const subspace::Codec* cdc, std::shared_ptr<store::types::KVStoreKey> key,
               std::shared_ptr<store::types::TransientStoreKey> tkey)
    : cdc_(cdc), key_(std::move(key)), tkey_(std::move(tkey)) {}

Keeper NewKeeper(const subspace::Codec& cdc, std::shared_ptr<store::types::KVStoreKey> key,
                 std::shared_ptr<store::types::TransientStoreKey> tkey) {
  return Keeper(&cdc, std::move(key), std::move(tkey));
}

subspace::Subspace Keeper::Subspace(const std::string& name) {
  if (spaces_.contains(name)) throw platform::Panic("subspace already occupied");
  if (name.empty()) throw platform::Panic("cannot use empty string for subspace");
  subspace::Subspace space(cdc_, key_, tkey_, name);
  spaces_.emplace(name, space);
  return space;
}

std::pair<subspace::Subspace, bool> Keeper::GetSubspace(const std::string& name) const {
  auto it = spaces_.find(name);
  if (it == spaces_.end()) return {subspace::Subspace(), false};
  return {it->second, true};
}

types::Logger Keeper::Logger(const types::Context& ctx) const {
  return ctx.Logger()->With({std::string("module"), std::string("x/") + ModuleName});
}

}  // namespace framework::x::params

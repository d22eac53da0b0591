// The params keeper: owns the parameter stores and hands each module its named subspace.
//
// Built once while the application is assembled; `Subspace` is called then, on that thread, and
// the keeper is only read afterwards.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "framework/store/types/store_key.h"
#include "framework/types/context.h"
#include "framework/x/params/subspace/subspace.h"

namespace framework::x::params {

inline constexpr const char* StoreKey = "params";
inline constexpr const char* TStoreKey = "transient_params";
inline constexpr const char* ModuleName = "params";

class Keeper {
 public:
  Keeper() = default;
  Keeper(const subspace::Codec* cdc, std::shared_ptr<store::types::KVStoreKey> key,
         std::shared_ptr<store::types::TransientStoreKey> tkey);

  // A new subspace named `name` (with an empty key table), recorded by the keeper. Raises
  // "subspace already occupied" for a name taken, then "cannot use empty string for subspace".
  subspace::Subspace Subspace(const std::string& name);
  // The registered subspace and true, or the empty subspace and false.
  std::pair<subspace::Subspace, bool> GetSubspace(const std::string& name) const;
  // The context's logger with "module" = "x/params".
  types::Logger Logger(const types::Context& ctx) const;

 private:
  const subspace::Codec* cdc_ = nullptr;
  std::shared_ptr<store::types::KVStoreKey> key_;
  std::shared_ptr<store::types::TransientStoreKey> tkey_;
  std::map<std::string, subspace::Subspace> spaces_;
};

Keeper NewKeeper(const subspace::Codec& cdc, std::shared_ptr<store::types::KVStoreKey> key,
                 std::shared_ptr<store::types::TransientStoreKey> tkey);

}  // namespace framework::x::params

// What the copyright keeper needs of the other modules' keepers, as narrow interfaces. The
// framework keepers implement them directly or through a small adapter; tests give fakes.
#pragma once

#include <memory>
#include <string>

#include "framework/types/address.h"
#include "framework/types/context.h"
#include "framework/x/supply/internal/types/types.h"
#include "platform/error.h"

namespace framework::x::supply::keeper {
class Keeper;
}  // namespace framework::x::supply::keeper

namespace chain::node::keeper {

using framework::types::Context;

// The staking keeper. The copyright handlers drive validators and delegations through it; the
// keeper itself only holds it for them.
class StakingKeeper {
 public:
  virtual ~StakingKeeper() = default;
};

// The slashing keeper: releases a jailed validator.
class SlashingKeeper {
 public:
  virtual ~SlashingKeeper() = default;
  virtual platform::Result<void> Unjail(const Context& ctx, const framework::types::ValAddress& validator) const = 0;
};

// The distribution keeper's validator binding: which consensus addresses hold a certificate.
class DistributionKeeper {
 public:
  virtual ~DistributionKeeper() = default;
  // Drops the binding of `oldValidatorPubkey` (when not empty) and binds `validatorConsPubAddr`.
  virtual platform::Result<void> BindValidatorPubkey(const Context& ctx, const std::string& oldValidatorPubkey,
                                                     const std::string& validatorConsPubAddr) const = 0;
  virtual bool GetBindValidatorPubkey(const Context& ctx, const std::string& validatorConsPubAddr) const = 0;
};

// The chain's total supply.
class SupplyKeeper {
 public:
  virtual ~SupplyKeeper() = default;
  virtual framework::x::supply::types::Supply GetSupply(const Context& ctx) const = 0;
  virtual void SetSupply(const Context& ctx, const framework::x::supply::types::Supply& supply) const = 0;
};

// The framework's supply keeper behind SupplyKeeper.
std::shared_ptr<const SupplyKeeper> AdaptSupplyKeeper(std::shared_ptr<const framework::x::supply::keeper::Keeper> k);

}  // namespace chain::node::keeper

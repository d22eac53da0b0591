// What the copyright keeper needs of the other modules' keepers, as narrow interfaces. The
// framework keepers implement them directly or through a small adapter; tests give fakes.
#pragma once

#include <memory>
#include <string>

#include <optional>

#include "framework/types/address.h"
#include "framework/types/coin.h"
#include "framework/types/context.h"
#include "framework/types/dec.h"
#include "framework/x/staking/types/msgs.h"
#include "framework/x/staking/types/validator.h"
#include "framework/x/supply/internal/types/types.h"
#include "platform/error.h"
#include "platform/proto/wire.h"

namespace framework::x::supply::keeper {
class Keeper;
}  // namespace framework::x::supply::keeper
namespace framework::x::staking::keeper {
class Keeper;
}  // namespace framework::x::staking::keeper
namespace framework::x::distribution::keeper {
class Keeper;
}  // namespace framework::x::distribution::keeper
namespace framework::x::slashing::keeper {
class Keeper;
}  // namespace framework::x::slashing::keeper

namespace chain::node::keeper {

using framework::types::Context;

// The staking keeper. The copyright handlers drive validators and delegations through it; the
// keeper itself only holds it for them.
class StakingKeeper {
 public:
  virtual ~StakingKeeper() = default;
  // The new self-delegation's shares, or the staking module's refusal.
  virtual platform::Result<framework::types::Dec> CreateValidator(
      const Context& ctx, const framework::x::staking::types::MsgCreateValidator& msg) const = 0;
  virtual std::optional<framework::x::staking::types::Validator> GetValidator(
      const Context& ctx, const framework::types::ValAddress& addr) const = 0;
  // Delegates `amount` base units; with `subtractAccount` the tokens come from the delegator.
  virtual platform::Result<framework::types::Dec> Delegate(const Context& ctx,
                                                           const framework::types::AccAddress& delegator,
                                                           const framework::types::Int& amount,
                                                           framework::types::BondStatus tokenSrc,
                                                           const framework::x::staking::types::Validator& validator,
                                                           bool subtractAccount) const = 0;
  struct Unbonding {
    framework::types::Dec Amount;  // base units
    framework::x::staking::types::Time CompletionTime;
  };
  virtual platform::Result<Unbonding> Undelegate2020(const Context& ctx, const framework::types::AccAddress& delegator,
                                                     const framework::types::ValAddress& validator,
                                                     const framework::types::Dec& shares) const = 0;
  // The delegator's shares summed over every validator (zero without a delegation).
  virtual framework::types::Dec GetTotalDelegateFromAddr(const Context& ctx,
                                                         const framework::types::AccAddress& delegator) const = 0;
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
  // Reward withdrawals; each answers the coins paid or the distribution module's refusal.
  virtual platform::Result<framework::types::Coins> WithdrawDelegationRewards(
      const Context& ctx, const framework::types::AccAddress& delegator,
      const framework::types::ValAddress& validator) const = 0;
  virtual platform::Result<framework::types::Coins> WithdrawValidatorCommission(
      const Context& ctx, const framework::types::ValAddress& validator) const = 0;
  virtual framework::types::AccAddress GetDelegatorWithdrawAddr(const Context& ctx,
                                                                const framework::types::AccAddress& delegator) const = 0;
  virtual platform::Result<framework::types::Coins> WithdrawCommunityPool(
      const Context& ctx, const framework::types::AccAddress& owner) const = 0;
  // The network's community account as the distribution parameters in chain state name it:
  // the one account that the community withdrawal pays and that receives the community part of
  // every split.
  virtual std::string CommunityAccount(const Context& ctx) const = 0;
};

// The chain's total supply.
class SupplyKeeper {
 public:
  virtual ~SupplyKeeper() = default;
  virtual framework::x::supply::types::Supply GetSupply(const Context& ctx) const = 0;
  virtual void SetSupply(const Context& ctx, const framework::x::supply::types::Supply& supply) const = 0;
};

// The framework's keepers behind the interfaces above.
std::shared_ptr<const SupplyKeeper> AdaptSupplyKeeper(std::shared_ptr<const framework::x::supply::keeper::Keeper> k);
std::shared_ptr<const StakingKeeper> AdaptStakingKeeper(std::shared_ptr<const framework::x::staking::keeper::Keeper> k);
std::shared_ptr<const DistributionKeeper> AdaptDistributionKeeper(
    std::shared_ptr<const framework::x::distribution::keeper::Keeper> k);
std::shared_ptr<const SlashingKeeper> AdaptSlashingKeeper(
    std::shared_ptr<const framework::x::slashing::keeper::Keeper> k);

}  // namespace chain::node::keeper

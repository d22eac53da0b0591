// The bank keeper: the one place where balances change. Balances are the coins of the account
// records (through the account keeper); the keeper adds the rules — valid coin sets, spending
// only what may be spent at the block time, creating an account on its first receipt, the
// transfer events, the delegation bookkeeping of vesting accounts — and keeps the send-enabled
// flag in the subspace "bank" and the set of addresses ordinary transfers may not reach.
//
// Failures a caller can cause come back as errors; faults of a broken state raise. The keeper
// keeps no state of its own beyond the blacklisted set, fixed at construction, and runs on the
// application's one execution path.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/types/context.h"
#include "framework/types/module/module.h"
#include "framework/types/tx_msg.h"
#include "framework/x/auth/keeper/keeper.h"
#include "framework/x/bank/internal/types/types.h"
#include "framework/x/params/subspace/subspace.h"

namespace framework::x::bank::keeper {

using framework::types::AccAddress;
using framework::types::Coins;
using framework::types::Context;

// What the bank offers to the other modules.
class Keeper {
 public:
  virtual ~Keeper() = default;
  virtual platform::Result<Coins> AddCoins(const Context& ctx, const AccAddress& addr, const Coins& amt) const = 0;
  virtual bool BlacklistedAddr(const AccAddress& addr) const = 0;
  virtual platform::Result<void> DelegateCoins(const Context& ctx, const AccAddress& delegatorAddr,
                                               const AccAddress& moduleAccAddr, const Coins& amt) const = 0;
  virtual Coins GetCoins(const Context& ctx, const AccAddress& addr) const = 0;
  virtual bool GetSendEnabled(const Context& ctx) const = 0;
  virtual bool HasCoins(const Context& ctx, const AccAddress& addr, const Coins& amt) const = 0;
  virtual platform::Result<void> InputOutputCoins(const Context& ctx, const std::vector<types::Input>& inputs,
                                                  const std::vector<types::Output>& outputs) const = 0;
  virtual platform::Result<void> SendCoins(const Context& ctx, const AccAddress& from, const AccAddress& to,
                                           const Coins& amt) const = 0;
  virtual platform::Result<void> SetCoins(const Context& ctx, const AccAddress& addr, const Coins& amt) const = 0;
  virtual void SetSendEnabled(const Context& ctx, bool enabled) const = 0;
  virtual platform::Result<Coins> SubtractCoins(const Context& ctx, const AccAddress& addr, const Coins& amt) const = 0;
  virtual platform::Result<void> UndelegateCoins(const Context& ctx, const AccAddress& moduleAccAddr,
                                                 const AccAddress& delegatorAddr, const Coins& amt) const = 0;
};

class BaseKeeper final : public Keeper {
 public:
  // Attaches the bank key table to `paramSpace`; `blacklistedAddrs` holds bech32 texts.
  BaseKeeper(auth::keeper::AccountKeeper ak, params::subspace::Subspace paramSpace,
             std::map<std::string, bool> blacklistedAddrs);

  platform::Result<Coins> AddCoins(const Context& ctx, const AccAddress& addr, const Coins& amt) const override;
  bool BlacklistedAddr(const AccAddress& addr) const override;
  platform::Result<void> DelegateCoins(const Context& ctx, const AccAddress& delegatorAddr,
                                       const AccAddress& moduleAccAddr, const Coins& amt) const override;
  Coins GetCoins(const Context& ctx, const AccAddress& addr) const override;
  bool GetSendEnabled(const Context& ctx) const override;
  bool HasCoins(const Context& ctx, const AccAddress& addr, const Coins& amt) const override;
  platform::Result<void> InputOutputCoins(const Context& ctx, const std::vector<types::Input>& inputs,
                                          const std::vector<types::Output>& outputs) const override;
  // Emits "transfer" {recipient, amount} and "message" {sender} first, then subtracts and adds.
  platform::Result<void> SendCoins(const Context& ctx, const AccAddress& from, const AccAddress& to,
                                   const Coins& amt) const override;
  platform::Result<void> SetCoins(const Context& ctx, const AccAddress& addr, const Coins& amt) const override;
  void SetSendEnabled(const Context& ctx, bool enabled) const override;
  platform::Result<Coins> SubtractCoins(const Context& ctx, const AccAddress& addr, const Coins& amt) const override;
  platform::Result<void> UndelegateCoins(const Context& ctx, const AccAddress& moduleAccAddr,
                                         const AccAddress& delegatorAddr, const Coins& amt) const override;

  framework::types::Logger Logger(const Context& ctx) const;
  const auth::keeper::AccountKeeper& AccountKeeper() const { return ak_; }

 private:
  auth::keeper::AccountKeeper ak_;
  params::subspace::Subspace paramSpace_;
  std::map<std::string, bool> blacklistedAddrs_;
};

// The querier of the route "bank": its one path is "balances".
framework::types::Querier NewQuerier(std::shared_ptr<const Keeper> k);

// Registers "bank"/"nonnegative-outstanding".
void RegisterInvariants(framework::types::module::InvariantRegistry& ir, const auth::keeper::AccountKeeper& ak);
// Broken when some account holds a negative amount.
framework::types::module::Invariant NonnegativeBalanceInvariant(const auth::keeper::AccountKeeper& ak);

}  // namespace framework::x::bank::keeper

// The supply keeper: the module accounts of a fixed table (created in the account store on first
// use), coin movements between modules and accounts through the bank keeper with the table's
// permissions checked, minting and burning with the stored total supply kept in step, and the
// "supply" queries.
//
// Store "supply": 0x00 → the total supply, length-prefixed Amino binary of "framework/Supply".
// Misuse (a module outside the table, a missing permission, a missing supply record) raises
// platform::Panic carrying the error; the bank keeper's refusals come back as errors. The keeper
// holds no mutable state: its table is fixed at construction.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/types/module/module.h"
#include "framework/x/auth/keeper/keeper.h"
#include "framework/x/auth/types/expected_keepers.h"
#include "framework/x/bank/internal/keeper/keeper.h"
#include "framework/x/supply/internal/types/types.h"

namespace framework::x::supply::keeper {

using framework::types::AccAddress;
using framework::types::Coins;
using framework::types::Context;

class Keeper final : public auth::types::SupplyKeeper {
 public:
  Keeper(const platform::amino::Codec& cdc, std::shared_ptr<store::types::KVStoreKey> key,
         auth::keeper::AccountKeeper ak, std::shared_ptr<const bank::keeper::Keeper> bk,
         const std::map<std::string, std::vector<std::string>>& maccPerms);

  framework::types::Logger Logger(const Context& ctx) const;

  std::optional<AccAddress> GetModuleAddress(const std::string& name) const override;
  std::optional<std::pair<AccAddress, std::vector<std::string>>> GetModuleAddressAndPermissions(
      const std::string& name) const;
  // Null and no permissions for a name outside the table; creates the account on first use.
  // Raises "account is not a module account" when another account holds the address.
  std::pair<types::ModuleAccountPtr, std::vector<std::string>> GetModuleAccountAndPermissions(
      const Context& ctx, const std::string& name) const;
  types::ModuleAccountPtr GetModuleAccount(const Context& ctx, const std::string& name) const;
  void SetModuleAccount(const Context& ctx, const types::ModuleAccountI& macc) const;

  platform::Result<void> SendCoinsFromModuleToAccount(const Context& ctx, const std::string& senderModule,
                                                      const AccAddress& recipient, const Coins& amt) const;
  platform::Result<void> SendCoinsFromModuleToModule(const Context& ctx, const std::string& senderModule,
                                                     const std::string& recipientModule, const Coins& amt) const;
  platform::Result<void> SendCoinsFromAccountToModule(const Context& ctx, const AccAddress& sender,
                                                      const std::string& recipientModule,
                                                      const Coins& amt) const override;
  platform::Result<void> DelegateCoinsFromAccountToModule(const Context& ctx, const AccAddress& sender,
                                                          const std::string& recipientModule, const Coins& amt) const;
  platform::Result<void> UndelegateCoinsFromModuleToAccount(const Context& ctx, const std::string& senderModule,
                                                            const AccAddress& recipient, const Coins& amt) const;
  platform::Result<void> MintCoins(const Context& ctx, const std::string& moduleName, const Coins& amt) const;
  platform::Result<void> BurnCoins(const Context& ctx, const std::string& moduleName, const Coins& amt) const;

  // Raises "stored supply should not have been nil" when nothing is stored.
  types::Supply GetSupply(const Context& ctx) const;
  void SetSupply(const Context& ctx, const types::Supply& supply) const;
  // "invalid module permission <p>" for the first permission the table does not grant.
  platform::Result<void> ValidatePermissions(const types::ModuleAccountI& macc) const;

  const auth::keeper::AccountKeeper& AccountKeeper() const { return ak_; }

 private:
  const platform::amino::Codec* cdc_;
  std::shared_ptr<store::types::KVStoreKey> storeKey_;
  auth::keeper::AccountKeeper ak_;
  std::shared_ptr<const bank::keeper::Keeper> bk_;
  std::map<std::string, types::PermissionsForAddress> permAddrs_;
};

// The querier of the route "supply": "total_supply" and "supply_of".
framework::types::Querier NewQuerier(std::shared_ptr<const Keeper> k);

// Registers "supply"/"total-supply".
void RegisterInvariants(framework::types::module::InvariantRegistry& ir, std::shared_ptr<const Keeper> k);
// Broken when the sum of all accounts' coins differs from the stored total.
framework::types::module::Invariant TotalSupply(std::shared_ptr<const Keeper> k);

}  // namespace framework::x::supply::keeper

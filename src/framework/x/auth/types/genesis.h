// The auth module's genesis state: the parameters and the genesis accounts.
//
// Amino JSON: {"params": {...}, "accounts": [{"type": ..., "value": ...}, ...]}; an absent list
// (an export of a chain without accounts) is null, the default genesis has [].
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "framework/x/auth/types/account.h"
#include "framework/x/auth/types/params.h"

namespace framework::x::auth::types {

using AccountList = std::optional<std::vector<std::shared_ptr<const Account>>>;

struct GenesisState {
  types::Params Params;
  AccountList Accounts;

  // Mutable copies of the accounts, in order.
  GenesisAccounts GetAccounts() const;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.GenesisState", a::Field(1, "params", &GenesisState::Params),
                     a::Field(2, "accounts", &GenesisState::Accounts));
  }
};

GenesisState NewGenesisState(Params params, const GenesisAccounts& accounts);
// The default parameters and an empty (present) account list.
GenesisState DefaultGenesisState();
// The parameters' checks, then ValidateGenAccounts.
platform::Result<void> ValidateGenesis(const GenesisState& data);

}  // namespace framework::x::auth::types

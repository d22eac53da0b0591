#include "framework/x/auth/types/genesis.h"

namespace framework::x::auth::types {

GenesisAccounts GenesisState::GetAccounts() const {
  GenesisAccounts out;
  if (Accounts) {
    for (const auto& a : *Accounts) {
      if (a) out.push_back(a->Clone());
    }
  }
  return out;
}

GenesisState NewGenesisState(Params params, const GenesisAccounts& accounts) {
  GenesisState g;
  g.Params = params;
  if (!accounts.empty()) {
    g.Accounts.emplace(accounts.begin(), accounts.end());
  }
  return g;
}

GenesisState DefaultGenesisState() {
  GenesisState g;
  g.Params = DefaultParams();
  g.Accounts.emplace();
  return g;
}

platform::Result<void> ValidateGenesis(const GenesisState& data) {
  if (auto r = data.Params.Validate(); !r) return r;
  return ValidateGenAccounts(data.GetAccounts());
}

}  // namespace framework::x::auth::types

#include "framework/x/supply/module.h"

#include <fmt/format.h>

#include "engine/abci/types/types.h"
#include "framework/x/supply/client/rest/rest.h"

namespace framework::x::supply {

void InitGenesis(const framework::types::Context& ctx, const Keeper& k, const auth::keeper::AccountKeeper& ak,
                 const types::GenesisState& data) {
  types::Coins total = data.Supply;
  if (total.empty()) {
    ak.IterateAccounts(ctx, [&](auth::types::AccountPtr acc) {
      total = total.Add(acc->GetCoins());
      return false;
    });
  }
  k.SetSupply(ctx, types::NewSupply(total));
}

types::GenesisState ExportGenesis(const framework::types::Context& ctx, const Keeper& k) {
  return types::NewGenesisState(k.GetSupply(ctx).GetTotal());
}

module::RawJSON AppModuleBasic::DefaultGenesis() const {
  return types::ModuleCdc().MustMarshalJSON(types::DefaultGenesisState());
}

platform::Result<void> AppModuleBasic::ValidateGenesis(const module::RawJSON& bz) const {
  auto data = DecodeGenesis<types::GenesisState>(types::ModuleCdc(), bz, types::ModuleName);
  if (!data) return std::unexpected(data.error());
  return types::NewSupply(data->Supply).ValidateBasic();
}

module::ValidatorUpdates AppModule::InitGenesis(framework::types::Context ctx, const module::RawJSON& data) {
  types::GenesisState state;
  if (auto r = types::ModuleCdc().UnmarshalJSON(data, state); !r) throw platform::ErrorPanic(r.error());
  supply::InitGenesis(ctx, *keeper_, ak_, state);
  return {};
}

module::RawJSON AppModule::ExportGenesis(framework::types::Context ctx) {
  return types::ModuleCdc().MustMarshalJSON(supply::ExportGenesis(ctx, *keeper_));
}

void AppModuleBasic::RegisterRESTRoutes(const module::CLIContext& ctx, platform::http::Router& rtr) const {
  client::rest::RegisterRoutes(ctx, rtr);
}

}  // namespace framework::x::supply

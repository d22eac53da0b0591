#include "framework/x/auth/module.h"

#include <fmt/format.h>

#include "engine/abci/types/types.h"
#include "framework/x/auth/client/cli/cli.h"
#include "framework/x/auth/client/rest/rest.h"
#include "framework/x/auth/types/codec.h"

namespace framework::x::auth {

void InitGenesis(const framework::types::Context& ctx, const AccountKeeper& ak, const types::GenesisState& data) {
  ak.SetParams(ctx, data.Params);
  for (auto& acc : types::SanitizeGenesisAccounts(data.GetAccounts())) {
    // The numbers in the file only give the order; stored numbers continue the counter.
    acc = ak.NewAccount(ctx, acc);
    ak.SetAccount(ctx, *acc);
  }
}

types::GenesisState ExportGenesis(const framework::types::Context& ctx, const AccountKeeper& ak) {
  types::GenesisAccounts accounts;
  ak.IterateAccounts(ctx, [&](types::AccountPtr acc) {
    accounts.push_back(std::move(acc));
    return false;
  });
  return types::NewGenesisState(ak.GetParams(ctx), accounts);
}

module::RawJSON AppModuleBasic::DefaultGenesis() const {
  return types::ModuleCdc().MustMarshalJSON(types::DefaultGenesisState());
}

platform::Result<void> AppModuleBasic::ValidateGenesis(const module::RawJSON& bz) const {
  auto data = DecodeGenesis<types::GenesisState>(types::ModuleCdc(), bz, types::ModuleName);
  if (!data) return std::unexpected(data.error());
  return types::ValidateGenesis(*data);
}

module::ValidatorUpdates AppModule::InitGenesis(framework::types::Context ctx, const module::RawJSON& data) {
  types::GenesisState state;
  if (auto r = types::ModuleCdc().UnmarshalJSON(data, state); !r) throw platform::ErrorPanic(r.error());
  auth::InitGenesis(ctx, accountKeeper_, state);
  return {};
}

module::RawJSON AppModule::ExportGenesis(framework::types::Context ctx) {
  return types::ModuleCdc().MustMarshalJSON(auth::ExportGenesis(ctx, accountKeeper_));
}

void AppModuleBasic::RegisterRESTRoutes(const module::CLIContext& ctx, platform::http::Router& rtr) const {
  client::rest::RegisterRoutes(ctx, rtr, types::StoreKey);
}

module::Command AppModuleBasic::GetQueryCmd(module::Codec& cdc) const { return client::cli::GetQueryCmd(cdc); }

module::Command AppModuleBasic::GetTxCmd(module::Codec& cdc) const { return client::cli::GetTxCmd(cdc); }

}  // namespace framework::x::auth

#include "framework/x/slashing/module.h"
#include "framework/x/slashing/client/rest/rest.h"
#include "framework/x/slashing/client/cli/cli.h"

namespace framework::x::slashing {

platform::Result<void> AppModuleBasic::ValidateGenesis(const module::RawJSON& bz) const {
  auto gs = UnmarshalGenesis(bz);
  if (!gs) return std::unexpected(gs.error());
  return types::ValidateGenesis(*gs);
}

module::ValidatorUpdates AppModule::InitGenesis(framework::types::Context ctx, const module::RawJSON& data) {
  auto gs = UnmarshalGenesis(data);
  if (!gs) throw platform::ErrorPanic(gs.error());
  slashing::InitGenesis(ctx, keeper_, *stakingKeeper_, *gs);
  return {};
}

module::RawJSON AppModule::ExportGenesis(framework::types::Context ctx) {
  return MarshalGenesis(slashing::ExportGenesis(ctx, keeper_));
}

void AppModuleBasic::RegisterRESTRoutes(const module::CLIContext& ctx, platform::http::Router& rtr) const {
  client::rest::RegisterRoutes(ctx, rtr);
}

module::Command AppModuleBasic::GetQueryCmd(module::Codec& cdc) const {
  return client::cli::GetQueryCmd(types::StoreKey, cdc);
}
module::Command AppModuleBasic::GetTxCmd(module::Codec& cdc) const { return client::cli::GetTxCmd(cdc); }

}  // namespace framework::x::slashing

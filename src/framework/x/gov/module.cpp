#include "framework/x/gov/module.h"

#include "framework/x/gov/client/cli/cli.h"
#include "framework/x/gov/client/rest/rest.h"

namespace framework::x::gov {

module::RawJSON AppModuleBasic::DefaultGenesis() const {
  auto bz = types::ModuleCdc().MarshalJSON(types::DefaultGenesisState());
  if (!bz) throw platform::ErrorPanic(bz.error());
  return *bz;
}

platform::Result<void> AppModuleBasic::ValidateGenesis(const module::RawJSON& bz) const {
  auto gs = DecodeGenesis<types::GenesisState>(types::ModuleCdc(), bz, types::ModuleName);
  if (!gs) return std::unexpected(gs.error());
  return types::ValidateGenesis(*gs);
}

void AppModuleBasic::RegisterRESTRoutes(const module::CLIContext& ctx, platform::http::Router& rtr) const {
  std::vector<client::rest::ProposalRESTHandler> handlers;
  handlers.reserve(proposalHandlers_.size());
  for (const auto& ph : proposalHandlers_) handlers.push_back(ph.RESTHandler(ctx));
  client::rest::RegisterRoutes(ctx, rtr, handlers);
}

module::Command AppModuleBasic::GetQueryCmd(module::Codec& cdc) const {
  return client::cli::GetQueryCmd(types::QuerierRoute, cdc);
}

module::Command AppModuleBasic::GetTxCmd(module::Codec& cdc) const {
  std::vector<module::Command> proposalCmds;
  proposalCmds.reserve(proposalHandlers_.size());
  for (const auto& ph : proposalHandlers_) proposalCmds.push_back(ph.CLIHandler(cdc));
  return client::cli::GetTxCmd(types::StoreKey, cdc, std::move(proposalCmds));
}

}  // namespace framework::x::gov

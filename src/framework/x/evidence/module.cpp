#include "framework/x/evidence/module.h"

#include "framework/x/evidence/client/cli/cli.h"
#include "framework/x/evidence/client/rest/query.h"

namespace framework::x::evidence {

framework::types::module::RawJSON AppModuleBasic::DefaultGenesis() const {
  return types::ModuleCdc().MustMarshalJSON(types::DefaultGenesisState());
}

platform::Result<void> AppModuleBasic::ValidateGenesis(const framework::types::module::RawJSON& bz) const {
  auto data = DecodeGenesis<types::GenesisState>(types::ModuleCdc(), bz, ModuleName);
  if (!data) return std::unexpected(data.error());
  return types::Validate(*data);
}

void AppModuleBasic::RegisterRESTRoutes(const framework::types::module::CLIContext& ctx,
                                        platform::http::Router& r) const {
  // The kinds' sub-routes are left unmounted: nothing in this system submits evidence.
  for (const auto& eh : evidenceHandlers_) (void)eh.RESTHandler(ctx);
  rest::RegisterRoutes(ctx, r);
}

framework::types::module::Command AppModuleBasic::GetTxCmd(framework::types::module::Codec& cdc) const {
  std::vector<framework::types::module::Command> cmds;
  for (const auto& eh : evidenceHandlers_) cmds.push_back(eh.CLIHandler(cdc));
  return client::cli::GetTxCmd(cdc, cmds);
}

framework::types::module::Command AppModuleBasic::GetQueryCmd(framework::types::module::Codec& cdc) const {
  return client::cli::GetQueryCmd(types::QuerierRoute, cdc);
}

}  // namespace framework::x::evidence

#include "framework/x/mint/module.h"

#include "framework/x/mint/client/cli/cli.h"
#include "framework/x/mint/client/rest/query.h"

namespace framework::x::mint {

framework::types::module::RawJSON AppModuleBasic::DefaultGenesis() const {
  return types::ModuleCdc().MustMarshalJSON(types::DefaultGenesisState());
}

platform::Result<void> AppModuleBasic::ValidateGenesis(const framework::types::module::RawJSON& bz) const {
  auto data = DecodeGenesis<types::GenesisState>(types::ModuleCdc(), bz, ModuleName);
  if (!data) return std::unexpected(data.error());
  return types::ValidateGenesis(*data);
}

void AppModuleBasic::RegisterRESTRoutes(const framework::types::module::CLIContext& ctx,
                                        platform::http::Router& r) const {
  rest::RegisterRoutes(ctx, r);
}

framework::types::module::Command AppModuleBasic::GetQueryCmd(framework::types::module::Codec& cdc) const {
  return client::cli::GetQueryCmd(cdc);
}

}  // namespace framework::x::mint

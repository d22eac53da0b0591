#include "framework/x/upgrade/module.h"

#include "framework/x/upgrade/client/cli/cli.h"
#include "framework/x/upgrade/client/rest/tx.h"

namespace framework::x::upgrade {

void AppModuleBasic::RegisterRESTRoutes(const framework::types::module::CLIContext& ctx,
                                        platform::http::Router& r) const {
  rest::RegisterRoutes(ctx, r);
}

framework::types::module::Command AppModuleBasic::GetQueryCmd(framework::types::module::Codec& cdc) const {
  return client::cli::GetQueryCmd(types::QuerierKey, cdc);
}

framework::types::module::Command AppModuleBasic::GetTxCmd(framework::types::module::Codec& cdc) const {
  return client::cli::GetTxCmd(cdc);
}

}  // namespace framework::x::upgrade

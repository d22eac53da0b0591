#include "framework/x/upgrade/module.h"

#include "framework/x/upgrade/client/rest/query.h"

namespace framework::x::upgrade {

void AppModuleBasic::RegisterRESTRoutes(const framework::types::module::CLIContext& ctx,
                                        platform::http::Router& r) const {
  rest::RegisterQueryRoutes(ctx, r);
}

}  // namespace framework::x::upgrade

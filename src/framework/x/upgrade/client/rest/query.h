// The upgrade module's REST query routes. Nothing mounts them in this system (the module is
// dormant); a node without an upgrade querier answers both paths with its unknown-route error.
#pragma once

#include "framework/client/context/context.h"
#include "platform/http/router.h"

namespace framework::x::upgrade::rest {

// GET "/upgrade/current": the scheduled plan (404 when none; the "height" parameter is not read).
// GET "/upgrade/applied/{name}": the height at which the named upgrade was applied (404 when
// never; an answer that is not 8 bytes is 500 "unknown format for applied-upgrade").
void RegisterQueryRoutes(const framework::client::context::CLIContext& cliCtx, platform::http::Router& r);

}  // namespace framework::x::upgrade::rest

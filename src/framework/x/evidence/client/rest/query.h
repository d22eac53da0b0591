// The evidence module's REST query routes. Nothing mounts them in this system (the module is
// dormant); a node without an evidence querier answers the three paths with its unknown-route
// error.
#pragma once

#include "framework/client/context/context.h"
#include "platform/http/router.h"

namespace framework::x::evidence::rest {

// GET "/evidence/params", "/evidence/{evidence-hash}" (the parameters route first, so "params" is
// never taken for a hash) and "/evidence" (page and limit, limit 0 when absent). Each reads the
// optional "height", sends its query and writes the answer as {height, result}; a failed query
// answers 500 with its text.
void RegisterRoutes(const framework::client::context::CLIContext& cliCtx, platform::http::Router& r);

}  // namespace framework::x::evidence::rest

// The minting module's REST query routes. Nothing mounts them in this system (the module is
// dormant); a node without a minting querier answers the three paths with its unknown-route error.
#pragma once

#include "framework/client/context/context.h"
#include "platform/http/router.h"

namespace framework::x::mint::rest {

// GET "/minting/parameters", "/minting/inflation" and "/minting/annual-provisions": the optional
// "height" parameter, then the query custom/mint/<name> with no data; a failed query answers 500
// with its text, an answer is written as {height, result}.
void RegisterRoutes(const framework::client::context::CLIContext& cliCtx, platform::http::Router& r);

}  // namespace framework::x::mint::rest

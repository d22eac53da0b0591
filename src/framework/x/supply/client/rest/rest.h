// The supply module's REST routes: the total supply in standard units (paged) and the supply of
// one denomination in base units. Read-only; any number run at once.
#pragma once

#include "framework/client/context/context.h"
#include "platform/http/handler.h"
#include "platform/http/router.h"

namespace framework::x::supply::client::rest {

// GET /supply/total, GET /supply/total/{denom}.
void RegisterRoutes(const framework::client::context::CLIContext& cliCtx, platform::http::Router& r);

platform::http::Handler totalSupplyHandlerFn(framework::client::context::CLIContext cliCtx);
platform::http::Handler supplyOfHandlerFn(framework::client::context::CLIContext cliCtx);

}  // namespace framework::x::supply::client::rest

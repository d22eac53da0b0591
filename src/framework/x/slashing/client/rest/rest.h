// The slashing module's REST routes: a validator's signing information (by consensus public
// key), the list of signing information, the parameters, and the unsigned unjail transaction.
// Handlers keep their own copy of the server's client context; any number run at once.
#pragma once

#include "framework/client/context/context.h"
#include "framework/types/rest/rest.h"
#include "platform/http/handler.h"
#include "platform/http/router.h"

namespace framework::x::slashing::client::rest {

using framework::client::context::CLIContext;

struct UnjailReq {
  framework::types::rest::BaseReq BaseReq;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("rest.UnjailReq", a::Field(1, "base_req", &UnjailReq::BaseReq));
  }
};

// The three reads (GET), then POST /slashing/validators/{validatorAddr}/unjail.
void RegisterRoutes(const CLIContext& cliCtx, platform::http::Router& r);
void registerQueryRoutes(const CLIContext& cliCtx, platform::http::Router& r);
void registerTxRoutes(const CLIContext& cliCtx, platform::http::Router& r);

}  // namespace framework::x::slashing::client::rest

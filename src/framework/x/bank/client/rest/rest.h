// The bank module's REST routes: an unsigned transfer, a balance in standard units, and a
// transfer signed on the server with a wallet of the node's wallet store.
//
// Handlers keep their own copy of the server's client context and no state between requests;
// any number run at once.
#pragma once

#include <vector>

#include "framework/client/context/context.h"
#include "framework/types/rest/rest.h"
#include "framework/types/stand_coin.h"
#include "framework/x/auth/types/stdtx.h"
#include "framework/x/bank/internal/types/types.h"
#include "platform/http/handler.h"
#include "platform/http/router.h"

namespace framework::x::bank::client::rest {

using framework::client::context::CLIContext;

// The body of both transfer routes (the signing route also reads "wallet" from it).
struct SendReq {
  framework::types::rest::BaseReq BaseReq;
  framework::types::StandardCoins Amount;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("rest.SendReq", a::Field(1, "base_req", &SendReq::BaseReq), a::Field(2, "amount", &SendReq::Amount));
  }
};

// POST /bank/accounts/{address}/transfers, GET /bank/balances/{address},
// POST /bank/accounts/{address}/transfers_sign, in this order.
void RegisterRoutes(const CLIContext& cliCtx, platform::http::Router& r);

platform::http::Handler SendRequestHandlerFn(CLIContext cliCtx);
platform::http::Handler QueryBalancesRequestHandlerFn(CLIContext cliCtx);
platform::http::Handler SendRequestHandlerFnSign(CLIContext cliCtx);

// Builds, signs with the wallet and answers the signed transaction (or the gas estimate with
// "simulate", then nothing is signed).
void Writegeneratestdtxresponsesign(platform::http::ResponseWriter& w, const CLIContext& cliCtx,
                                    const framework::types::rest::BaseReq& br, std::vector<framework::types::MsgPtr> msgs,
                                    const types::Wallet& wallet);

// Signs the sign document with the wallet record `name` of the wallet store under the context's
// home folder ("keyring-zuln"), unlocked by `passphrase` (the bcrypt check runs on the bounded
// bcrypt pool). A name that is empty or could leave the folder is refused.
platform::Result<auth::types::StdSignature> MakeSignature(const std::string& name, const std::string& passphrase,
                                                          const auth::types::StdSignMsg& msg, const CLIContext& cliCtx);

}  // namespace framework::x::bank::client::rest

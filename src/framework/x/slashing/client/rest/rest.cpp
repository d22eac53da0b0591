#include "framework/x/slashing/client/rest/rest.h"

#include <fmt/format.h>

#include "framework/types/address.h"
#include "framework/types/rest/query.h"
#include "framework/x/auth/client/utils/utils.h"
#include "framework/x/slashing/types/types.h"

namespace framework::x::slashing::client::rest {

namespace frest = framework::types::rest;
namespace ft = framework::types;
namespace utils = framework::x::auth::client::utils;
using platform::http::Request;
using platform::http::ResponseWriter;

namespace {

std::string Path(const char* endpoint) { return fmt::format("custom/{}/{}", types::QuerierRoute, endpoint); }

platform::http::Handler signingInfoHandlerFn(CLIContext cliCtx) {
  return [cliCtx = std::move(cliCtx)](Request& r, ResponseWriter& w) {
    auto pk = ft::GetPubKeyFromBech32(ft::Bech32PubKeyTypeConsPub, frest::PathVar(r, "validatorPubKey"));
    if (!pk) return frest::WriteErrorResponse(w, 400, pk.error().Text());
    auto [ctx, ok] = frest::ParseQueryHeightOrReturnBadRequest(w, cliCtx, r);
    if (!ok) return;
    const auto addr = (*pk)->Address();
    types::QuerySigningInfoParams params;
    params.ConsAddress = ft::ConsAddress(platform::Bytes(addr.begin(), addr.end()));
    frest::QueryAndWrite(w, ctx, Path(types::QuerySigningInfo), params);
  };
}

platform::http::Handler signingInfoHandlerListFn(CLIContext cliCtx) {
  return [cliCtx = std::move(cliCtx)](Request& r, ResponseWriter& w) {
    auto args = frest::ParseHTTPArgsWithLimit(r, 0);
    if (!args) return frest::WriteErrorResponse(w, 400, args.error().Text());
    auto [ctx, ok] = frest::ParseQueryHeightOrReturnBadRequest(w, cliCtx, r);
    if (!ok) return;
    types::QuerySigningInfosParams params;
    params.Page = args->page;
    params.Limit = args->limit;
    frest::QueryAndWrite(w, ctx, Path(types::QuerySigningInfos), params, 500);
  };
}

platform::http::Handler queryParamsHandlerFn(CLIContext cliCtx) {
  return [cliCtx = std::move(cliCtx)](Request& r, ResponseWriter& w) {
    auto [ctx, ok] = frest::ParseQueryHeightOrReturnBadRequest(w, cliCtx, r);
    if (!ok) return;
    frest::QueryAndWrite(w, ctx, Path(types::QueryParameters), platform::ByteView{});
  };
}

platform::http::Handler unjailRequestHandlerFn(CLIContext cliCtx) {
  return [cliCtx = std::move(cliCtx)](Request& r, ResponseWriter& w) {
    const std::string bech32validator = frest::PathVar(r, "validatorAddr");
    if (!cliCtx.Codec) return frest::WriteErrorResponse(w, 500, "client context has no codec");
    UnjailReq req;
    if (!frest::ReadRESTReq(w, r, *cliCtx.Codec, req)) return;
    req.BaseReq = req.BaseReq.Sanitize();
    if (!req.BaseReq.ValidateBasic(w)) return;
    auto valAddr = ft::ValAddressFromBech32(bech32validator);
    if (!valAddr) return frest::WriteErrorResponse(w, 400, valAddr.error().Text());
    auto fromAddr = ft::AccAddressFromBech32(req.BaseReq.From);
    if (!fromAddr) return frest::WriteErrorResponse(w, 400, fromAddr.error().Text());
    if (!valAddr->Equals(*fromAddr) || valAddr->Empty()) {
      return frest::WriteErrorResponse(w, 401, "must use own validator address");
    }
    auto msg = std::make_shared<types::MsgUnjail>(types::NewMsgUnjail(*valAddr));
    if (auto v = msg->ValidateBasic(); !v) return frest::WriteErrorResponse(w, 400, v.error().Text());
    utils::WriteGenerateStdTxResponse(w, cliCtx, req.BaseReq, {msg});
  };
}

}  // namespace

void RegisterRoutes(const CLIContext& cliCtx, platform::http::Router& r) {
  registerQueryRoutes(cliCtx, r);
  registerTxRoutes(cliCtx, r);
}

void registerQueryRoutes(const CLIContext& cliCtx, platform::http::Router& r) {
  r.HandleFunc("/slashing/validators/{validatorPubKey}/signing_info", signingInfoHandlerFn(cliCtx)).Methods({"GET"});
  r.HandleFunc("/slashing/signing_infos", signingInfoHandlerListFn(cliCtx)).Methods({"GET"});
  r.HandleFunc("/slashing/parameters", queryParamsHandlerFn(cliCtx)).Methods({"GET"});
}

void registerTxRoutes(const CLIContext& cliCtx, platform::http::Router& r) {
  r.HandleFunc("/slashing/validators/{validatorAddr}/unjail", unjailRequestHandlerFn(cliCtx)).Methods({"POST"});
}

}  // namespace framework::x::slashing::client::rest

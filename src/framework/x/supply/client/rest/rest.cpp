#include "framework/x/supply/client/rest/rest.h"

#include <fmt/format.h>

#include "framework/types/rest/rest.h"
#include "framework/x/supply/internal/types/types.h"

namespace framework::x::supply::client::rest {

namespace frest = framework::types::rest;
using framework::client::context::CLIContext;
using platform::http::Request;
using platform::http::ResponseWriter;

namespace {

// Runs the supply query `endpoint` with the encoded parameters and answers with the height.
template <class Params>
void QueryAndAnswer(ResponseWriter& w, CLIContext ctx, const char* endpoint, const Params& params) {
  if (!ctx.Codec) return frest::WriteErrorResponse(w, 500, "client context has no codec");
  auto bz = ctx.Codec->MarshalJSON(params);
  if (!bz) return frest::WriteErrorResponse(w, 400, bz.error().Text());
  auto res = ctx.QueryWithData(fmt::format("custom/{}/{}", types::QuerierRoute, endpoint), platform::ToBytes(*bz));
  if (!res) return frest::WriteErrorResponse(w, 500, res.error().Text());
  ctx = ctx.WithHeight(res->height);
  frest::PostProcessResponse(w, ctx, frest::RawJSON{std::string(res->value.begin(), res->value.end())});
}

}  // namespace

void RegisterRoutes(const CLIContext& cliCtx, platform::http::Router& r) {
  r.HandleFunc("/supply/total", totalSupplyHandlerFn(cliCtx)).Methods({"GET"});
  r.HandleFunc("/supply/total/{denom}", supplyOfHandlerFn(cliCtx)).Methods({"GET"});
}

platform::http::Handler totalSupplyHandlerFn(CLIContext cliCtx) {
  return [cliCtx = std::move(cliCtx)](Request& r, ResponseWriter& w) {
    // A limit of 0 (the default) asks the querier for its own page size.
    auto args = frest::ParseHTTPArgsWithLimit(r, 0);
    if (!args) return frest::WriteErrorResponse(w, 400, args.error().Text());
    auto [ctx, ok] = frest::ParseQueryHeightOrReturnBadRequest(w, cliCtx, r);
    if (!ok) return;
    QueryAndAnswer(w, ctx, types::QueryTotalSupply, types::QueryTotalSupplyParams{args->page, args->limit});
  };
}

platform::http::Handler supplyOfHandlerFn(CLIContext cliCtx) {
  return [cliCtx = std::move(cliCtx)](Request& r, ResponseWriter& w) {
    auto it = r.Vars().find("denom");
    std::string denom = it == r.Vars().end() ? std::string() : it->second;
    auto [ctx, ok] = frest::ParseQueryHeightOrReturnBadRequest(w, cliCtx, r);
    if (!ok) return;
    QueryAndAnswer(w, ctx, types::QuerySupplyOf, types::QuerySupplyOfParams{std::move(denom)});
  };
}

}  // namespace framework::x::supply::client::rest

#include "framework/x/supply/client/rest/rest.h"

#include <fmt/format.h>

#include "framework/types/rest/query.h"
#include "framework/x/supply/internal/types/types.h"

namespace framework::x::supply::client::rest {

namespace frest = framework::types::rest;
using framework::client::context::CLIContext;
using platform::http::Request;
using platform::http::ResponseWriter;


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
    frest::QueryAndWrite(w, ctx, fmt::format("custom/{}/{}", types::QuerierRoute, types::QueryTotalSupply),
                         types::QueryTotalSupplyParams{args->page, args->limit});
  };
}

platform::http::Handler supplyOfHandlerFn(CLIContext cliCtx) {
  return [cliCtx = std::move(cliCtx)](Request& r, ResponseWriter& w) {
    std::string denom = frest::PathVar(r, "denom");
    auto [ctx, ok] = frest::ParseQueryHeightOrReturnBadRequest(w, cliCtx, r);
    if (!ok) return;
    frest::QueryAndWrite(w, ctx, fmt::format("custom/{}/{}", types::QuerierRoute, types::QuerySupplyOf),
                         types::QuerySupplyOfParams{std::move(denom)});
  };
}

}  // namespace framework::x::supply::client::rest

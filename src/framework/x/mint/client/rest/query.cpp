#include "framework/x/mint/client/rest/query.h"

#include <fmt/format.h>

#include "framework/types/rest/rest.h"
#include "framework/x/mint/types/types.h"

namespace framework::x::mint::rest {

namespace frest = framework::types::rest;
using framework::client::context::CLIContext;

namespace {

platform::http::Handler QueryHandler(CLIContext cliCtx, const char* query) {
  const std::string route = fmt::format("custom/{}/{}", types::QuerierRoute, query);
  return [cliCtx = std::move(cliCtx), route](platform::http::Request& r, platform::http::ResponseWriter& w) {
    auto [ctx, ok] = frest::ParseQueryHeightOrReturnBadRequest(w, cliCtx, r);
    if (!ok) return;
    auto res = ctx.QueryWithData(route, {});
    if (!res) {
      frest::WriteErrorResponse(w, 500, res.error().Text());
      return;
    }
    ctx = ctx.WithHeight(res->height);
    frest::PostProcessResponse(w, ctx, frest::RawJSON{std::string(res->value.begin(), res->value.end())});
  };
}

}  // namespace

void RegisterRoutes(const CLIContext& cliCtx, platform::http::Router& r) {
  r.HandleFunc("/minting/parameters", QueryHandler(cliCtx, types::QueryParameters)).Methods({"GET"});
  r.HandleFunc("/minting/inflation", QueryHandler(cliCtx, types::QueryInflation)).Methods({"GET"});
  r.HandleFunc("/minting/annual-provisions", QueryHandler(cliCtx, types::QueryAnnualProvisions)).Methods({"GET"});
}

}  // namespace framework::x::mint::rest

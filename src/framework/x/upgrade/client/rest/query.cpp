#include "framework/x/upgrade/client/rest/query.h"

#include <string>

#include <fmt/format.h>

#include "framework/types/rest/rest.h"
#include "framework/x/upgrade/types/types.h"

namespace framework::x::upgrade::rest {

namespace frest = framework::types::rest;
using framework::client::context::CLIContext;
using platform::http::Request;
using platform::http::ResponseWriter;

namespace {

std::string Path(const char* query) { return fmt::format("custom/{}/{}", types::QuerierKey, query); }

void NotFound(ResponseWriter& w) { platform::http::WriteError(w, "404 page not found", 404); }

platform::http::Handler CurrentPlanHandler(CLIContext cliCtx) {
  return [cliCtx = std::move(cliCtx)](Request&, ResponseWriter& w) {
    auto res = cliCtx.QueryWithData(Path(types::QueryCurrent), {});
    if (!res) {
      frest::WriteErrorResponse(w, 500, res.error().Text());
      return;
    }
    if (res->value.empty()) {
      NotFound(w);
      return;
    }
    types::Plan plan;
    if (auto d = cliCtx.Codec->UnmarshalBinaryBare(res->value, plan); !d) {
      frest::WriteErrorResponse(w, 500, d.error().Text());
      return;
    }
    frest::PostProcessResponse(w, cliCtx, plan);
  };
}

platform::http::Handler AppliedHeightHandler(CLIContext cliCtx) {
  return [cliCtx = std::move(cliCtx)](Request& r, ResponseWriter& w) {
    const auto it = r.Vars().find("name");
    const std::string name = it == r.Vars().end() ? std::string() : it->second;
    auto bz = cliCtx.MarshalJSON(types::QueryAppliedParams{name});
    if (!bz) {
      frest::WriteErrorResponse(w, 400, bz.error().Text());
      return;
    }
    auto res = cliCtx.QueryWithData(Path(types::QueryApplied), platform::AsBytes(*bz));
    if (!res) {
      frest::WriteErrorResponse(w, 400, res.error().Text());
      return;
    }
    if (res->value.empty()) {
      NotFound(w);
      return;
    }
    if (res->value.size() != 8) {
      frest::WriteErrorResponse(w, 500, "unknown format for applied-upgrade");
      return;
    }
    uint64_t u = 0;
    for (uint8_t b : res->value) u = (u << 8) | b;
    frest::PostProcessResponse(w, cliCtx, static_cast<int64_t>(u));
  };
}

}  // namespace

void RegisterQueryRoutes(const CLIContext& cliCtx, platform::http::Router& r) {
  r.HandleFunc("/upgrade/current", CurrentPlanHandler(cliCtx)).Methods({"GET"});
  r.HandleFunc("/upgrade/applied/{name}", AppliedHeightHandler(cliCtx)).Methods({"GET"});
}

}  // namespace framework::x::upgrade::rest

#include "framework/x/evidence/client/rest/query.h"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "framework/types/coin.h"
#include "framework/types/rest/rest.h"
#include "framework/x/evidence/types/types.h"

namespace framework::x::evidence::rest {

namespace frest = framework::types::rest;
using framework::client::context::CLIContext;
using platform::http::Request;
using platform::http::ResponseWriter;

namespace {

inline constexpr const char* RestParamEvidenceHash = "evidence-hash";

std::string Path(const char* query) { return fmt::format("custom/{}/{}", types::QuerierRoute, query); }

// Sends the query and writes the answer; `data` empty means no data.
void QueryAndWrite(ResponseWriter& w, CLIContext ctx, const std::string& path, const std::string& data) {
  auto res = ctx.QueryWithData(path, platform::AsBytes(data));
  if (!res) {
    frest::WriteErrorResponse(w, 500, res.error().Text());
    return;
  }
  ctx = ctx.WithHeight(res->height);
  frest::PostProcessResponse(w, ctx, frest::RawJSON{std::string(res->value.begin(), res->value.end())});
}

platform::http::Handler ParamsHandler(CLIContext cliCtx) {
  return [cliCtx = std::move(cliCtx)](Request& r, ResponseWriter& w) {
    auto [ctx, ok] = frest::ParseQueryHeightOrReturnBadRequest(w, cliCtx, r);
    if (!ok) return;
    QueryAndWrite(w, ctx, Path(types::QueryParameters), "");
  };
}

platform::http::Handler EvidenceHandler(CLIContext cliCtx) {
  return [cliCtx = std::move(cliCtx)](Request& r, ResponseWriter& w) {
    const auto& vars = r.Vars();
    const auto it = vars.find(RestParamEvidenceHash);
    const std::string hash = it == vars.end() ? std::string() : it->second;
    if (framework::types::TrimSpace(hash).empty()) {
      frest::WriteErrorResponse(w, 400, "evidence hash required but not specified");
      return;
    }
    auto [ctx, ok] = frest::ParseQueryHeightOrReturnBadRequest(w, cliCtx, r);
    if (!ok) return;
    auto bz = ctx.MarshalJSON(types::QueryEvidenceParams{hash});
    if (!bz) {
      frest::WriteErrorResponse(w, 400, "failed to marshal query params: " + bz.error().Text());
      return;
    }
    QueryAndWrite(w, ctx, Path(types::QueryEvidence), *bz);
  };
}

platform::http::Handler AllEvidenceHandler(CLIContext cliCtx) {
  return [cliCtx = std::move(cliCtx)](Request& r, ResponseWriter& w) {
    auto args = frest::ParseHTTPArgsWithLimit(r, 0);
    if (!args) {
      frest::WriteErrorResponse(w, 400, args.error().Text());
      return;
    }
    auto [ctx, ok] = frest::ParseQueryHeightOrReturnBadRequest(w, cliCtx, r);
    if (!ok) return;
    auto bz = ctx.MarshalJSON(types::QueryAllEvidenceParams{args->page, args->limit});
    if (!bz) {
      frest::WriteErrorResponse(w, 400, "failed to marshal query params: " + bz.error().Text());
      return;
    }
    QueryAndWrite(w, ctx, Path(types::QueryAllEvidence), *bz);
  };
}

}  // namespace

void RegisterRoutes(const CLIContext& cliCtx, platform::http::Router& r) {
  r.HandleFunc("/evidence/params", ParamsHandler(cliCtx)).Methods({"GET"});
  r.HandleFunc(fmt::format("/evidence/{{{}}}", RestParamEvidenceHash), EvidenceHandler(cliCtx)).Methods({"GET"});
  r.HandleFunc("/evidence", AllEvidenceHandler(cliCtx)).Methods({"GET"});
}

}  // namespace framework::x::evidence::rest

#include "framework/x/genutil/client/rest/rest.h"

#include "engine/rpc/client/http.h"
#include "engine/rpc/core/types/responses.h"
#include "framework/types/rest/rest.h"
#include "framework/x/auth/types/stdtx.h"
#include "framework/x/genutil/genutil.h"
#include "platform/json/node.h"

namespace framework::x::genutil::client::rest {

namespace frest = framework::types::rest;

void QueryGenesisTxs(const framework::client::context::CLIContext& cliCtx, platform::http::ResponseWriter& w) {
  auto fail = [&](const char* what, const platform::Error& e) {
    frest::WriteErrorResponse(w, 500, std::string(what) + e.Text());
  };
  auto node = cliCtx.GetNode();
  if (!node) return fail("failed to retrieve genesis from client: ", node.error());
  auto resultGenDoc = (*node)->Genesis();
  if (!resultGenDoc) return fail("failed to retrieve genesis from client: ", resultGenDoc.error());
  if (!(*resultGenDoc)->Genesis) return fail("failed to retrieve genesis from client: ", platform::Error("no genesis"));
  if (!cliCtx.Codec) return fail("failed to decode genesis doc: ", platform::Error("client context has no codec"));

  module::GenesisMap appState;
  const std::string& text = (*resultGenDoc)->Genesis->AppState.text;
  auto parsed = platform::json::Parse(text.empty() ? std::string_view("null") : std::string_view(text));
  if (!parsed) return fail("failed to decode genesis doc: ", parsed.error());
  if (parsed->kind == platform::json::Node::Kind::kObject) {
    for (const auto& member : parsed->children) appState[member.key] = std::string(member.raw);
  } else if (parsed->kind != platform::json::Node::Kind::kNull) {
    return fail("failed to decode genesis doc: ", platform::Error("application state is not a JSON object"));
  }

  GenesisState genState;
  try {
    genState = GetGenesisStateFromAppState(*cliCtx.Codec, appState);
  } catch (const platform::Panic& p) {
    return fail("failed to decode genesis doc: ", platform::Error(p.what()));
  }
  std::string out = "[";
  bool first = true;
  for (const auto& raw : genState.GenTxs.value_or(std::vector<RawTx>{})) {
    auth::types::StdTx tx;
    if (auto r = cliCtx.Codec->UnmarshalJSON(raw.json, tx); !r) {
      return fail("failed to decode genesis transaction: ", r.error());
    }
    auto bz = cliCtx.Codec->MarshalJSON(tx);
    if (!bz) return fail("failed to decode genesis transaction: ", bz.error());
    if (!first) out += ',';
    first = false;
    out += *bz;
  }
  out += "]";
  frest::PostProcessResponseBare(w, cliCtx, frest::RawJSON{std::move(out)});
}

}  // namespace framework::x::genutil::client::rest

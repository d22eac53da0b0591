#include "framework/x/distribution/client/rest/proposal.h"

#include <memory>

#include "framework/x/auth/client/utils/utils.h"
#include "framework/x/distribution/types/proposal.h"
#include "framework/x/gov/types/types.h"

namespace framework::x::distribution::client::rest {

namespace frest = framework::types::rest;
namespace authutils = framework::x::auth::client::utils;
using framework::client::context::CLIContext;
using platform::http::Request;
using platform::http::ResponseWriter;

gov::client::rest::ProposalRESTHandler ProposalRESTHandler(const CLIContext& cliCtx) {
  auto handler = [cliCtx](Request& r, ResponseWriter& w) {
    if (!cliCtx.Codec) return frest::WriteErrorResponse(w, 500, "client context has no codec");
    CommunityPoolSpendProposalReq req;
    if (!frest::ReadRESTReq(w, r, *cliCtx.Codec, req)) return;
    req.BaseReq = req.BaseReq.Sanitize();
    if (!req.BaseReq.ValidateBasic(w)) return;
    auto content = std::make_shared<types::CommunityPoolSpendProposal>(
        types::NewCommunityPoolSpendProposal(req.Title, req.Description, req.Recipient, req.Amount));
    auto msg = std::make_shared<gov::types::MsgSubmitProposal>(
        gov::types::NewMsgSubmitProposal(content, req.Deposit, req.Proposer));
    if (auto v = msg->ValidateBasic(); !v) return frest::WriteErrorResponse(w, 400, v.error().Text());
    authutils::WriteGenerateStdTxResponse(w, cliCtx, req.BaseReq, {msg});
  };
  return {"community_pool_spend", handler};
}

}  // namespace framework::x::distribution::client::rest

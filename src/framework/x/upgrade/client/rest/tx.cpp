#include "framework/x/upgrade/client/rest/tx.h"

#include <memory>

#include "framework/x/auth/client/utils/utils.h"
#include "framework/x/upgrade/client/rest/query.h"
#include "framework/x/upgrade/types/types.h"
#include "platform/gotext/time.h"

namespace framework::x::upgrade::rest {

namespace frest = framework::types::rest;
namespace authutils = framework::x::auth::client::utils;
namespace gtypes = framework::x::gov::types;
using framework::client::context::CLIContext;
using platform::http::Request;
using platform::http::ResponseWriter;

namespace {

// Reads the body, trims and checks the base request; false once an answer was written.
template <class Req>
bool ReadTxReq(ResponseWriter& w, Request& r, const CLIContext& cliCtx, Req& req) {
  if (!cliCtx.Codec) {
    frest::WriteErrorResponse(w, 500, "client context has no codec");
    return false;
  }
  if (!frest::ReadRESTReq(w, r, *cliCtx.Codec, req)) return false;
  req.BaseReq = req.BaseReq.Sanitize();
  return req.BaseReq.ValidateBasic(w);
}

void WriteProposalTx(ResponseWriter& w, const CLIContext& cliCtx, const frest::BaseReq& baseReq,
                     const framework::types::AccAddress& from, gtypes::ContentPtr content,
                     const framework::types::Coins& deposit) {
  auto msg = std::make_shared<gtypes::MsgSubmitProposal>(gtypes::NewMsgSubmitProposal(content, deposit, from));
  if (auto v = msg->ValidateBasic(); !v) return frest::WriteErrorResponse(w, 400, v.error().Text());
  authutils::WriteGenerateStdTxResponse(w, cliCtx, baseReq, {msg});
}

platform::http::Handler postPlanHandler(CLIContext cliCtx) {
  return [cliCtx = std::move(cliCtx)](Request& r, ResponseWriter& w) {
    PlanRequest req;
    if (!ReadTxReq(w, r, cliCtx, req)) return;
    auto from = framework::types::AccAddressFromBech32(req.BaseReq.From);
    if (!from) return frest::WriteErrorResponse(w, 400, from.error().Text());
    platform::gotext::Time t;
    if (!req.UpgradeTime.empty()) {
      auto parsed = platform::gotext::Time::Parse(platform::gotext::kRFC3339, req.UpgradeTime);
      if (!parsed) return frest::WriteErrorResponse(w, 400, parsed.error().Text());
      t = *parsed;
    }
    auto content = std::make_shared<types::SoftwareUpgradeProposal>();
    content->Title = req.Title;
    content->Description = req.Description;
    content->Plan_ = types::Plan{req.UpgradeName, t, req.UpgradeHeight, req.UpgradeInfo};
    WriteProposalTx(w, cliCtx, req.BaseReq, *from, content, req.Deposit);
  };
}

platform::http::Handler cancelPlanHandler(CLIContext cliCtx) {
  return [cliCtx = std::move(cliCtx)](Request& r, ResponseWriter& w) {
    CancelRequest req;
    if (!ReadTxReq(w, r, cliCtx, req)) return;
    auto from = framework::types::AccAddressFromBech32(req.BaseReq.From);
    if (!from) return frest::WriteErrorResponse(w, 400, from.error().Text());
    auto content = std::make_shared<types::CancelSoftwareUpgradeProposal>();
    content->Title = req.Title;
    content->Description = req.Description;
    WriteProposalTx(w, cliCtx, req.BaseReq, *from, content, req.Deposit);
  };
}

}  // namespace

void RegisterRoutes(const CLIContext& cliCtx, platform::http::Router& r) {
  RegisterQueryRoutes(cliCtx, r);
  RegisterTxRoutes(cliCtx, r);
}

void RegisterTxRoutes(const CLIContext& cliCtx, platform::http::Router& r) {
  r.HandleFunc("/upgrade/plan", postPlanHandler(cliCtx)).Methods({"POST"});
  r.HandleFunc("/upgrade/cancel", cancelPlanHandler(cliCtx)).Methods({"POST"});
}

gov::client::rest::ProposalRESTHandler ProposalRESTHandler(const CLIContext& cliCtx) {
  return {"upgrade", postPlanHandler(cliCtx)};
}

}  // namespace framework::x::upgrade::rest

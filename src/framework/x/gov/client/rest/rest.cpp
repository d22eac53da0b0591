#include "framework/x/gov/client/rest/rest.h"

#include <fmt/format.h>

#include <functional>
#include <optional>

#include "framework/types/address.h"
#include "framework/types/rest/query.h"
#include "framework/x/auth/client/utils/utils.h"
#include "framework/x/gov/client/utils/utils.h"

namespace framework::x::gov::client::rest {

namespace frest = framework::types::rest;
namespace ft = framework::types;
namespace authutils = framework::x::auth::client::utils;
namespace gcutils = framework::x::gov::client::utils;
using platform::http::Request;
using platform::http::ResponseWriter;

namespace {

// The proposal id of the path: 400 "proposalId required but not specified" when `required` and
// empty, 400 "'<text>' is not a valid uint64" when it does not parse. Nullopt when answered.
std::optional<uint64_t> ProposalID(ResponseWriter& w, Request& r, bool required) {
  const std::string text = frest::PathVar(r, RestProposalID);
  if (required && text.empty()) {
    frest::WriteErrorResponse(w, 400, "proposalId required but not specified");
    return std::nullopt;
  }
  auto [id, ok] = frest::ParseUint64OrReturnBadRequest(w, text);
  if (!ok) return std::nullopt;
  return id;
}

// A bech32 account address from the path (`name`): 400 with `missing` when empty, 400 with the
// decoder's text when it does not decode.
std::optional<ft::AccAddress> PathAddress(ResponseWriter& w, Request& r, const char* name, const char* missing) {
  const std::string text = frest::PathVar(r, name);
  if (text.empty()) {
    frest::WriteErrorResponse(w, 400, missing);
    return std::nullopt;
  }
  auto addr = ft::AccAddressFromBech32(text);
  if (!addr) {
    frest::WriteErrorResponse(w, 400, addr.error().Text());
    return std::nullopt;
  }
  return *addr;
}

bool Active(const types::Proposal& p) {
  return p.Status.value == types::ProposalStatus::StatusVotingPeriod ||
         p.Status.value == types::ProposalStatus::StatusDepositPeriod;
}

// ---- Queries

platform::http::Handler queryParamsHandlerFn(CLIContext cliCtx) {
  return [cliCtx = std::move(cliCtx)](Request& r, ResponseWriter& w) {
    const std::string paramType = frest::PathVar(r, RestParamsType);
    auto [ctx, ok] = frest::ParseQueryHeightOrReturnBadRequest(w, cliCtx, r);
    if (!ok) return;
    frest::QueryAndWrite(w, ctx, fmt::format("custom/gov/params/{}", paramType), platform::ByteView{},
                         404);
  };
}

platform::http::Handler queryProposalsWithParameterFn(CLIContext cliCtx) {
  return [cliCtx = std::move(cliCtx)](Request& r, ResponseWriter& w) {
    auto args = frest::ParseHTTPArgsWithLimit(r, 0);
    if (!args) return frest::WriteErrorResponse(w, 400, args.error().Text());
    auto [ctx, ok] = frest::ParseQueryHeightOrReturnBadRequest(w, cliCtx, r);
    if (!ok) return;
    const auto& q = r.Query();
    types::QueryProposalsParams params;
    params.Page = args->page;
    params.Limit = args->limit;
    if (auto v = q.Get(RestVoter); !v.empty()) {
      auto addr = ft::AccAddressFromBech32(v);
      if (!addr) return frest::WriteErrorResponse(w, 400, addr.error().Text());
      params.Voter = *addr;
    }
    if (auto d = q.Get(RestDepositor); !d.empty()) {
      auto addr = ft::AccAddressFromBech32(d);
      if (!addr) return frest::WriteErrorResponse(w, 400, addr.error().Text());
      params.Depositor = *addr;
    }
    if (auto s = q.Get(RestProposalStatus); !s.empty()) {
      // Any text that is not one of the four names selects no status (and so every proposal).
      auto status = types::ProposalStatusFromString(gcutils::NormalizeProposalStatus(s));
      if (!status) return frest::WriteErrorResponse(w, 400, status.error().Text());
      params.ProposalStatus = *status;
    }
    frest::QueryAndWrite(w, ctx, fmt::format("custom/{}/{}", types::QuerierRoute, "proposals"), params);
  };
}

platform::http::Handler queryProposalHandlerFn(CLIContext cliCtx) {
  return [cliCtx = std::move(cliCtx)](Request& r, ResponseWriter& w) {
    auto id = ProposalID(w, r, true);
    if (!id) return;
    auto [ctx, ok] = frest::ParseQueryHeightOrReturnBadRequest(w, cliCtx, r);
    if (!ok) return;
    frest::QueryAndWrite(w, ctx, "custom/gov/proposal", types::QueryProposalParams{*id});
  };
}

platform::http::Handler queryProposerHandlerFn(CLIContext cliCtx) {
  return [cliCtx = std::move(cliCtx)](Request& r, ResponseWriter& w) {
    auto id = ProposalID(w, r, false);
    if (!id) return;
    auto [ctx, ok] = frest::ParseQueryHeightOrReturnBadRequest(w, cliCtx, r);
    if (!ok) return;
    auto proposer = gcutils::QueryProposerByTxQuery(ctx, *id);
    if (!proposer) return frest::WriteErrorResponse(w, 500, proposer.error().Text());
    frest::PostProcessResponse(w, ctx, *proposer);
  };
}

// The proposal's record (the query of `data`), decoded; answered 500 when it fails.
std::optional<types::Proposal> FetchProposal(ResponseWriter& w, const CLIContext& ctx, const std::string& data) {
  auto res = ctx.QueryWithData("custom/gov/proposal", platform::AsBytes(data));
  if (!res) {
    frest::WriteErrorResponse(w, 500, res.error().Text());
    return std::nullopt;
  }
  types::Proposal proposal;
  if (auto d = ctx.Codec->UnmarshalJSON(platform::AsStringView(res->value), proposal); !d) {
    frest::WriteErrorResponse(w, 500, d.error().Text());
    return std::nullopt;
  }
  return proposal;
}

// Answers 404 "proposalID <id> does not exist" unless the proposal query answers something.
bool ProposalExists(ResponseWriter& w, const CLIContext& ctx, uint64_t id) {
  auto bz = ctx.MarshalJSON(types::QueryProposalParams{id});
  if (!bz) {
    frest::WriteErrorResponse(w, 400, bz.error().Text());
    return false;
  }
  auto res = ctx.QueryWithData("custom/gov/proposal", platform::AsBytes(*bz));
  if (!res || res->value.empty()) {
    frest::WriteErrorResponse(w, 404, fmt::format("proposalID {} does not exist", id));
    return false;
  }
  return true;
}

// The proposal's list at `storePath` while the proposal is open; once it finished the store no
// longer holds it and `rebuild` makes it from the proposal's transactions. Answered with the
// request's height.
void AnswerListOfProposal(ResponseWriter& w, const CLIContext& ctx, const std::string& params,
                          const char* storePath, const std::function<platform::Result<std::string>()>& rebuild) {
  auto proposal = FetchProposal(w, ctx, params);
  if (!proposal) return;
  platform::Result<std::string> res = platform::Err("");
  if (Active(*proposal)) {
    auto q = ctx.QueryWithData(storePath, platform::AsBytes(params));
    if (q) res = std::string(platform::AsStringView(q->value));
    else res = std::unexpected(q.error());
  } else {
    res = rebuild();
  }
  if (!res) return frest::WriteErrorResponse(w, 500, res.error().Text());
  frest::PostProcessResponse(w, ctx, frest::RawJSON{std::move(*res)});
}

// The record (`Record`) at `storePath`; when the store holds none, the proposal must exist (else
// 404) and `rebuild` finds the record in its transactions. Answered with the request's height.
template <class Record>
void AnswerRecordOfProposal(ResponseWriter& w, const CLIContext& ctx, uint64_t id, const std::string& params,
                            const char* storePath, const std::function<platform::Result<std::string>()>& rebuild) {
  auto res = ctx.QueryWithData(storePath, platform::AsBytes(params));
  if (!res) return frest::WriteErrorResponse(w, 500, res.error().Text());
  std::string answer(platform::AsStringView(res->value));
  Record record;
  if (auto d = ctx.Codec->UnmarshalJSON(answer, record); !d) return frest::WriteErrorResponse(w, 400, d.error().Text());
  if (record.Empty()) {
    if (!ProposalExists(w, ctx, id)) return;
    auto rebuilt = rebuild();
    if (!rebuilt) return frest::WriteErrorResponse(w, 500, rebuilt.error().Text());
    answer = std::move(*rebuilt);
  }
  frest::PostProcessResponse(w, ctx, frest::RawJSON{std::move(answer)});
}

platform::http::Handler queryDepositsHandlerFn(CLIContext cliCtx) {
  return [cliCtx = std::move(cliCtx)](Request& r, ResponseWriter& w) {
    auto id = ProposalID(w, r, false);
    if (!id) return;
    auto [ctx, ok] = frest::ParseQueryHeightOrReturnBadRequest(w, cliCtx, r);
    if (!ok) return;
    types::QueryProposalParams params{*id};
    auto bz = ctx.MarshalJSON(params);
    if (!bz) return frest::WriteErrorResponse(w, 400, bz.error().Text());
    AnswerListOfProposal(w, ctx, *bz, "custom/gov/deposits",
                         [&] { return gcutils::QueryDepositsByTxQuery(ctx, params); });
  };
}

platform::http::Handler queryDepositHandlerFn(CLIContext cliCtx) {
  return [cliCtx = std::move(cliCtx)](Request& r, ResponseWriter& w) {
    auto id = ProposalID(w, r, true);
    if (!id) return;
    auto depositor = PathAddress(w, r, RestDepositor, "depositor address required but not specified");
    if (!depositor) return;
    auto [ctx, ok] = frest::ParseQueryHeightOrReturnBadRequest(w, cliCtx, r);
    if (!ok) return;
    types::QueryDepositParams params{*id, *depositor};
    auto bz = ctx.MarshalJSON(params);
    if (!bz) return frest::WriteErrorResponse(w, 400, bz.error().Text());
    AnswerRecordOfProposal<types::Deposit>(w, ctx, *id, *bz, "custom/gov/deposit",
                                           [&] { return gcutils::QueryDepositByTxQuery(ctx, params); });
  };
}

platform::http::Handler queryTallyOnProposalHandlerFn(CLIContext cliCtx) {
  return [cliCtx = std::move(cliCtx)](Request& r, ResponseWriter& w) {
    auto id = ProposalID(w, r, true);
    if (!id) return;
    auto [ctx, ok] = frest::ParseQueryHeightOrReturnBadRequest(w, cliCtx, r);
    if (!ok) return;
    frest::QueryAndWrite(w, ctx, "custom/gov/tally", types::QueryProposalParams{*id});
  };
}

platform::http::Handler queryVotesOnProposalHandlerFn(CLIContext cliCtx) {
  return [cliCtx = std::move(cliCtx)](Request& r, ResponseWriter& w) {
    auto args = frest::ParseHTTPArgsWithLimit(r, 0);
    if (!args) return frest::WriteErrorResponse(w, 400, args.error().Text());
    auto id = ProposalID(w, r, true);
    if (!id) return;
    auto [ctx, ok] = frest::ParseQueryHeightOrReturnBadRequest(w, cliCtx, r);
    if (!ok) return;
    types::QueryProposalVotesParams params{*id, args->page, args->limit};
    auto bz = ctx.MarshalJSON(params);
    if (!bz) return frest::WriteErrorResponse(w, 400, bz.error().Text());
    AnswerListOfProposal(w, ctx, *bz, "custom/gov/votes", [&] { return gcutils::QueryVotesByTxQuery(ctx, params); });
  };
}

platform::http::Handler queryVoteHandlerFn(CLIContext cliCtx) {
  return [cliCtx = std::move(cliCtx)](Request& r, ResponseWriter& w) {
    auto id = ProposalID(w, r, true);
    if (!id) return;
    auto voter = PathAddress(w, r, RestVoter, "voter address required but not specified");
    if (!voter) return;
    auto [ctx, ok] = frest::ParseQueryHeightOrReturnBadRequest(w, cliCtx, r);
    if (!ok) return;
    types::QueryVoteParams params{*id, *voter};
    auto bz = ctx.MarshalJSON(params);
    if (!bz) return frest::WriteErrorResponse(w, 400, bz.error().Text());
    AnswerRecordOfProposal<types::Vote>(w, ctx, *id, *bz, "custom/gov/vote",
                                        [&] { return gcutils::QueryVoteByTxQuery(ctx, params); });
  };
}

// ---- Transactions

// Reads the body into `req` and checks its base request; false when answered.
template <class Req>
bool ReadTxReq(ResponseWriter& w, Request& r, const CLIContext& cliCtx, Req& req) {
  if (!cliCtx.Codec) {
    frest::WriteErrorResponse(w, 500, "client context has no codec");
    return false;
  }
  if (!frest::ReadRESTReq(w, r, *cliCtx.Codec, req)) return false;
  req.BaseReq_ = req.BaseReq_.Sanitize();
  return req.BaseReq_.ValidateBasic(w);
}

platform::http::Handler postProposalHandlerFn(CLIContext cliCtx) {
  return [cliCtx = std::move(cliCtx)](Request& r, ResponseWriter& w) {
    PostProposalReq req;
    if (!ReadTxReq(w, r, cliCtx, req)) return;
    // Only text proposals are submitted here; the other kinds have routes of their own.
    types::ContentPtr content;
    if (gcutils::NormalizeProposalType(req.ProposalType) == types::ProposalTypeText) {
      content = types::NewTextProposal(req.Title, req.Description);
    }
    auto msg = std::make_shared<types::MsgSubmitProposal>(
        types::NewMsgSubmitProposal(content, req.InitialDeposit, req.Proposer));
    if (auto v = msg->ValidateBasic(); !v) return frest::WriteErrorResponse(w, 400, v.error().Text());
    authutils::WriteGenerateStdTxResponse(w, cliCtx, req.BaseReq_, {msg});
  };
}

platform::http::Handler depositHandlerFn(CLIContext cliCtx) {
  return [cliCtx = std::move(cliCtx)](Request& r, ResponseWriter& w) {
    auto id = ProposalID(w, r, true);
    if (!id) return;
    DepositReq req;
    if (!ReadTxReq(w, r, cliCtx, req)) return;
    auto msg = std::make_shared<types::MsgDeposit>();
    msg->ProposalID = *id;
    msg->Depositor = req.Depositor;
    msg->Amount = req.Amount;
    if (auto v = msg->ValidateBasic(); !v) return frest::WriteErrorResponse(w, 400, v.error().Text());
    authutils::WriteGenerateStdTxResponse(w, cliCtx, req.BaseReq_, {msg});
  };
}

platform::http::Handler voteHandlerFn(CLIContext cliCtx) {
  return [cliCtx = std::move(cliCtx)](Request& r, ResponseWriter& w) {
    auto id = ProposalID(w, r, true);
    if (!id) return;
    VoteReq req;
    if (!ReadTxReq(w, r, cliCtx, req)) return;
    auto option = types::VoteOptionFromString(gcutils::NormalizeVoteOption(req.Option));
    if (!option) return frest::WriteErrorResponse(w, 400, option.error().Text());
    auto msg = std::make_shared<types::MsgVote>();
    msg->ProposalID = *id;
    msg->Voter = req.Voter;
    msg->Option = *option;
    if (auto v = msg->ValidateBasic(); !v) return frest::WriteErrorResponse(w, 400, v.error().Text());
    authutils::WriteGenerateStdTxResponse(w, cliCtx, req.BaseReq_, {msg});
  };
}

std::string WithVars(const char* format, std::initializer_list<const char*> names) {
  std::string out = format;
  for (const char* name : names) {
    auto at = out.find("%s");
    out.replace(at, 2, name);
  }
  return out;
}

}  // namespace

void RegisterRoutes(const CLIContext& cliCtx, platform::http::Router& r, const std::vector<ProposalRESTHandler>& phs) {
  registerQueryRoutes(cliCtx, r);
  registerTxRoutes(cliCtx, r, phs);
}

void registerQueryRoutes(const CLIContext& cliCtx, platform::http::Router& r) {
  r.HandleFunc(WithVars("/gov/parameters/{%s}", {RestParamsType}), queryParamsHandlerFn(cliCtx)).Methods({"GET"});
  r.HandleFunc("/gov/proposals", queryProposalsWithParameterFn(cliCtx)).Methods({"GET"});
  r.HandleFunc(WithVars("/gov/proposals/{%s}", {RestProposalID}), queryProposalHandlerFn(cliCtx)).Methods({"GET"});
  r.HandleFunc(WithVars("/gov/proposals/{%s}/proposer", {RestProposalID}), queryProposerHandlerFn(cliCtx))
      .Methods({"GET"});
  r.HandleFunc(WithVars("/gov/proposals/{%s}/deposits", {RestProposalID}), queryDepositsHandlerFn(cliCtx))
      .Methods({"GET"});
  r.HandleFunc(WithVars("/gov/proposals/{%s}/deposits/{%s}", {RestProposalID, RestDepositor}),
               queryDepositHandlerFn(cliCtx))
      .Methods({"GET"});
  r.HandleFunc(WithVars("/gov/proposals/{%s}/tally", {RestProposalID}), queryTallyOnProposalHandlerFn(cliCtx))
      .Methods({"GET"});
  r.HandleFunc(WithVars("/gov/proposals/{%s}/votes", {RestProposalID}), queryVotesOnProposalHandlerFn(cliCtx))
      .Methods({"GET"});
  r.HandleFunc(WithVars("/gov/proposals/{%s}/votes/{%s}", {RestProposalID, RestVoter}), queryVoteHandlerFn(cliCtx))
      .Methods({"GET"});
}

void registerTxRoutes(const CLIContext& cliCtx, platform::http::Router& r, const std::vector<ProposalRESTHandler>& phs) {
  auto& propSubRtr = r.PathPrefix("/gov/proposals").Subrouter();
  for (const auto& ph : phs) propSubRtr.HandleFunc("/" + ph.SubRoute, ph.Handler).Methods({"POST"});
  r.HandleFunc("/gov/proposals", postProposalHandlerFn(cliCtx)).Methods({"POST"});
  r.HandleFunc(WithVars("/gov/proposals/{%s}/deposits", {RestProposalID}), depositHandlerFn(cliCtx)).Methods({"POST"});
  r.HandleFunc(WithVars("/gov/proposals/{%s}/votes", {RestProposalID}), voteHandlerFn(cliCtx)).Methods({"POST"});
}

}  // namespace framework::x::gov::client::rest

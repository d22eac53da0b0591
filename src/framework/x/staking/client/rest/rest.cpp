#include "framework/x/staking/client/rest/rest.h"

#include <fmt/format.h>

#include "framework/types/coin_amino.h"
#include "framework/types/rest/query.h"
#include "framework/x/auth/client/utils/utils.h"
#include "framework/x/staking/types/keys.h"
#include "framework/x/staking/types/msgs.h"
#include "framework/x/staking/types/querier.h"
#include "platform/gotext/strconv.h"

namespace framework::x::staking::client::rest {

namespace frest = framework::types::rest;
namespace ft = framework::types;
namespace st = framework::x::staking::types;
namespace utils = framework::x::auth::client::utils;
using platform::http::Request;
using platform::http::ResponseWriter;

namespace {

std::string Path(const char* endpoint) { return fmt::format("custom/{}/{}", st::QuerierRoute, endpoint); }

std::string TrimSpace(std::string_view s) {
  const char* ws = " \t\n\v\f\r";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// Split at every single blank: consecutive blanks give empty words.
std::vector<std::string> SplitBlanks(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == ' ') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

platform::http::Handler queryDelegator(CLIContext cliCtx, std::string endpoint) {
  return [cliCtx = std::move(cliCtx), endpoint = std::move(endpoint)](Request& r, ResponseWriter& w) {
    auto delAddr = ft::AccAddressFromBech32(frest::PathVar(r, "delegatorAddr"));
    if (!delAddr) return frest::WriteErrorResponse(w, 400, delAddr.error().Text());
    auto [ctx, ok] = frest::ParseQueryHeightOrReturnBadRequest(w, cliCtx, r);
    if (!ok) return;
    const st::QueryDelegatorParams params{*delAddr};
    frest::QueryAndWrite(w, ctx, endpoint, params);
  };
}

platform::http::Handler queryBonds(CLIContext cliCtx, std::string endpoint) {
  return [cliCtx = std::move(cliCtx), endpoint = std::move(endpoint)](Request& r, ResponseWriter& w) {
    auto delAddr = ft::AccAddressFromBech32(frest::PathVar(r, "delegatorAddr"));
    if (!delAddr) return frest::WriteErrorResponse(w, 400, delAddr.error().Text());
    auto valAddr = ft::ValAddressFromBech32(frest::PathVar(r, "validatorAddr"));
    if (!valAddr) return frest::WriteErrorResponse(w, 400, valAddr.error().Text());
    auto [ctx, ok] = frest::ParseQueryHeightOrReturnBadRequest(w, cliCtx, r);
    if (!ok) return;
    const st::QueryBondsParams params{*delAddr, *valAddr};
    frest::QueryAndWrite(w, ctx, endpoint, params);
  };
}

platform::http::Handler queryValidator(CLIContext cliCtx, std::string endpoint) {
  return [cliCtx = std::move(cliCtx), endpoint = std::move(endpoint)](Request& r, ResponseWriter& w) {
    auto valAddr = ft::ValAddressFromBech32(frest::PathVar(r, "validatorAddr"));
    if (!valAddr) return frest::WriteErrorResponse(w, 400, valAddr.error().Text());
    auto [ctx, ok] = frest::ParseQueryHeightOrReturnBadRequest(w, cliCtx, r);
    if (!ok) return;
    const st::QueryValidatorParams params{*valAddr};
    frest::QueryAndWrite(w, ctx, endpoint, params);
  };
}

// Always answered at the route context's height: the query parameter "height" is not read.
platform::http::Handler queryValidatorByConsAddress(CLIContext cliCtx, std::string endpoint) {
  return [cliCtx = std::move(cliCtx), endpoint = std::move(endpoint)](Request& r, ResponseWriter& w) {
    auto consAddr = ft::ConsAddressFromBech32(frest::PathVar(r, "validatorConsAddress"));
    if (!consAddr) return frest::WriteErrorResponse(w, 400, consAddr.error().Text());
    const st::QueryValidatorByConsAddressParams params{*consAddr};
    frest::QueryAndWrite(w, cliCtx, endpoint, params);
  };
}

platform::http::Handler redelegationsHandlerFn(CLIContext cliCtx) {
  return [cliCtx = std::move(cliCtx)](Request& r, ResponseWriter& w) {
    auto [ctx, ok] = frest::ParseQueryHeightOrReturnBadRequest(w, cliCtx, r);
    if (!ok) return;
    st::QueryRedelegationParams params;
    const auto& q = r.Query();
    if (auto v = q.Get("delegator"); !v.empty()) {
      auto a = ft::AccAddressFromBech32(v);
      if (!a) return frest::WriteErrorResponse(w, 400, a.error().Text());
      params.DelegatorAddr = *a;
    }
    if (auto v = q.Get("validator_from"); !v.empty()) {
      auto a = ft::ValAddressFromBech32(v);
      if (!a) return frest::WriteErrorResponse(w, 400, a.error().Text());
      params.SrcValidatorAddr = *a;
    }
    if (auto v = q.Get("validator_to"); !v.empty()) {
      auto a = ft::ValAddressFromBech32(v);
      if (!a) return frest::WriteErrorResponse(w, 400, a.error().Text());
      params.DstValidatorAddr = *a;
    }
    frest::QueryAndWrite(w, ctx, Path(st::QueryRedelegations), params);
  };
}

platform::http::Handler validatorsHandlerFn(CLIContext cliCtx) {
  return [cliCtx = std::move(cliCtx)](Request& r, ResponseWriter& w) {
    auto args = frest::ParseHTTPArgsWithLimit(r, 0);
    if (!args) return frest::WriteErrorResponse(w, 400, args.error().Text());
    auto [ctx, ok] = frest::ParseQueryHeightOrReturnBadRequest(w, cliCtx, r);
    if (!ok) return;
    std::string status = frest::PathVar(r, "status");
    if (status.empty()) status = "Bonded";
    const st::QueryValidatorsParams params{args->page, args->limit, status};
    frest::QueryAndWrite(w, ctx, Path(st::QueryValidators), params);
  };
}

platform::http::Handler historicalInfoHandlerFn(CLIContext cliCtx) {
  return [cliCtx = std::move(cliCtx)](Request& r, ResponseWriter& w) {
    auto height = platform::gotext::ParseInt(frest::PathVar(r, "height"), 10, 64);
    if (!height || *height < 0) {
      return frest::WriteErrorResponse(
          w, 400, fmt::format("Must provide non-negative integer for height: {}", height ? "<nil>" : height.error().Text()));
    }
    const st::QueryHistoricalInfoParams params{*height};
    frest::QueryAndWrite(w, cliCtx, Path(st::QueryHistoricalInfo), params, 500, 400);
  };
}

platform::http::Handler poolHandlerFn(CLIContext cliCtx, const char* endpoint) {
  return [cliCtx = std::move(cliCtx), endpoint](Request& r, ResponseWriter& w) {
    auto [ctx, ok] = frest::ParseQueryHeightOrReturnBadRequest(w, cliCtx, r);
    if (!ok) return;
    frest::QueryAndWrite(w, ctx, Path(endpoint), platform::ByteView{});
  };
}

platform::Result<utils::SearchTxsResult> queryTxs(const CLIContext& cliCtx, const std::string& action,
                                                  const std::string& delegatorAddr) {
  const std::vector<std::string> events = {fmt::format("{}.{}='{}'", "message", "action", action),
                                           fmt::format("{}.{}='{}'", "message", "sender", delegatorAddr)};
  return utils::QueryTxsByEvents(cliCtx, events, 1, 100);
}

platform::http::Handler delegatorTxsHandlerFn(CLIContext cliCtx) {
  return [cliCtx = std::move(cliCtx)](Request& r, ResponseWriter& w) {
    const std::string delegatorAddr = frest::PathVar(r, "delegatorAddr");
    // Decoded only to refuse what is not an account address (no quote can reach the search).
    if (auto a = ft::AccAddressFromBech32(delegatorAddr); !a) return frest::WriteErrorResponse(w, 400, a.error().Text());
    auto [ctx, ok] = frest::ParseQueryHeightOrReturnBadRequest(w, cliCtx, r);
    if (!ok) return;

    std::vector<std::string> typesQuery;
    const std::string typesText = TrimSpace(r.Query().Get("type"));
    if (!typesText.empty()) typesQuery = SplitBlanks(typesText);

    std::vector<std::string> actions;
    if (contains(typesQuery, "bond")) {
      actions = {"delegate"};
    } else if (contains(typesQuery, "unbond")) {
      actions = {"begin_unbonding"};
    } else if (contains(typesQuery, "redelegate")) {
      actions = {"begin_redelegate"};
    } else if (typesQuery.empty()) {
      actions = {"delegate", "begin_unbonding", "begin_redelegate"};
    } else {
      w.WriteHeader(204);
      return;
    }

    std::string out = "[";
    for (size_t i = 0; i < actions.size(); ++i) {
      auto found = queryTxs(ctx, actions[i], delegatorAddr);
      if (!found) return frest::WriteErrorResponse(w, 500, found.error().Text());
      auto bz = found->MarshalJSON();
      if (!bz) return frest::WriteErrorResponse(w, 500, bz.error().Text());
      if (i) out += ',';
      out += *bz;
    }
    out += "]";
    frest::PostProcessResponseBare(w, ctx, frest::RawJSON{std::move(out)});
  };
}

// The checks every transaction route shares: body, base request, the message's own check, and
// that the sender is the delegator.
template <class Req, class MakeMsg>
platform::http::Handler txHandler(CLIContext cliCtx, MakeMsg makeMsg) {
  return [cliCtx = std::move(cliCtx), makeMsg](Request& r, ResponseWriter& w) {
    if (!cliCtx.Codec) return frest::WriteErrorResponse(w, 500, "client context has no codec");
    Req req;
    if (!frest::ReadRESTReq(w, r, *cliCtx.Codec, req)) return;
    req.BaseReq = req.BaseReq.Sanitize();
    if (!req.BaseReq.ValidateBasic(w)) return;
    auto msg = makeMsg(req);
    if (auto v = msg->ValidateBasic(); !v) return frest::WriteErrorResponse(w, 400, v.error().Text());
    auto fromAddr = ft::AccAddressFromBech32(req.BaseReq.From);
    if (!fromAddr) return frest::WriteErrorResponse(w, 400, fromAddr.error().Text());
    if (!(*fromAddr == req.DelegatorAddress)) {
      return frest::WriteErrorResponse(w, 401, "must use own delegator address");
    }
    utils::WriteGenerateStdTxResponse(w, cliCtx, req.BaseReq, {msg});
  };
}

}  // namespace

bool contains(const std::vector<std::string>& stringSlice, const std::string& txType) {
  for (const auto& word : stringSlice) {
    if (word == txType) return true;
  }
  return false;
}

void RegisterRoutes(const CLIContext& cliCtx, platform::http::Router& r) {
  registerQueryRoutes(cliCtx, r);
  registerTxRoutes(cliCtx, r);
}

void registerQueryRoutes(const CLIContext& cliCtx, platform::http::Router& r) {
  auto get = [&](const char* tmpl, platform::http::Handler h) { r.HandleFunc(tmpl, std::move(h)).Methods({"GET"}); };
  get("/staking/delegators/{delegatorAddr}/delegations", queryDelegator(cliCtx, Path(st::QueryDelegatorDelegations)));
  get("/staking/delegators/{delegatorAddr}/delegationsForVote",
      queryDelegator(cliCtx, Path(st::QueryDelegatorDelegationsForVote)));
  get("/staking/delegators/{delegatorAddr}/totalShares", queryDelegator(cliCtx, Path(st::QueryDelegationShares)));
  get("/staking/delegators/{delegatorAddr}/unbonding_delegations",
      queryDelegator(cliCtx, Path(st::QueryDelegatorUnbondingDelegations)));
  get("/staking/delegators/{delegatorAddr}/validators", queryDelegator(cliCtx, Path(st::QueryDelegatorValidators)));
  get("/staking/delegators/{delegatorAddr}/validators/{validatorAddr}",
      queryBonds(cliCtx, Path(st::QueryDelegatorValidator)));
  get("/staking/delegators/{delegatorAddr}/delegations/{validatorAddr}", queryBonds(cliCtx, Path(st::QueryDelegation)));
  get("/staking/delegators/{delegatorAddr}/unbonding_delegations/{validatorAddr}",
      queryBonds(cliCtx, Path(st::QueryUnbondingDelegation)));
  get("/staking/redelegations", redelegationsHandlerFn(cliCtx));
  get("/staking/validators/status/{status}", validatorsHandlerFn(cliCtx));
  get("/staking/validators/{validatorAddr}", queryValidator(cliCtx, Path(st::QueryValidator)));
  get("/staking/validator/{validatorConsAddress}",
      queryValidatorByConsAddress(cliCtx, Path(st::QueryValidatorByConsAddress)));
  get("/staking/validators/{validatorAddr}/delegations", queryValidator(cliCtx, Path(st::QueryValidatorDelegations)));
  get("/staking/validators/{validatorAddr}/unbonding_delegations",
      queryValidator(cliCtx, Path(st::QueryValidatorUnbondingDelegations)));
  get("/staking/historical_info/{height}", historicalInfoHandlerFn(cliCtx));
  get("/staking/pool", poolHandlerFn(cliCtx, st::QueryPool));
  get("/staking/parameters", poolHandlerFn(cliCtx, st::QueryParameters));
  get("/staking/delegators/{delegatorAddr}/txs", delegatorTxsHandlerFn(cliCtx));
}

void registerTxRoutes(const CLIContext& cliCtx, platform::http::Router& r) {
  r.HandleFunc("/staking/delegators/{delegatorAddr}/delegations",
               txHandler<DelegateRequest>(cliCtx,
                                          [](const DelegateRequest& q) {
                                            return std::make_shared<st::MsgDelegate>(st::NewMsgDelegate(
                                                q.DelegatorAddress, q.ValidatorAddress, q.Amount));
                                          }))
      .Methods({"POST"});
  r.HandleFunc("/staking/delegators/{delegatorAddr}/unbonding_delegations",
               txHandler<UndelegateRequest>(cliCtx,
                                            [](const UndelegateRequest& q) {
                                              return std::make_shared<st::MsgUndelegate>(st::NewMsgUndelegate(
                                                  q.DelegatorAddress, q.ValidatorAddress, q.Amount));
                                            }))
      .Methods({"POST"});
  r.HandleFunc("/staking/delegators/{delegatorAddr}/redelegations",
               txHandler<RedelegateRequest>(cliCtx,
                                            [](const RedelegateRequest& q) {
                                              return std::make_shared<st::MsgBeginRedelegate>(
                                                  st::NewMsgBeginRedelegate(q.DelegatorAddress, q.ValidatorSrcAddress,
                                                                            q.ValidatorDstAddress, q.Amount));
                                            }))
      .Methods({"POST"});
}

}  // namespace framework::x::staking::client::rest

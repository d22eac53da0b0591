#include "framework/x/distribution/client/rest/rest.h"

#include <fmt/format.h>

#include "framework/types/coin_amino.h"
#include "framework/types/rest/query.h"
#include "framework/x/auth/client/utils/utils.h"
#include "framework/x/distribution/keeper/querier.h"
#include "framework/x/distribution/types/msgs.h"
#include "framework/x/distribution/types/types.h"

namespace framework::x::distribution::client {

namespace ft = framework::types;
namespace dk = framework::x::distribution::keeper;
namespace dt = framework::x::distribution::types;
using platform::Err;
using platform::Result;

namespace {

template <class Params>
Result<CLIContext::QueryResult> QueryWith(const CLIContext& cliCtx, const std::string& path, const Params& params) {
  if (!cliCtx.Codec) return Err("client context has no codec");
  auto bz = cliCtx.Codec->MarshalJSON(params);
  if (!bz) return Err(platform::Error::Wrap(bz.error(), "failed to marshal params"));
  return cliCtx.QueryWithData(path, platform::AsBytes(*bz));
}

}  // namespace

Result<std::pair<platform::Bytes, int64_t>> QueryDelegationRewards(const CLIContext& cliCtx,
                                                                   const std::string& queryRoute,
                                                                   const std::string& delAddr,
                                                                   const std::string& valAddr) {
  auto delegatorAddr = ft::AccAddressFromBech32(delAddr);
  if (!delegatorAddr) return std::unexpected(delegatorAddr.error());
  auto validatorAddr = ft::ValAddressFromBech32(valAddr);
  if (!validatorAddr) return std::unexpected(validatorAddr.error());
  auto res = QueryWith(cliCtx, fmt::format("custom/{}/{}", queryRoute, "delegation_rewards"),
                       dk::QueryDelegationRewardsParams{*delegatorAddr, *validatorAddr});
  if (!res) return std::unexpected(res.error());
  return std::make_pair(std::move(res->value), res->height);
}

Result<platform::Bytes> QueryDelegatorValidators(const CLIContext& cliCtx, const std::string& queryRoute,
                                                 const ft::AccAddress& delegatorAddr) {
  auto res = QueryWith(cliCtx, fmt::format("custom/{}/{}", queryRoute, "delegator_validators"),
                       dk::QueryDelegatorParams{delegatorAddr});
  if (!res) return std::unexpected(res.error());
  return std::move(res->value);
}

Result<platform::Bytes> QueryValidatorCommission(const CLIContext& cliCtx, const std::string& queryRoute,
                                                 const ft::ValAddress& validatorAddr) {
  auto res = QueryWith(cliCtx, fmt::format("custom/{}/{}", queryRoute, "validator_commission"),
                       dk::QueryValidatorAddressParams{validatorAddr});
  if (!res) return std::unexpected(res.error());
  return std::move(res->value);
}

Result<std::vector<ft::MsgPtr>> WithdrawAllDelegatorRewards(const CLIContext& cliCtx, const std::string& queryRoute,
                                                            const ft::AccAddress& delegatorAddr) {
  auto bz = QueryDelegatorValidators(cliCtx, queryRoute, delegatorAddr);
  if (!bz) return std::unexpected(bz.error());
  std::vector<ft::ValAddress> validators;
  std::string_view text(reinterpret_cast<const char*>(bz->data()), bz->size());
  if (auto d = cliCtx.Codec->UnmarshalJSON(text, validators); !d) return std::unexpected(d.error());
  std::vector<ft::MsgPtr> msgs;
  for (const auto& valAddr : validators) {
    auto msg = std::make_shared<dt::MsgWithdrawDelegatorReward>();
    msg->DelegatorAddress = delegatorAddr;
    msg->ValidatorAddress = valAddr;
    if (auto v = msg->ValidateBasic(); !v) return std::unexpected(v.error());
    msgs.push_back(std::move(msg));
  }
  return msgs;
}

Result<std::vector<ft::MsgPtr>> WithdrawValidatorRewardsAndCommission(const ft::ValAddress& validatorAddr) {
  auto commission = std::make_shared<dt::MsgWithdrawValidatorCommission>();
  commission->ValidatorAddress = validatorAddr;
  if (auto v = commission->ValidateBasic(); !v) return std::unexpected(v.error());
  auto rewards = std::make_shared<dt::MsgWithdrawDelegatorReward>();
  rewards->DelegatorAddress = ft::AccAddress(platform::Bytes(validatorAddr.Bytes().begin(), validatorAddr.Bytes().end()));
  rewards->ValidatorAddress = validatorAddr;
  if (auto v = rewards->ValidateBasic(); !v) return std::unexpected(v.error());
  return std::vector<ft::MsgPtr>{commission, rewards};
}

}  // namespace framework::x::distribution::client

namespace framework::x::distribution::client::rest {

namespace frest = framework::types::rest;
namespace utils = framework::x::auth::client::utils;
using platform::http::Request;
using platform::http::ResponseWriter;

namespace {

std::string AccText(const ft::ValAddress& v) {
  return ft::AccAddress(platform::Bytes(v.Bytes().begin(), v.Bytes().end())).String();
}

// Each writes 400 with the decoder's text and answers nothing on failure.
std::optional<ft::AccAddress> checkDelegatorAddressVar(ResponseWriter& w, Request& r) {
  auto addr = ft::AccAddressFromBech32(frest::PathVar(r, "delegatorAddr"));
  if (!addr) {
    frest::WriteErrorResponse(w, 400, addr.error().Text());
    return std::nullopt;
  }
  return *addr;
}
std::optional<ft::ValAddress> checkValidatorAddressVar(ResponseWriter& w, Request& r) {
  auto addr = ft::ValAddressFromBech32(frest::PathVar(r, "validatorAddr"));
  if (!addr) {
    frest::WriteErrorResponse(w, 400, addr.error().Text());
    return std::nullopt;
  }
  return *addr;
}

// The delegation-rewards answer, or the failure's text: 400 for addresses that do not decode
// (the caller's), 500 for a query that failed.
std::optional<std::pair<platform::Bytes, int64_t>> checkResponseQueryDelegationRewards(
    ResponseWriter& w, const CLIContext& cliCtx, const std::string& queryRoute, const std::string& delAddr,
    const std::string& valAddr) {
  if (auto d = ft::AccAddressFromBech32(delAddr); !d) {
    frest::WriteErrorResponse(w, 400, d.error().Text());
    return std::nullopt;
  }
  if (auto v = ft::ValAddressFromBech32(valAddr); !v) {
    frest::WriteErrorResponse(w, 400, v.error().Text());
    return std::nullopt;
  }
  auto res = QueryDelegationRewards(cliCtx, queryRoute, delAddr, valAddr);
  if (!res) {
    frest::WriteErrorResponse(w, 500, res.error().Text());
    return std::nullopt;
  }
  return std::move(*res);
}

void WriteBytes(ResponseWriter& w, CLIContext ctx, const platform::Bytes& bz, int64_t height) {
  ctx = ctx.WithHeight(height);
  frest::PostProcessResponse(w, ctx, frest::RawJSON{std::string(bz.begin(), bz.end())});
}

std::string Path(const std::string& queryRoute, const char* endpoint) {
  return fmt::format("custom/{}/{}", queryRoute, endpoint);
}

using Handler = platform::http::Handler;

Handler delegatorRewardsHandlerFn(CLIContext cliCtx, std::string queryRoute) {
  return [cliCtx = std::move(cliCtx), queryRoute = std::move(queryRoute)](Request& r, ResponseWriter& w) {
    auto [ctx, ok] = frest::ParseQueryHeightOrReturnBadRequest(w, cliCtx, r);
    if (!ok) return;
    auto delAddr = checkDelegatorAddressVar(w, r);
    if (!delAddr) return;
    auto bz = ctx.MarshalJSON(dk::QueryDelegatorParams{*delAddr});
    if (!bz) return frest::WriteErrorResponse(w, 400, "failed to marshal params: " + bz.error().Text());
    frest::QueryAndWrite(w, ctx, Path(queryRoute, "delegator_total_rewards"), platform::AsBytes(*bz));
  };
}

Handler delegationRewardsHandlerFn(CLIContext cliCtx, std::string queryRoute) {
  return [cliCtx = std::move(cliCtx), queryRoute = std::move(queryRoute)](Request& r, ResponseWriter& w) {
    auto [ctx, ok] = frest::ParseQueryHeightOrReturnBadRequest(w, cliCtx, r);
    if (!ok) return;
    auto res = checkResponseQueryDelegationRewards(w, ctx, queryRoute, frest::PathVar(r, "delegatorAddr"),
                                                   frest::PathVar(r, "validatorAddr"));
    if (!res) return;
    WriteBytes(w, ctx, res->first, res->second);
  };
}

Handler withdrawAddressHandlerFn(CLIContext cliCtx, std::string queryRoute) {
  return [cliCtx = std::move(cliCtx), queryRoute = std::move(queryRoute)](Request& r, ResponseWriter& w) {
    auto delAddr = checkDelegatorAddressVar(w, r);
    if (!delAddr) return;
    auto [ctx, ok] = frest::ParseQueryHeightOrReturnBadRequest(w, cliCtx, r);
    if (!ok) return;
    frest::QueryAndWrite(w, ctx, Path(queryRoute, "withdraw_addr"), dk::QueryDelegatorParams{*delAddr});
  };
}

Handler validatorInfoHandlerFn(CLIContext cliCtx, std::string queryRoute) {
  return [cliCtx = std::move(cliCtx), queryRoute = std::move(queryRoute)](Request& r, ResponseWriter& w) {
    auto valAddr = checkValidatorAddressVar(w, r);
    if (!valAddr) return;
    auto [ctx, ok] = frest::ParseQueryHeightOrReturnBadRequest(w, cliCtx, r);
    if (!ok) return;
    auto commission = QueryValidatorCommission(ctx, queryRoute, *valAddr);
    if (!commission) return frest::WriteErrorResponse(w, 500, commission.error().Text());
    auto rewards = checkResponseQueryDelegationRewards(w, ctx, queryRoute, AccText(*valAddr), valAddr->String());
    if (!rewards) return;
    // The querier answers standard coins; read as decimal coins they are written with 18 digits.
    ValidatorDistInfo info;
    info.OperatorAddress = ft::AccAddress(platform::Bytes(valAddr->Bytes().begin(), valAddr->Bytes().end()));
    std::string_view ctext(reinterpret_cast<const char*>(commission->data()), commission->size());
    if (auto d = ctx.Codec->UnmarshalJSON(ctext, info.ValidatorCommission); !d) {
      return frest::WriteErrorResponse(w, 500, d.error().Text());
    }
    std::string_view rtext(reinterpret_cast<const char*>(rewards->first.data()), rewards->first.size());
    if (auto d = ctx.Codec->UnmarshalJSON(rtext, info.SelfBondRewards); !d) {
      return frest::WriteErrorResponse(w, 500, d.error().Text());
    }
    ctx = ctx.WithHeight(rewards->second);
    frest::PostProcessResponse(w, ctx, info);
  };
}

Handler validatorRewardsHandlerFn(CLIContext cliCtx, std::string queryRoute) {
  return [cliCtx = std::move(cliCtx), queryRoute = std::move(queryRoute)](Request& r, ResponseWriter& w) {
    auto valAddr = checkValidatorAddressVar(w, r);
    if (!valAddr) return;
    auto [ctx, ok] = frest::ParseQueryHeightOrReturnBadRequest(w, cliCtx, r);
    if (!ok) return;
    auto res = checkResponseQueryDelegationRewards(w, ctx, queryRoute, AccText(*valAddr),
                                                   frest::PathVar(r, "validatorAddr"));
    if (!res) return;
    WriteBytes(w, ctx, res->first, res->second);
  };
}

Handler outstandingRewardsHandlerFn(CLIContext cliCtx, std::string queryRoute) {
  return [cliCtx = std::move(cliCtx), queryRoute = std::move(queryRoute)](Request& r, ResponseWriter& w) {
    auto valAddr = checkValidatorAddressVar(w, r);
    if (!valAddr) return;
    auto [ctx, ok] = frest::ParseQueryHeightOrReturnBadRequest(w, cliCtx, r);
    if (!ok) return;
    frest::QueryAndWrite(w, ctx, Path(queryRoute, "validator_outstanding_rewards"),
                         dk::QueryValidatorAddressParams{*valAddr});
  };
}

Handler paramsHandlerFn(CLIContext cliCtx) {
  return [cliCtx = std::move(cliCtx)](Request& r, ResponseWriter& w) {
    auto [ctx, ok] = frest::ParseQueryHeightOrReturnBadRequest(w, cliCtx, r);
    if (!ok) return;
    frest::QueryAndWrite(w, ctx, Path(dt::ModuleName, "params"), platform::ByteView{});
  };
}

Handler communityPoolHandler(CLIContext cliCtx, std::string queryRoute) {
  return [cliCtx = std::move(cliCtx), queryRoute = std::move(queryRoute)](Request& r, ResponseWriter& w) {
    auto [ctx, ok] = frest::ParseQueryHeightOrReturnBadRequest(w, cliCtx, r);
    if (!ok) return;
    auto res = ctx.QueryWithData(Path(queryRoute, "community_pool"), platform::ByteView{});
    if (!res) return frest::WriteErrorResponse(w, 500, res.error().Text());
    ft::StandardCoins pool;
    std::string_view text(reinterpret_cast<const char*>(res->value.data()), res->value.size());
    if (auto d = ctx.Codec->UnmarshalJSON(text, pool); !d) return frest::WriteErrorResponse(w, 500, d.error().Text());
    ctx = ctx.WithHeight(res->height);
    frest::PostProcessResponse(w, ctx, frest::RawJSON{pool.MarshalJSON()});
  };
}

// Body, base request, the route's own checks (`build` answers its failures and returns no
// messages), then the unsigned transaction.
template <class Req, class Build>
Handler txHandler(CLIContext cliCtx, Build build) {
  return [cliCtx = std::move(cliCtx), build](Request& r, ResponseWriter& w) {
    if (!cliCtx.Codec) return frest::WriteErrorResponse(w, 500, "client context has no codec");
    Req req;
    if (!frest::ReadRESTReq(w, r, *cliCtx.Codec, req)) return;
    req.BaseReq = req.BaseReq.Sanitize();
    if (!req.BaseReq.ValidateBasic(w)) return;
    auto msgs = build(w, r, req);
    if (!msgs) return;
    utils::WriteGenerateStdTxResponse(w, cliCtx, req.BaseReq, std::move(*msgs));
  };
}

using Msgs = std::optional<std::vector<ft::MsgPtr>>;

Msgs Checked(ResponseWriter& w, ft::MsgPtr msg) {
  if (auto v = msg->ValidateBasic(); !v) {
    frest::WriteErrorResponse(w, 400, v.error().Text());
    return std::nullopt;
  }
  return std::vector<ft::MsgPtr>{std::move(msg)};
}

}  // namespace

void RegisterRoutes(const CLIContext& cliCtx, platform::http::Router& r, const std::string& queryRoute) {
  registerQueryRoutes(cliCtx, r, queryRoute);
  registerTxRoutes(cliCtx, r, queryRoute);
}

void registerQueryRoutes(const CLIContext& cliCtx, platform::http::Router& r, const std::string& queryRoute) {
  auto get = [&](const char* tmpl, Handler h) { r.HandleFunc(tmpl, std::move(h)).Methods({"GET"}); };
  get("/distribution/delegators/{delegatorAddr}/rewards", delegatorRewardsHandlerFn(cliCtx, queryRoute));
  get("/distribution/delegators/{delegatorAddr}/rewards/{validatorAddr}", delegationRewardsHandlerFn(cliCtx, queryRoute));
  get("/distribution/delegators/{delegatorAddr}/withdraw_address", withdrawAddressHandlerFn(cliCtx, queryRoute));
  get("/distribution/validators/{validatorAddr}", validatorInfoHandlerFn(cliCtx, queryRoute));
  get("/distribution/validators/{validatorAddr}/rewards", validatorRewardsHandlerFn(cliCtx, queryRoute));
  get("/distribution/validators/{validatorAddr}/outstanding_rewards", outstandingRewardsHandlerFn(cliCtx, queryRoute));
  get("/distribution/parameters", paramsHandlerFn(cliCtx));
  get("/distribution/community_pool", communityPoolHandler(cliCtx, queryRoute));
}

void registerTxRoutes(const CLIContext& cliCtx, platform::http::Router& r, const std::string& queryRoute) {
  auto post = [&](const char* tmpl, Handler h) { r.HandleFunc(tmpl, std::move(h)).Methods({"POST"}); };
  post("/distribution/delegators/{delegatorAddr}/rewards",
       txHandler<withdrawRewardsReq>(cliCtx, [cliCtx, queryRoute](ResponseWriter& w, Request& r,
                                                                   const withdrawRewardsReq&) -> Msgs {
         auto delAddr = checkDelegatorAddressVar(w, r);
         if (!delAddr) return std::nullopt;
         auto msgs = WithdrawAllDelegatorRewards(cliCtx, queryRoute, *delAddr);
         if (!msgs) {
           frest::WriteErrorResponse(w, 500, msgs.error().Text());
           return std::nullopt;
         }
         return std::move(*msgs);
       }));
  post("/distribution/delegators/{delegatorAddr}/rewards/{validatorAddr}",
       txHandler<withdrawRewardsReq>(cliCtx, [](ResponseWriter& w, Request& r, const withdrawRewardsReq&) -> Msgs {
         auto delAddr = checkDelegatorAddressVar(w, r);
         if (!delAddr) return std::nullopt;
         auto valAddr = checkValidatorAddressVar(w, r);
         if (!valAddr) return std::nullopt;
         auto msg = std::make_shared<dt::MsgWithdrawDelegatorReward>();
         msg->DelegatorAddress = *delAddr;
         msg->ValidatorAddress = *valAddr;
         return Checked(w, msg);
       }));
  post("/distribution/delegators/{delegatorAddr}/withdraw_address",
       txHandler<setWithdrawalAddrReq>(cliCtx, [](ResponseWriter& w, Request& r, const setWithdrawalAddrReq& req) -> Msgs {
         auto delAddr = checkDelegatorAddressVar(w, r);
         if (!delAddr) return std::nullopt;
         auto msg = std::make_shared<dt::MsgSetWithdrawAddress>();
         msg->DelegatorAddress = *delAddr;
         msg->WithdrawAddress = req.WithdrawAddress;
         return Checked(w, msg);
       }));
  post("/distribution/validators/{validatorAddr}/rewards",
       txHandler<withdrawRewardsReq>(cliCtx, [](ResponseWriter& w, Request& r, const withdrawRewardsReq&) -> Msgs {
         auto valAddr = checkValidatorAddressVar(w, r);
         if (!valAddr) return std::nullopt;
         auto msgs = WithdrawValidatorRewardsAndCommission(*valAddr);
         if (!msgs) {
           frest::WriteErrorResponse(w, 400, msgs.error().Text());
           return std::nullopt;
         }
         return std::move(*msgs);
       }));
  // The funding message has no Amino registration, so encoding the transaction fails and the
  // route answers that failure (500): nothing is signed or spent.
  post("/distribution/community_pool",
       txHandler<fundCommunityPoolReq>(cliCtx, [](ResponseWriter& w, Request&, const fundCommunityPoolReq& req) -> Msgs {
         auto depositor = ft::AccAddressFromBech32(req.BaseReq.From);
         auto msg = std::make_shared<dt::MsgFundCommunityPool>();
         msg->Amount = req.Amount;
         if (depositor) msg->Depositor = *depositor;
         return Checked(w, msg);
       }));
}

}  // namespace framework::x::distribution::client::rest

#include "framework/x/bank/client/rest/rest.h"

#include <iostream>
#include <optional>

#include <fmt/format.h>

#include "framework/client/flags/flags.h"
#include "framework/crypto/keys/account_manage.h"
#include "framework/types/coin_amino.h"
#include "framework/types/stand_coins_checked.h"
#include "framework/types/rest/query.h"
#include "framework/x/auth/client/utils/utils.h"
#include "platform/json/node.h"

namespace framework::x::bank::client::rest {

namespace frest = framework::types::rest;
namespace ft = framework::types;
namespace flags = framework::client::flags;
namespace utils = framework::x::auth::client::utils;
using platform::http::Request;
using platform::http::ResponseWriter;

namespace {

// A wallet name becomes a file name in the wallet folder ("<name>.info", written through a hidden
// temporary name 17 bytes longer, within the 255 bytes a file name may have).
bool SafeWalletName(std::string_view name) {
  if (name.empty() || name.size() > 200 || name.find("..") != std::string_view::npos) return false;
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// The base-unit coins of amounts a caller sent, or (answered 400, naming the amount and its
// fault) none: an amount that is no decimal number, negative or too large for a coin is the
// caller's mistake, not a failure of the server.
std::optional<ft::Coins> CoinsOrBadRequest(ResponseWriter& w, const ft::StandardCoins& stands, std::string_view what) {
  auto coins = ft::StandsToCoins(stands);
  if (!coins) {
    frest::WriteErrorResponse(w, 400, fmt::format("invalid {} {}", what, coins.error().Text()));
    return std::nullopt;
  }
  return std::move(*coins);
}

}  // namespace

void RegisterRoutes(const CLIContext& cliCtx, platform::http::Router& r) {
  r.HandleFunc("/bank/accounts/{address}/transfers", SendRequestHandlerFn(cliCtx)).Methods({"POST"});
  r.HandleFunc("/bank/balances/{address}", QueryBalancesRequestHandlerFn(cliCtx)).Methods({"GET"});
  r.HandleFunc("/bank/accounts/{address}/transfers_sign", SendRequestHandlerFnSign(cliCtx)).Methods({"POST"});
}

platform::http::Handler SendRequestHandlerFn(CLIContext cliCtx) {
  return [cliCtx = std::move(cliCtx)](Request& r, ResponseWriter& w) {
    auto toAddr = ft::AccAddressFromBech32(frest::PathVar(r, "address"));
    if (!toAddr) return frest::WriteErrorResponse(w, 400, toAddr.error().Text());
    if (!cliCtx.Codec) return frest::WriteErrorResponse(w, 500, "client context has no codec");
    SendReq req;
    if (!frest::ReadRESTReq(w, r, *cliCtx.Codec, req)) return;
    req.BaseReq = req.BaseReq.Sanitize();
    if (!req.BaseReq.ValidateBasic(w)) return;
    auto fromAddr = ft::AccAddressFromBech32(req.BaseReq.From);
    if (!fromAddr) return frest::WriteErrorResponse(w, 400, fromAddr.error().Text());
    auto coins = CoinsOrBadRequest(w, req.Amount, "amount");
    if (!coins) return;
    if (!CoinsOrBadRequest(w, req.BaseReq.Fees, "fee")) return;
    auto msg = std::make_shared<types::MsgSend>(types::NewMsgSend(*fromAddr, *toAddr, std::move(*coins)));
    utils::WriteGenerateStdTxResponse(w, cliCtx, req.BaseReq, {msg});
  };
}

platform::http::Handler SendRequestHandlerFnSign(CLIContext cliCtx) {
  return [cliCtx = std::move(cliCtx)](Request& r, ResponseWriter& w) {
    auto toAddr = ft::AccAddressFromBech32(frest::PathVar(r, "address"));
    if (!toAddr) return frest::WriteErrorResponse(w, 400, toAddr.error().Text());
    if (!cliCtx.Codec) return frest::WriteErrorResponse(w, 500, "client context has no codec");
    // One read of the body serves both decodings; a body that cannot be read is a bad request.
    std::string body;
    if (!frest::ReadRESTReqBody(w, r, body)) return;
    SendReq req;
    if (auto d = cliCtx.Codec->UnmarshalJSON(body, req); !d) {
      return frest::WriteErrorResponse(w, 400, "failed to decode JSON payload: " + d.error().Text());
    }
    req.BaseReq = req.BaseReq.Sanitize();
    if (!req.BaseReq.ValidateBasic(w)) return;
    auto fromAddr = ft::AccAddressFromBech32(req.BaseReq.From);
    if (!fromAddr) return frest::WriteErrorResponse(w, 400, fromAddr.error().Text());
    auto coins = CoinsOrBadRequest(w, req.Amount, "amount");
    if (!coins) return;

    types::Wallet wallet;
    auto doc = platform::json::Parse(body);
    if (!doc) return frest::WriteErrorResponse(w, 400, doc.error().Text());
    const platform::json::Node* wj = nullptr;
    if (doc->kind == platform::json::Node::Kind::kObject) {
      for (const auto& m : doc->children) {
        if (m.key == "wallet") wj = &m;  // the last of duplicate keys wins, as in Go
      }
    }
    if (wj) {
      if (auto d = cliCtx.Codec->UnmarshalJSON(std::string(wj->raw), wallet); !d) {
        return frest::WriteErrorResponse(w, 400, d.error().Text());
      }
    }
    auto msg = std::make_shared<types::MsgSend>(types::NewMsgSend(*fromAddr, *toAddr, std::move(*coins)));
    Writegeneratestdtxresponsesign(w, cliCtx, req.BaseReq, {msg}, wallet);
  };
}

void Writegeneratestdtxresponsesign(ResponseWriter& w, const CLIContext& cliCtx, const frest::BaseReq& br,
                                    std::vector<ft::MsgPtr> msgs, const types::Wallet& wallet) {
  auto [gasAdj, ok] = frest::ParseFloat64OrReturnBadRequest(w, br.GasAdjustment, flags::DefaultGasAdjustment);
  if (!ok) return;
  auto gas = flags::ParseGas(br.Gas);
  if (!gas) return frest::WriteErrorResponse(w, 400, gas.error().Text());
  const auto [simAndExec, gasLimit] = *gas;
  auto fees = CoinsOrBadRequest(w, br.Fees, "fee");
  if (!fees) return;
  auto txBldr = auth::types::NewTxBuilder(utils::GetTxEncoder(*cliCtx.Codec), br.AccountNumber, br.Sequence, gasLimit,
                                          gasAdj, br.Simulate, br.ChainID, br.Memo, std::move(*fees), br.GasPrices);
  if (br.Simulate || simAndExec) {
    if (gasAdj < 0) return frest::WriteErrorResponse(w, 400, utils::errInvalidGasAdjustment().Text());
    auto enriched = utils::EnrichWithGas(txBldr, cliCtx, msgs);
    if (!enriched) {
      return frest::WriteErrorResponse(w, utils::SimulationRefused(enriched.error()) ? 400 : 500,
                                       enriched.error().Text());
    }
    txBldr = std::move(*enriched);
    if (br.Simulate) return frest::WriteSimulationResponse(w, *cliCtx.Codec, txBldr.Gas());
  }
  auto stdMsg = txBldr.BuildSignMsg(std::move(msgs));
  if (!stdMsg) return frest::WriteErrorResponse(w, 400, stdMsg.error().Text());
  auto sig = MakeSignature(wallet.FromName, wallet.Passphrase, *stdMsg, cliCtx);
  if (!sig) return frest::WriteErrorResponse(w, 400, sig.error().Text());
  auto tx = auth::types::NewStdTx(stdMsg->Msgs, stdMsg->Fee, {*sig}, stdMsg->Memo);
  auto output = cliCtx.Codec->MarshalJSON(tx);
  if (!output) return frest::WriteErrorResponse(w, 500, output.error().Text());
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  if (auto r = w.Write(*output); !r) std::cerr << fmt::format("could not write response: {}\n", r.error().Text());
}

platform::Result<auth::types::StdSignature> MakeSignature(const std::string& name, const std::string& passphrase,
                                                          const auth::types::StdSignMsg& msg, const CLIContext& cliCtx) {
  if (!SafeWalletName(name)) return platform::Err("invalid wallet name");
  auto wallets = framework::crypto::keys::NewAccountManage("zuln", cliCtx.HomeDir);
  if (!wallets) return std::unexpected(wallets.error());
  auto account = (*wallets)->GetAccount(name);
  if (!account) return std::unexpected(account.error());
  const auto signBytes =
      auth::types::StdSignBytes(msg.ChainID, msg.AccountNumber, msg.Sequence, msg.Fee, msg.Msgs, msg.Memo);
  auto sig = (*account)->Sign(signBytes, passphrase);
  if (!sig) return std::unexpected(sig.error());
  return auth::types::StdSignature{(*account)->PubKey, std::move(*sig)};
}

platform::http::Handler QueryBalancesRequestHandlerFn(CLIContext cliCtx) {
  return [cliCtx = std::move(cliCtx)](Request& r, ResponseWriter& w) {
    w.Header().Set("Content-Type", "application/json");
    auto addr = ft::AccAddressFromBech32(frest::PathVar(r, "address"));
    // An address that does not decode is the caller's fault.
    if (!addr) return frest::WriteErrorResponse(w, 400, addr.error().Text());
    auto [ctx, ok] = frest::ParseQueryHeightOrReturnBadRequest(w, cliCtx, r);
    if (!ok) return;
    if (!ctx.Codec) return frest::WriteErrorResponse(w, 500, "client context has no codec");
    auto bz = ctx.Codec->MarshalJSON(types::NewQueryBalanceParams(*addr));
    if (!bz) return frest::WriteErrorResponse(w, 400, bz.error().Text());
    auto res = ctx.QueryWithData(fmt::format("custom/{}/{}", types::QuerierRoute, types::QueryBalance),
                                 platform::ToBytes(*bz));
    if (!res) return frest::WriteErrorResponse(w, 500, res.error().Text());
    ft::Coins coins;
    std::string_view text(reinterpret_cast<const char*>(res->value.data()), res->value.size());
    if (auto d = ctx.Codec->UnmarshalJSON(text, coins); !d) return frest::WriteErrorResponse(w, 500, d.error().Text());
    const std::string stands = ft::FormatCoins2Stands(coins).MarshalJSON();
    ctx = ctx.WithHeight(res->height);
    frest::PostProcessResponse(w, ctx, frest::RawJSON{stands});
  };
}

}  // namespace framework::x::bank::client::rest

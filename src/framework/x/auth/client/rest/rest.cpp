#include "framework/x/auth/client/rest/rest.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "framework/types/rest/query.h"
#include "framework/x/auth/client/utils/utils.h"
#include "framework/x/auth/keeper/keeper.h"
#include "framework/x/genutil/client/rest/rest.h"
#include "platform/encoding/base64.h"
#include "platform/encoding/hex.h"
#include "platform/gotext/strconv.h"

namespace framework::x::auth::client::rest {

namespace frest = framework::types::rest;
using platform::http::Request;
using platform::http::ResponseWriter;

namespace {


std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

}  // namespace

void RegisterRoutes(const CLIContext& cliCtx, platform::http::Router& r, const std::string& storeName) {
  r.HandleFunc("/auth/accounts/{address}", QueryAccountRequestHandlerFn(storeName, cliCtx)).Methods({"GET"});
}

void RegisterTxRoutes(const CLIContext& cliCtx, platform::http::Router& r) {
  r.HandleFunc("/txs/{hash}", QueryTxRequestHandlerFn(cliCtx)).Methods({"GET"});
  r.HandleFunc("/txs", QueryTxsRequestHandlerFn(cliCtx)).Methods({"GET"});
  r.HandleFunc("/txs", BroadcastTxRequest(cliCtx)).Methods({"POST"});
  r.HandleFunc("/txs/encode", EncodeTxRequestHandlerFn(cliCtx)).Methods({"POST"});
  r.HandleFunc("/txs/decode", DecodeTxRequestHandlerFn(cliCtx)).Methods({"POST"});
}

platform::http::Handler QueryAccountRequestHandlerFn(const std::string&, CLIContext cliCtx) {
  return [cliCtx = std::move(cliCtx)](Request& r, ResponseWriter& w) {
    auto addr = framework::types::AccAddressFromBech32(frest::PathVar(r, "address"));
    // An address that does not decode is the caller's fault.
    if (!addr) return frest::WriteErrorResponse(w, 400, addr.error().Text());
    auto [ctx, ok] = frest::ParseQueryHeightOrReturnBadRequest(w, cliCtx, r);
    if (!ok) return;
    utils::ContextQuerier querier(ctx);
    // The chain answers an address it has never seen with a fresh account, so a failed look-up
    // is a real failure (engine unreachable, bad height, undecodable answer): it is reported,
    // never dressed up as an empty account.
    auto acc = keeper::AccountRetriever(querier).GetAccountWithHeight(*addr);
    if (!acc) return frest::WriteErrorResponse(w, 500, acc.error().Text());
    ctx = ctx.WithHeight(acc->second);
    frest::PostProcessResponse(w, ctx, std::shared_ptr<const types::Account>(acc->first));
  };
}

platform::http::Handler QueryTxRequestHandlerFn(CLIContext cliCtx) {
  return [cliCtx = std::move(cliCtx)](Request& r, ResponseWriter& w) {
    const std::string hashHexStr = frest::PathVar(r, "hash");
    auto [ctx, ok] = frest::ParseQueryHeightOrReturnBadRequest(w, cliCtx, r);
    if (!ok) return;
    // A hash that is not hexadecimal is the caller's fault, told before the node is asked.
    if (auto decoded = platform::encoding::HexDecode(hashHexStr); !decoded) {
      return frest::WriteErrorResponse(w, 400, decoded.error().Text());
    }
    auto output = utils::QueryTx(ctx, hashHexStr);
    if (!output) {
      // The engine names a missing transaction by its hash in upper case; compare in that case so
      // a hash written in lower case is a missing transaction too. Text that is not hexadecimal
      // fails in the decoder, whose message quotes the offending character (so "U" or a blank
      // would be found in it): that is a malformed hash, never a missing transaction.
      const std::string text = output.error().Text();
      const bool hex = !hashHexStr.empty() && std::all_of(hashHexStr.begin(), hashHexStr.end(), [](unsigned char c) {
        return std::isxdigit(c) != 0;
      });
      const int status = hex && text.find(Upper(hashHexStr)) != std::string::npos ? 404 : 500;
      return frest::WriteErrorResponse(w, status, text);
    }
    if (output->Empty()) {
      return frest::WriteErrorResponse(w, 404, fmt::format("no transaction found with hash {}", hashHexStr));
    }
    frest::PostProcessResponseBare(w, ctx, frest::RawJSON{output->MarshalJSON()});
  };
}

platform::http::Handler QueryTxsRequestHandlerFn(CLIContext cliCtx) {
  return [cliCtx = std::move(cliCtx)](Request& r, ResponseWriter& w) {
    if (auto p = r.ParseForm(); !p) {
      return frest::WriteErrorResponse(w, 400, fmt::format("failed to parse query parameters: {}", p.error().Text()));
    }
    if (const auto* h = r.Form().Find("height"); h && !h->empty()) {
      auto height = platform::gotext::ParseInt(h->front(), 10, 64);
      if (height && *height == 0) return genutil::client::rest::QueryGenesisTxs(cliCtx, w);
    }
    auto [ctx, ok] = frest::ParseQueryHeightOrReturnBadRequest(w, cliCtx, r);
    if (!ok) return;
    if (r.Form().Empty()) return frest::PostProcessResponseBare(w, ctx, frest::RawJSON{"null"});

    // Conditions are written into the engine's query text between quotes: a quote in a key or a
    // value would end the quoted text and let the request write conditions of its own.
    for (const auto& [key, values] : r.Form().Map()) {
      const std::string value = values.empty() ? std::string() : values.front();
      auto unescaped = platform::http::QueryUnescape(value);
      const std::string& v = unescaped ? *unescaped : value;
      if (key.find_first_of("'\"") != std::string::npos || v.find_first_of("'\"") != std::string::npos) {
        return frest::WriteErrorResponse(w, 400, fmt::format("query parameter {} must not contain quotes", key));
      }
      // Keys and the height are written without quotes: a key is an event name ("type.attribute")
      // and the height a number, so blanks or operators in either cannot add conditions.
      const bool keyOk = !key.empty() && std::all_of(key.begin(), key.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '.' || c == '_' || c == '-';
      });
      if (!keyOk) return frest::WriteErrorResponse(w, 400, fmt::format("invalid query parameter name {}", key));
      if (key == "tx.height" && (v.empty() || !std::all_of(v.begin(), v.end(), [](unsigned char c) {
                                   return std::isdigit(c);
                                 }))) {
        return frest::WriteErrorResponse(w, 400, "tx.height must be a number");
      }
    }
    auto args = frest::ParseHTTPArgsWithLimit(r, 30);
    if (!args) return frest::WriteErrorResponse(w, 400, args.error().Text());
    auto searchResult = utils::QueryTxsByEvents(ctx, args->tags, args->page, args->limit);
    if (!searchResult) return frest::WriteErrorResponse(w, 500, searchResult.error().Text());
    auto body = searchResult->MarshalJSON();
    if (!body) return frest::WriteErrorResponse(w, 500, body.error().Text());
    frest::PostProcessResponseBare(w, ctx, frest::RawJSON{std::move(*body)});
  };
}

platform::http::Handler BroadcastTxRequest(CLIContext cliCtx) {
  return [cliCtx = std::move(cliCtx)](Request& r, ResponseWriter& w) {
    std::string body;
    if (!frest::ReadRESTReqBody(w, r, body)) return;
    if (!cliCtx.Codec) return frest::WriteErrorResponse(w, 500, "client context has no codec");
    BroadcastReq req;
    if (auto d = cliCtx.Codec->UnmarshalJSON(body, req); !d) return frest::WriteErrorResponse(w, 400, d.error().Text());
    auto txBytes = cliCtx.Codec->MarshalBinaryLengthPrefixed(req.Tx);
    if (!txBytes) return frest::WriteErrorResponse(w, 500, txBytes.error().Text());
    const CLIContext ctx = cliCtx.WithBroadcastMode(req.Mode);
    auto res = ctx.BroadcastTx(*txBytes);
    if (!res) return frest::WriteErrorResponse(w, 500, res.error().Text());
    frest::PostProcessResponseBare(w, ctx, frest::RawJSON{res->MarshalJSON()});
  };
}

platform::http::Handler EncodeTxRequestHandlerFn(CLIContext cliCtx) {
  return [cliCtx = std::move(cliCtx)](Request& r, ResponseWriter& w) {
    std::string body;
    if (!frest::ReadRESTReqBody(w, r, body)) return;
    if (!cliCtx.Codec) return frest::WriteErrorResponse(w, 500, "client context has no codec");
    types::StdTx req;
    if (auto d = cliCtx.Codec->UnmarshalJSON(body, req); !d) return frest::WriteErrorResponse(w, 400, d.error().Text());
    auto txBytes = cliCtx.Codec->MarshalBinaryLengthPrefixed(req);
    if (!txBytes) return frest::WriteErrorResponse(w, 500, txBytes.error().Text());
    frest::PostProcessResponseBare(w, cliCtx, EncodeResp{platform::encoding::Base64Encode(*txBytes)});
  };
}

platform::http::Handler DecodeTxRequestHandlerFn(CLIContext cliCtx) {
  return [cliCtx = std::move(cliCtx)](Request& r, ResponseWriter& w) {
    std::string body;
    if (!frest::ReadRESTReqBody(w, r, body)) return;
    if (!cliCtx.Codec) return frest::WriteErrorResponse(w, 500, "client context has no codec");
    DecodeReq req;
    if (auto d = cliCtx.Codec->UnmarshalJSON(body, req); !d) return frest::WriteErrorResponse(w, 400, d.error().Text());
    auto txBytes = platform::encoding::Base64Decode(req.Tx);
    if (!txBytes) return frest::WriteErrorResponse(w, 400, txBytes.error().Text());
    types::StdTx stdTx;
    if (auto d = cliCtx.Codec->UnmarshalBinaryLengthPrefixed(*txBytes, stdTx); !d) {
      return frest::WriteErrorResponse(w, 400, d.error().Text());
    }
    frest::PostProcessResponse(w, cliCtx, DecodeResp{stdTx.Msgs, stdTx.Fee, stdTx.Signatures, stdTx.Memo});
  };
}

}  // namespace framework::x::auth::client::rest

// Reading REST requests and writing REST replies for the chain's REST server: the common part of
// every transaction request (`BaseReq`) and its checks, the JSON body reader, the error and gas
// replies, the query-parameter parsers and the result writers with or without the height
// wrapper {"height", "result"}.
//
// Every operation that answers a request writes exactly one reply when it fails and returns
// false (or an error, for ParseHTTPArgsWithLimit, which writes nothing); after a false result the
// caller writes nothing more. No state; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "framework/client/context/context.h"
#include "framework/types/dec_amino.h"
#include "framework/types/dec_coin.h"
#include "framework/types/stand_coin.h"
#include "framework/types/stand_coin_amino.h"
#include "platform/amino/amino.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace platform::amino {

// Coin lists of request bodies: a list of {"denom", "amount"}, null read as an empty list.
template <>
struct ExternalFields<framework::types::DecCoin> {
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using C = framework::types::DecCoin;
    return a::Fields("types.DecCoin", a::Field(1, "denom", &C::Denom), a::Field(2, "amount", &C::Amount));
  }
};
template <>
struct Json<framework::types::StandardCoins> {
  using C = framework::types::StandardCoin;
  static bool IsEmpty(const framework::types::StandardCoins& v) { return v.empty(); }
  static void Encode(const Codec& c, const framework::types::StandardCoins& v, json::Writer& w) {
    Json<std::vector<C>>::EncodePresent(c, v, w);
  }
  static Result<void> Decode(const Codec& c, const json::Node& n, framework::types::StandardCoins& v) {
    std::vector<C> out;
    if (auto r = Json<std::vector<C>>::Decode(c, n, out); !r) return r;
    v.assign(out.begin(), out.end());
    return {};
  }
};
template <>
struct Json<framework::types::DecCoins> {
  using C = framework::types::DecCoin;
  static bool IsEmpty(const framework::types::DecCoins& v) { return v.empty(); }
  static void Encode(const Codec& c, const framework::types::DecCoins& v, json::Writer& w) {
    Json<std::vector<C>>::EncodePresent(c, v, w);
  }
  static Result<void> Decode(const Codec& c, const json::Node& n, framework::types::DecCoins& v) {
    std::vector<C> out;
    if (auto r = Json<std::vector<C>>::Decode(c, n, out); !r) return r;
    v = framework::types::DecCoins(std::move(out));
    return {};
  }
};

}  // namespace platform::amino

namespace framework::types::rest {

using client::context::CLIContext;
using platform::http::Request;
using platform::http::ResponseWriter;

// The common part of every transaction request.
struct BaseReq {
  std::string From;
  std::string Memo;
  std::string ChainID;
  uint64_t AccountNumber = 0;
  uint64_t Sequence = 0;
  StandardCoins Fees;
  DecCoins GasPrices;
  std::string Gas;
  std::string GasAdjustment;
  bool Simulate = false;

  // A copy with its texts trimmed.
  BaseReq Sanitize() const;
  // True when the request may go on; otherwise an error reply (401, 400 or 402) was written.
  bool ValidateBasic(ResponseWriter& w) const;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("rest.BaseReq", a::Field(1, "from", &BaseReq::From), a::Field(2, "memo", &BaseReq::Memo),
                     a::Field(3, "chain_id", &BaseReq::ChainID),
                     a::Field(4, "account_number", &BaseReq::AccountNumber),
                     a::Field(5, "sequence", &BaseReq::Sequence), a::Field(6, "fees", &BaseReq::Fees),
                     a::Field(7, "gas_prices", &BaseReq::GasPrices), a::Field(8, "gas", &BaseReq::Gas),
                     a::Field(9, "gas_adjustment", &BaseReq::GasAdjustment),
                     a::Field(10, "simulate", &BaseReq::Simulate));
  }
};

// The five texts are trimmed of white space at both ends.
BaseReq NewBaseReq(std::string from, std::string memo, std::string chainID, std::string gas, std::string gasAdjustment,
                   uint64_t accNumber, uint64_t seq, StandardCoins fees, DecCoins gasPrices, bool simulate);

// {"error": text}; the code is always 0 and so left out.
struct ErrorResponse {
  int Code = 0;
  std::string Error;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("rest.ErrorResponse", a::Field(1, "code", &ErrorResponse::Code).OmitEmpty(),
                     a::Field(2, "error", &ErrorResponse::Error));
  }
};

struct GasEstimateResponse {
  uint64_t GasEstimate = 0;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("rest.GasEstimateResponse", a::Field(1, "gas_estimate", &GasEstimateResponse::GasEstimate));
  }
};

// Content-Type application/json, `status`, then {"error": text}.
void WriteErrorResponse(ResponseWriter& w, int status, std::string_view err);
// {"gas_estimate": "<gas>"} with status 200.
void WriteSimulationResponse(ResponseWriter& w, const platform::amino::Codec& cdc, uint64_t gas);

// Reads the whole body and decodes it as Amino JSON into `target`. A read error (a body past the
// server's limit included) gives 400 with the read error's text; a decoding error 400 "failed to
// decode JSON payload: <error>".
bool ReadRESTReqBody(ResponseWriter& w, Request& r, std::string& body);
template <class T>
bool ReadRESTReq(ResponseWriter& w, Request& r, const platform::amino::Codec& cdc, T& target) {
  std::string body;
  if (!ReadRESTReqBody(w, r, body)) return false;
  if (auto res = cdc.UnmarshalJSON(body, target); !res) {
    WriteErrorResponse(w, 400, "failed to decode JSON payload: " + res.error().Text());
    return false;
  }
  return true;
}

// 400 "'<text>' is not a valid uint64" on failure.
std::pair<uint64_t, bool> ParseUint64OrReturnBadRequest(ResponseWriter& w, std::string_view s);
// An empty text gives `defaultIfEmpty`; a parse failure 400 with the parser's error text.
std::pair<double, bool> ParseFloat64OrReturnBadRequest(ResponseWriter& w, std::string_view s, double defaultIfEmpty);
// The form value "height": empty sets the context's height to 0; a positive number sets it; 0
// keeps it; a negative one gives 400 "height must be equal or greater than zero"; text that is
// not a number 400 with the parser's error text.
std::pair<CLIContext, bool> ParseQueryHeightOrReturnBadRequest(ResponseWriter& w, CLIContext cliCtx, Request& r);

// A body that is already JSON bytes.
struct RawJSON {
  std::string bytes;
};

// Writes `body` (JSON bytes as they are) with Content-Type application/json and status 200.
void PostProcessResponseBare(ResponseWriter& w, const CLIContext& ctx, const RawJSON& body);
// Encodes `body` with the context's codec (indented when the context says so) and writes it; an
// encoding error gives 500 with its text.
template <class T>
void PostProcessResponseBare(ResponseWriter& w, const CLIContext& ctx, const T& body) {
  auto bz = ctx.MarshalJSON(body);
  if (!bz) {
    WriteErrorResponse(w, 500, bz.error().Text());
    return;
  }
  PostProcessResponseBare(w, ctx, RawJSON{std::move(*bz)});
}

// {"height": "<context height>", "result": <body>}; a negative context height gives 500
// "negative height in response".
void PostProcessResponse(ResponseWriter& w, const CLIContext& ctx, const RawJSON& body);
template <class T>
void PostProcessResponse(ResponseWriter& w, const CLIContext& ctx, const T& body) {
  if (ctx.Height < 0) {
    WriteErrorResponse(w, 500, "negative height in response");
    return;
  }
  auto bz = ctx.MarshalJSON(body);
  if (!bz) {
    WriteErrorResponse(w, 500, bz.error().Text());
    return;
  }
  PostProcessResponse(w, ctx, RawJSON{std::move(*bz)});
}

struct HTTPArgs {
  std::vector<std::string> tags;
  int page = 0;
  int limit = 0;
};
// The event conditions of the already-parsed form values (all keys but "page" and "limit"; the
// key "tx.height" as key=value, every other one as key='value'), the page (1 when absent) and the
// limit (`defaultLimit` when absent). Errors: "page must greater than 0", "limit must greater
// than 0", a number parser's error or an unescaping error.
platform::Result<HTTPArgs> ParseHTTPArgsWithLimit(Request& r, int defaultLimit);
// ParseHTTPArgsWithLimit with the default limit 30.
platform::Result<HTTPArgs> ParseHTTPArgs(Request& r);

}  // namespace framework::types::rest

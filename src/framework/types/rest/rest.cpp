#include "framework/types/rest/rest.h"

#include <fmt/format.h>

#include "framework/codec/codec.h"
#include "platform/gotext/strconv.h"
#include "platform/http/url.h"

namespace framework::types::rest {

namespace {
std::string Trim(std::string s) {
  const char* ws = " \t\n\r\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Only an empty amount or exactly "0" counts as zero here: "0.000000" is a fee someone wrote.
bool FeesZero(const StandardCoins& fees) {
  for (const auto& c : fees) {
    if (!c.Amount.empty() && c.Amount != "0") return false;
  }
  return true;
}

// "strconv.Atoi: ..." as the integer parser of the page and limit values reports it.
platform::Error AtoiError(const platform::Error& e) {
  std::string t = e.Text();
  if (t.rfind("strconv.ParseInt", 0) == 0) t = "strconv.Atoi" + t.substr(std::string("strconv.ParseInt").size());
  return platform::Error(t);
}
}  // namespace

BaseReq NewBaseReq(std::string from, std::string memo, std::string chainID, std::string gas, std::string gasAdjustment,
                   uint64_t accNumber, uint64_t seq, StandardCoins fees, DecCoins gasPrices, bool simulate) {
  BaseReq r;
  r.From = Trim(std::move(from));
  r.Memo = Trim(std::move(memo));
  r.ChainID = Trim(std::move(chainID));
  r.Gas = Trim(std::move(gas));
  r.GasAdjustment = Trim(std::move(gasAdjustment));
  r.AccountNumber = accNumber;
  r.Sequence = seq;
  r.Fees = std::move(fees);
  r.GasPrices = std::move(gasPrices);
  r.Simulate = simulate;
  return r;
}

BaseReq BaseReq::Sanitize() const {
  return NewBaseReq(From, Memo, ChainID, Gas, GasAdjustment, AccountNumber, Sequence, Fees, GasPrices, Simulate);
}

bool BaseReq::ValidateBasic(ResponseWriter& w) const {
  if (!Simulate) {
    if (ChainID.empty()) {
      WriteErrorResponse(w, 401, "chain-id required but not specified");
      return false;
    }
    if (!FeesZero(Fees) && !GasPrices.IsZero()) {
      WriteErrorResponse(w, 400, "cannot provide both fees and gas prices");
      return false;
    }
    if (!Fees.IsValid() && !GasPrices.IsValid()) {
      WriteErrorResponse(w, 402, "invalid fees or gas prices provided");
      return false;
    }
  }
  auto addr = AccAddressFromBech32(From);
  if (From.empty() || !addr) {
    WriteErrorResponse(w, 401, "invalid from address: " + From);
    return false;
  }
  return true;
}

void WriteErrorResponse(ResponseWriter& w, int status, std::string_view err) {
  w.Header().Set("Content-Type", "application/json");
  ErrorResponse res{0, std::string(err)};
  (void)platform::http::WriteWhole(w, status, framework::codec::Cdc().MustMarshalJSON(res));
}

void WriteSimulationResponse(ResponseWriter& w, const platform::amino::Codec& cdc, uint64_t gas) {
  auto bz = cdc.MarshalJSON(GasEstimateResponse{gas});
  if (!bz) {
    WriteErrorResponse(w, 500, bz.error().Text());
    return;
  }
  w.Header().Set("Content-Type", "application/json");
  (void)platform::http::WriteWhole(w, 200, *bz);
}

bool ReadRESTReqBody(ResponseWriter& w, Request& r, std::string& body) {
  auto b = r.ReadBody();
  if (!b) {
    WriteErrorResponse(w, 400, b.error().Text());
    return false;
  }
  body = std::move(*b);
  return true;
}

std::pair<uint64_t, bool> ParseUint64OrReturnBadRequest(ResponseWriter& w, std::string_view s) {
  auto n = platform::gotext::ParseUint(s, 10, 64);
  if (!n) {
    WriteErrorResponse(w, 400, fmt::format("'{}' is not a valid uint64", s));
    return {0, false};
  }
  return {*n, true};
}

std::pair<double, bool> ParseFloat64OrReturnBadRequest(ResponseWriter& w, std::string_view s, double defaultIfEmpty) {
  if (s.empty()) return {defaultIfEmpty, true};
  auto n = platform::gotext::ParseFloat(s, 64);
  if (!n) {
    WriteErrorResponse(w, 400, n.error().Text());
    return {0, false};
  }
  return {*n, true};
}

std::pair<CLIContext, bool> ParseQueryHeightOrReturnBadRequest(ResponseWriter& w, CLIContext cliCtx, Request& r) {
  const std::string heightStr = r.FormValue("height");
  if (heightStr.empty()) return {cliCtx.WithHeight(0), true};
  auto h = platform::gotext::ParseInt(heightStr, 10, 64);
  if (!h) {
    WriteErrorResponse(w, 400, h.error().Text());
    return {cliCtx, false};
  }
  if (*h < 0) {
    WriteErrorResponse(w, 400, "height must be equal or greater than zero");
    return {cliCtx, false};
  }
  if (*h > 0) cliCtx = cliCtx.WithHeight(*h);
  return {cliCtx, true};
}

void PostProcessResponseBare(ResponseWriter& w, const CLIContext&, const RawJSON& body) {
  w.Header().Set("Content-Type", "application/json");
  (void)platform::http::WriteWhole(w, 200, body.bytes);
}

void PostProcessResponse(ResponseWriter& w, const CLIContext& ctx, const RawJSON& body) {
  if (ctx.Height < 0) {
    WriteErrorResponse(w, 500, "negative height in response");
    return;
  }
  // {"height": "<n>", "result": <bytes as they are>}; indented as the context asks.
  std::string out = "{\"height\":\"" + std::to_string(ctx.Height) + "\",\"result\":" + body.bytes + "}";
  if (ctx.Indent) {
    auto ind = framework::codec::IndentJSON(out);
    if (!ind) {
      WriteErrorResponse(w, 500, ind.error().Text());
      return;
    }
    out = std::move(*ind);
  }
  w.Header().Set("Content-Type", "application/json");
  (void)platform::http::WriteWhole(w, 200, out);
}

platform::Result<HTTPArgs> ParseHTTPArgsWithLimit(Request& r, int defaultLimit) {
  HTTPArgs out;
  for (const auto& [key, values] : r.Form().Map()) {
    if (key == "page" || key == "limit") continue;
    std::string value = values.empty() ? "" : values.front();
    auto un = platform::http::QueryUnescape(value);
    if (!un) return std::unexpected(un.error());
    if (key == "tx.height") {
      out.tags.push_back(fmt::format("{}={}", key, *un));
    } else {
      out.tags.push_back(fmt::format("{}='{}'", key, *un));
    }
  }
  const std::string pageStr = r.FormValue("page");
  if (pageStr.empty()) {
    out.page = 1;
  } else {
    auto p = platform::gotext::ParseInt(pageStr, 10, 64);
    if (!p) return std::unexpected(AtoiError(p.error()));
    if (*p <= 0) return platform::Err("page must greater than 0");
    out.page = static_cast<int>(std::min<int64_t>(*p, INT32_MAX));
  }
  const std::string limitStr = r.FormValue("limit");
  if (limitStr.empty()) {
    out.limit = defaultLimit;
  } else {
    auto l = platform::gotext::ParseInt(limitStr, 10, 64);
    if (!l) return std::unexpected(AtoiError(l.error()));
    if (*l <= 0) return platform::Err("limit must greater than 0");
    out.limit = static_cast<int>(std::min<int64_t>(*l, INT32_MAX));
  }
  return out;
}

platform::Result<HTTPArgs> ParseHTTPArgs(Request& r) { return ParseHTTPArgsWithLimit(r, 30); }

}  // namespace framework::types::rest

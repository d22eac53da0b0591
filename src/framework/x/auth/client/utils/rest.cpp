// The REST half: the unsigned transaction or gas estimate of a transaction request, and gas
// estimation by simulation.
#include <algorithm>
#include <cmath>
#include <iostream>

#include <fmt/format.h>

#include "framework/client/flags/flags.h"
#include "framework/types/errors/errors.h"
#include "framework/types/stand_coin.h"
#include "framework/x/auth/client/utils/utils.h"

namespace framework::x::auth::client::utils {

namespace rest = framework::types::rest;
namespace flags = framework::client::flags;
namespace errs = framework::types::errors;
using platform::Err;
using platform::Result;

const platform::Error& errInvalidSigner() {
  static const auto* e = new platform::Error("tx intended signer does not match the given signer");
  return *e;
}

const platform::Error& errInvalidGasAdjustment() {
  static const auto* e = new platform::Error("invalid gas adjustment");
  return *e;
}

void WriteGenerateStdTxResponse(platform::http::ResponseWriter& w, const CLIContext& cliCtx, const rest::BaseReq& br,
                                std::vector<MsgPtr> msgs) {
  auto [gasAdj, ok] = rest::ParseFloat64OrReturnBadRequest(w, br.GasAdjustment, flags::DefaultGasAdjustment);
  if (!ok) return;

  auto gas = flags::ParseGas(br.Gas);
  if (!gas) {
    rest::WriteErrorResponse(w, 400, gas.error().Text());
    return;
  }
  const auto [simAndExec, gasLimit] = *gas;

  if (!cliCtx.Codec) {
    rest::WriteErrorResponse(w, 500, "client context has no codec");
    return;
  }
  // Fees arrive in standard units; the transaction carries base units. A fee that cannot be
  // converted raises, and the server's guard answers 500 with its text.
  auto fees = framework::types::FormatStands2Coins(br.Fees);
  // Gas prices that are no coins (a negative amount) are the caller's fault: the fee computed from
  // them would raise later, and the caller would read a failure of the node.
  if (std::any_of(br.GasPrices.begin(), br.GasPrices.end(), [](const auto& c) { return c.Amount.IsNegative(); })) {
    rest::WriteErrorResponse(w, 400, "invalid fees or gas prices provided");
    return;
  }

  TxBuilder txBldr = types::NewTxBuilder(GetTxEncoder(*cliCtx.Codec), br.AccountNumber, br.Sequence, gasLimit, gasAdj,
                                         br.Simulate, br.ChainID, br.Memo, std::move(fees), br.GasPrices);

  if (br.Simulate || simAndExec) {
    if (gasAdj < 0) {
      rest::WriteErrorResponse(w, 400, errInvalidGasAdjustment().Text());
      return;
    }
    auto enriched = EnrichWithGas(txBldr, cliCtx, msgs);
    if (!enriched) {
      rest::WriteErrorResponse(w, SimulationRefused(enriched.error()) ? 400 : 500, enriched.error().Text());
      return;
    }
    txBldr = std::move(*enriched);
    if (br.Simulate) {
      rest::WriteSimulationResponse(w, *cliCtx.Codec, txBldr.Gas());
      return;
    }
  }

  auto stdMsg = txBldr.BuildSignMsg(std::move(msgs));
  if (!stdMsg) {
    rest::WriteErrorResponse(w, 400, stdMsg.error().Text());
    return;
  }
  StdTx tx = types::NewStdTx(stdMsg->Msgs, stdMsg->Fee, {}, stdMsg->Memo);
  auto output = cliCtx.Codec->MarshalJSON(tx);
  if (!output) {
    rest::WriteErrorResponse(w, 500, output.error().Text());
    return;
  }
  w.Header().Set("Content-Type", "application/json");
  if (auto r = w.Write(*output); !r) std::cerr << fmt::format("could not write response: {}\n", r.error().Text());
}

Result<TxBuilder> EnrichWithGas(const TxBuilder& txBldr, const CLIContext& cliCtx, const std::vector<MsgPtr>& msgs) {
  auto sim = simulateMsgs(txBldr, cliCtx, msgs);
  if (!sim) return std::unexpected(sim.error());
  return txBldr.WithGas(sim->second);
}

bool SimulationRefused(const platform::Error& e) {
  if (e.Codespace().empty() && e.Code() == 0) return false;
  return !errs::Is(errs::ErrPanic, &e) && !(e.Code() == errs::internalABCICode && e.Codespace() == errs::internalABCICodespace);
}

framework::types::TxEncoder GetTxEncoder(const platform::amino::Codec& cdc) {
  if (auto enc = framework::types::GetConfig().GetTxEncoder()) return enc;
  return types::DefaultTxEncoder(cdc);
}

Result<std::pair<uint64_t, uint64_t>> simulateMsgs(const TxBuilder& txBldr, const CLIContext& cliCtx,
                                                   const std::vector<MsgPtr>& msgs) {
  auto txBytes = txBldr.BuildTxForSim(msgs);
  // A request that makes no transaction (no chain id, both fees and gas prices) is refused as
  // the node would refuse it.
  if (!txBytes) return Err(platform::Error(errs::ErrInvalidRequest.Codespace(), errs::ErrInvalidRequest.Code(), txBytes.error().Text()));
  if (!cliCtx.Codec) return Err("client context has no codec");
  CLIContext ctx = cliCtx;
  QueryFunc query = [ctx](const std::string& path, platform::ByteView data) -> Result<std::pair<platform::Bytes, int64_t>> {
    auto r = ctx.QueryWithData(path, data);
    if (!r) return std::unexpected(r.error());
    return std::make_pair(std::move(r->value), r->height);
  };
  return CalculateGas(query, *cliCtx.Codec, *txBytes, txBldr.GasAdjustment());
}

Result<uint64_t> parseQueryResponse(const platform::amino::Codec& cdc, platform::ByteView rawRes) {
  uint64_t gasUsed = 0;
  if (auto r = cdc.UnmarshalBinaryLengthPrefixed(rawRes, gasUsed); !r) return std::unexpected(r.error());
  return gasUsed;
}

Result<std::pair<uint64_t, uint64_t>> CalculateGas(const QueryFunc& queryFunc, const platform::amino::Codec& cdc,
                                                   platform::ByteView txBytes, double adjustment) {
  auto rawRes = queryFunc(SimulatePath, txBytes);
  if (!rawRes) return std::unexpected(rawRes.error());
  auto estimate = parseQueryResponse(cdc, rawRes->first);
  if (!estimate) return std::unexpected(estimate.error());
  const double product = adjustment * static_cast<double>(*estimate);
  // 2^64 is exactly representable; a product at or beyond it (or negative, or NaN) has no
  // unsigned 64-bit value, and converting it would give an arbitrary gas.
  constexpr double kTwoTo64 = 18446744073709551616.0;
  if (!(product >= 0) || product >= kTwoTo64) {
    return Err(fmt::format("gas estimate {} times adjustment {} is outside the range of gas", *estimate, adjustment));
  }
  return std::make_pair(*estimate, static_cast<uint64_t>(product));
}

}  // namespace framework::x::auth::client::utils

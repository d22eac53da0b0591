// Committed transactions by hash and by event conditions, with their block times.
#include <cmath>

#include <fmt/format.h>

#include "engine/rpc/client/http.h"
#include "engine/rpc/core/types/responses.h"
#include "framework/x/auth/client/utils/utils.h"
#include "platform/encoding/hex.h"
#include "platform/gotext/time.h"

namespace framework::x::auth::client::utils {

namespace ctypes = engine::rpc::core::types;
using framework::types::TxResponse;
using platform::Err;
using platform::Result;

Result<std::string> SearchTxsResult::MarshalJSON() const {
  std::string out = fmt::format(
      R"({{"total_count":"{}","count":"{}","page_number":"{}","page_total":"{}","limit":"{}","txs":[)", TotalCount,
      Count, PageNumber, PageTotal, Limit);
  for (size_t i = 0; i < Txs.size(); ++i) {
    if (i) out += ',';
    out += Txs[i].MarshalJSON();
  }
  out += "]}";
  return out;
}

Result<SearchTxsResult> QueryTxsByEvents(const CLIContext& cliCtx, const std::vector<std::string>& events, int page,
                                         int limit) {
  if (events.empty()) return Err("must declare at least one event to search");
  if (page <= 0) return Err("page must greater than 0");
  if (limit <= 0) return Err("limit must greater than 0");

  std::string query;
  for (size_t i = 0; i < events.size(); ++i) {
    if (i) query += " AND ";
    query += events[i];
  }

  auto node = cliCtx.GetNode();
  if (!node) return std::unexpected(node.error());
  const bool prove = !cliCtx.TrustNode;
  auto resTxs = (*node)->TxSearch(query, prove, page, limit);
  if (!resTxs) return std::unexpected(resTxs.error());

  if (prove) {
    for (const auto& tx : (*resTxs)->Txs) {
      if (auto r = ValidateTxResult(cliCtx, tx); !r) return std::unexpected(r.error());
    }
  }
  auto resBlocks = getBlocksForTxResults(cliCtx, (*resTxs)->Txs);
  if (!resBlocks) return std::unexpected(resBlocks.error());
  if (!cliCtx.Codec) return Err("client context has no codec");
  auto txs = formatTxResults(*cliCtx.Codec, (*resTxs)->Txs, *resBlocks);
  if (!txs) return std::unexpected(txs.error());

  SearchTxsResult out;
  out.TotalCount = (*resTxs)->TotalCount;
  out.Count = static_cast<int64_t>(txs->size());
  out.PageNumber = page;
  out.PageTotal = static_cast<int64_t>(std::ceil(static_cast<double>(out.TotalCount) / static_cast<double>(limit)));
  out.Limit = limit;
  out.Txs = std::move(*txs);
  return out;
}

Result<TxResponse> QueryTx(const CLIContext& cliCtx, std::string_view hashHexStr) {
  auto hash = platform::encoding::HexDecode(hashHexStr);
  if (!hash) return std::unexpected(hash.error());
  auto node = cliCtx.GetNode();
  if (!node) return std::unexpected(node.error());
  auto resTx = (*node)->Tx(*hash, !cliCtx.TrustNode);
  if (!resTx) return std::unexpected(resTx.error());
  if (!cliCtx.TrustNode) {
    if (auto r = ValidateTxResult(cliCtx, **resTx); !r) return std::unexpected(r.error());
  }
  std::vector<ctypes::ResultTx> one{**resTx};
  auto resBlocks = getBlocksForTxResults(cliCtx, one);
  if (!resBlocks) return std::unexpected(resBlocks.error());
  if (!cliCtx.Codec) return Err("client context has no codec");
  auto block = resBlocks->find((*resTx)->Height);
  if (block == resBlocks->end() || !block->second) return Err("block of the transaction not found");
  return formatTxResult(*cliCtx.Codec, **resTx, *block->second);
}

Result<void> ValidateTxResult(const CLIContext& cliCtx, const ctypes::ResultTx& res) {
  if (cliCtx.TrustNode) return {};
  auto check = cliCtx.Verify(res.Height);
  if (!check) return std::unexpected(check.error());
  if (!res.Proof) return Err("transaction result has no proof");
  if (!*check || !(*check)->Header) return Err("certified header is missing");
  return res.Proof->Validate((*check)->Header->DataHash);
}

Result<BlocksByHeight> getBlocksForTxResults(const CLIContext& cliCtx, const std::vector<ctypes::ResultTx>& resTxs) {
  auto node = cliCtx.GetNode();
  if (!node) return std::unexpected(node.error());
  BlocksByHeight resBlocks;
  for (const auto& resTx : resTxs) {
    if (resBlocks.contains(resTx.Height)) continue;
    auto resBlock = (*node)->Block(resTx.Height);
    if (!resBlock) return std::unexpected(resBlock.error());
    resBlocks[resTx.Height] = *resBlock;
  }
  return resBlocks;
}

Result<std::vector<TxResponse>> formatTxResults(const platform::amino::Codec& cdc,
                                                const std::vector<ctypes::ResultTx>& resTxs,
                                                const BlocksByHeight& resBlocks) {
  std::vector<TxResponse> out;
  out.reserve(resTxs.size());
  for (const auto& resTx : resTxs) {
    auto block = resBlocks.find(resTx.Height);
    if (block == resBlocks.end() || !block->second) return Err("block of the transaction not found");
    auto r = formatTxResult(cdc, resTx, *block->second);
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

Result<TxResponse> formatTxResult(const platform::amino::Codec& cdc, const ctypes::ResultTx& resTx,
                                  const ctypes::ResultBlock& resBlock) {
  auto tx = parseTx(cdc, resTx.Tx);
  if (!tx) return std::unexpected(tx.error());
  auto txJSON = cdc.MarshalJSON(**tx);
  if (!txJSON) return std::unexpected(txJSON.error());
  std::string timestamp;
  if (resBlock.Block) timestamp = resBlock.Block->Header.Time.Format(platform::gotext::kRFC3339);
  return framework::types::NewResponseResultTx(&resTx, std::move(*txJSON), std::move(timestamp));
}

Result<std::shared_ptr<StdTx>> parseTx(const platform::amino::Codec& cdc, platform::ByteView txBytes) {
  auto tx = std::make_shared<StdTx>();
  if (auto r = cdc.UnmarshalBinaryLengthPrefixed(txBytes, *tx); !r) return std::unexpected(r.error());
  return tx;
}

}  // namespace framework::x::auth::client::utils

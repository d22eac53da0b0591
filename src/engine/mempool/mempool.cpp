#include "engine/mempool/mempool.h"

#include <fmt/format.h>

#include "platform/encoding/varint.h"

namespace engine::mempool {

namespace {
// The error kinds carry a codespace of their own so that callers can tell them apart whatever
// the text; the texts are what users and peers see.
constexpr std::string_view kCodespace = "mempool";
enum Kind : uint32_t { kTooLarge = 1, kFull = 2, kPreCheck = 3, kInCache = 4 };

bool IsKind(const platform::Error& e, Kind k) {
  for (const platform::Error* c = &e; c; c = c->Cause()) {
    if (c->Codespace() == kCodespace && c->Code() == k) return true;
  }
  return false;
}
}  // namespace

platform::Error ErrTxTooLarge(int64_t max, int64_t actual) {
  return platform::Error(std::string(kCodespace), kTooLarge,
                         fmt::format("Tx too large. Max size is {}, but got {}", max, actual));
}

platform::Error ErrMempoolIsFull(int64_t numTxs, int64_t maxTxs, int64_t txsBytes,
                                 int64_t maxTxsBytes) {
  return platform::Error(
      std::string(kCodespace), kFull,
      fmt::format("mempool is full: number of txs {} (max: {}), total txs bytes {} (max: {})",
                  numTxs, maxTxs, txsBytes, maxTxsBytes));
}

platform::Error ErrPreCheck(const platform::Error& reason) {
  return platform::Error(std::string(kCodespace), kPreCheck, reason.Text());
}

const platform::Error& ErrTxInCache() {
  static const auto* e =
      new platform::Error(std::string(kCodespace), kInCache, "tx already exists in cache");
  return *e;
}

bool IsErrTxTooLarge(const platform::Error& e) { return IsKind(e, kTooLarge); }
bool IsErrMempoolIsFull(const platform::Error& e) { return IsKind(e, kFull); }
bool IsPreCheckError(const platform::Error& e) { return IsKind(e, kPreCheck); }

int64_t AminoEncodedSize(const types::Tx& tx) {
  const auto n = static_cast<uint64_t>(tx.size());
  return static_cast<int64_t>(n + platform::encoding::UvarintSize(n) + 1);
}

PreCheckFunc PreCheckAminoMaxBytes(int64_t maxBytes) {
  return [maxBytes](const types::Tx& tx) -> platform::Result<void> {
    const int64_t size = AminoEncodedSize(tx);
    if (size > maxBytes) {
      return platform::Err(fmt::format(
          "tx size (including amino overhead) is too big: {}, max: {}", size, maxBytes));
    }
    return {};
  };
}

PostCheckFunc PostCheckMaxGas(int64_t maxGas) {
  return [maxGas](const types::Tx&,
                  const abci::types::ResponseCheckTx& res) -> platform::Result<void> {
    if (maxGas == -1) return {};
    if (res.GasWanted < 0) {
      return platform::Err(fmt::format("gas wanted {} is negative", res.GasWanted));
    }
    if (res.GasWanted > maxGas) {
      return platform::Err(
          fmt::format("gas wanted {} is greater than max gas {}", res.GasWanted, maxGas));
    }
    return {};
  };
}

}  // namespace engine::mempool

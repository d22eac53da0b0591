#include "engine/abci/example/counter.h"

#include <fmt/format.h>

namespace engine::abci::example {

namespace {
// Decodes a big-endian number of at most 8 bytes (shorter ones are padded at the front).
bool DecodeNumber(const platform::Bytes& tx, uint64_t* out) {
  if (tx.size() > 8) return false;
  uint64_t v = 0;
  for (uint8_t b : tx) v = (v << 8) | b;
  *out = v;
  return true;
}
}  // namespace

platform::Bytes CounterTx(uint64_t n) {
  platform::Bytes b(8);
  for (int i = 7; i >= 0; --i) {
    b[i] = static_cast<uint8_t>(n & 0xff);
    n >>= 8;
  }
  return b;
}

types::ResponseInfo CounterApplication::Info(const types::RequestInfo&) {
  types::ResponseInfo res;
  res.Data = fmt::format("{{\"hashes\":{},\"txs\":{}}}", hashCount_.load(), txCount_.load());
  return res;
}

types::ResponseCheckTx CounterApplication::CheckTx(const types::RequestCheckTx& req) {
  ++checkCount_;
  if (req.Type == types::CheckTxType::Recheck) ++recheckCount_;
  types::ResponseCheckTx res;
  if (!serial_) return res;
  uint64_t v = 0;
  if (!DecodeNumber(req.Tx, &v)) {
    res.Code = CodeTypeEncodingError;
    res.Log = fmt::format("Max tx size is 8 bytes, got {}", req.Tx.size());
    return res;
  }
  if (v < static_cast<uint64_t>(txCount_.load())) {
    res.Code = CodeTypeBadNonce;
    res.Log = fmt::format("Invalid nonce. Expected >= {}, got {}", txCount_.load(), v);
  }
  return res;
}

types::ResponseDeliverTx CounterApplication::DeliverTx(const types::RequestDeliverTx& req) {
  types::ResponseDeliverTx res;
  if (serial_) {
    uint64_t v = 0;
    if (!DecodeNumber(req.Tx, &v)) {
      res.Code = CodeTypeEncodingError;
      res.Log = fmt::format("Max tx size is 8 bytes, got {}", req.Tx.size());
      return res;
    }
    if (v != static_cast<uint64_t>(txCount_.load())) {
      res.Code = CodeTypeBadNonce;
      res.Log = fmt::format("Invalid nonce. Expected {}, got {}", txCount_.load(), v);
      return res;
    }
  }
  ++txCount_;
  return res;
}

types::ResponseCommit CounterApplication::Commit() {
  ++hashCount_;
  types::ResponseCommit res;
  if (txCount_.load() != 0) res.Data = CounterTx(static_cast<uint64_t>(txCount_.load()));
  return res;
}

}  // namespace engine::abci::example

// Decoding helpers shared by the bridge's calls, and the transaction request form: every
// transaction first reads the sender's account number and sequence, then sends `base_req` and
// `wallet` beside its own members.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "client/chain/bridge.h"
#include "client/chain/records.h"
#include "platform/json/record.h"

namespace platform::amino {
class Codec;
}

namespace client::chain {

// The Amino codec of the plain records the bridge exchanges (request bases, key records); they
// hold no registered interfaces, so it needs no registrations. Read-only, shared by all threads.
const platform::amino::Codec& PlainCodec();

// Decodes a 200 body of the `HttpCall` scheme (`CallChainErr`, logged, when it does not decode).
template <class T>
platform::Result<T> DecodeHttp(const Bridge& b, const Route& r, std::string_view body) {
  T out{};
  if (auto ok = platform::json::Unmarshal(body, out); !ok) return std::unexpected(b.HttpDecodeErr(r, ok.error()));
  return out;
}

// Decodes a 200 body of the direct scheme (`JsonUnmarshalErr`, logged, when it does not decode).
template <class T>
platform::Result<T> DecodeDirect(const Bridge& b, const Route& r, std::string_view body) {
  T out{};
  if (auto ok = platform::json::Unmarshal(body, out); !ok) return std::unexpected(b.DirectDecodeErr(r, ok.error()));
  return out;
}

// Decodes a JSON text held in a reply member; `JsonUnmarshalErr` (logged) when it does not.
template <class T>
platform::Result<T> DecodeData(const Bridge& b, const Route& r, std::string_view text) {
  return DecodeDirect<T>(b, r, text);
}

// A decimal integer text, or nothing when it is not one.
std::optional<int64_t> ParseTotal(std::string_view text);

// The common part of a transaction request as the REST server reads it (Amino JSON of the
// framework's request base: integers as decimal texts).
struct TxBase {
  std::string from;
  std::string memo;
  // The chain's id; the look-ups that carry an empty base request leave it empty.
  std::string chain_id = "copyright";
  uint64_t account_number = 0;
  uint64_t sequence = 0;
  // Fee amount in standard units of "kqz", sent as the one fee coin when set.
  std::optional<std::string> fee;
  // The JSON text of `base_req`; without a fee, "fees" is an empty list.
  std::string Json() const;
};

// Reads the sender's account number and sequence (`AuthAccount`, whose failure is returned).
platform::Result<TxBase> NewTxBase(const Bridge& b, const std::string& from);

// The JSON text of `wallet`.
std::string WalletJson(const std::string& key_name, const std::string& passphrase);

// A JSON object written member by member in the order given; values are JSON texts.
class Body {
 public:
  Body& Text(std::string_view key, std::string_view value);
  Body& Raw(std::string_view key, std::string_view json);
  std::string Done() const { return out_ + "}"; }

 private:
  std::string out_ = "{";
};

// The JSON string literal of `s`.
std::string Quote(std::string_view s);

// A raw log other than "" or "[]" is the failure of a delivered transaction.
platform::Result<TxReply> CheckRawLog(TxReply reply);

// Posts a transaction with the `HttpCall` scheme and decodes its broadcast reply; the raw log
// is judged unless `judge_raw_log` is false.
platform::Result<TxReply> PostTx(const Bridge& b, Route route, bool judge_raw_log = true);
// The same with the direct scheme.
platform::Result<TxReply> PostTxDirect(const Bridge& b, Route route);

}  // namespace client::chain

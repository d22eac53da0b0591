#include "client/chain/tx.h"

#include <charconv>

#include "client/chain/account.h"
#include "framework/types/rest/rest.h"
#include "platform/amino/amino.h"
#include "platform/json/writer.h"
#include "util/trerr/trerr.h"

namespace client::chain {
using platform::Result;

std::optional<int64_t> ParseTotal(std::string_view text) {
  // Longer texts cannot be an int64; refusing them first keeps the parse bounded.
  if (text.empty() || text.size() > 20) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

const platform::amino::Codec& PlainCodec() {
  static const platform::amino::Codec codec;
  return codec;
}

std::string Quote(std::string_view s) {
  std::string out;
  platform::json::AppendString(out, s, true);
  return out;
}

Body& Body::Raw(std::string_view key, std::string_view json) {
  if (out_.size() > 1) out_ += ',';
  platform::json::AppendString(out_, key, true);
  out_ += ':';
  out_ += json;
  return *this;
}

Body& Body::Text(std::string_view key, std::string_view value) { return Raw(key, Quote(value)); }

std::string TxBase::Json() const {
  framework::types::rest::BaseReq req;
  req.From = from;
  req.Memo = memo;
  req.ChainID = chain_id;
  req.AccountNumber = account_number;
  req.Sequence = sequence;
  if (fee) req.Fees.push_back(framework::types::StandardCoin{"kqz", *fee});
  std::string out = PlainCodec().MustMarshalJSON(req);
  // An empty coin list is written as null; the chain's requests carry it as an empty list.
  if (!fee) {
    constexpr std::string_view kNull = "\"fees\":null";
    if (auto at = out.find(kNull); at != std::string::npos) out.replace(at, kNull.size(), "\"fees\":[]");
  }
  return out;
}

Result<TxBase> NewTxBase(const Bridge& b, const std::string& from) {
  auto acc = AuthAccount(b, from);
  if (!acc) return std::unexpected(acc.error());
  TxBase base;
  base.from = from;
  base.account_number = acc->result.value.account_number;
  base.sequence = acc->result.value.sequence;
  return base;
}

std::string WalletJson(const std::string& key_name, const std::string& passphrase) {
  return Body().Text("from_name", key_name).Text("passphrase", passphrase).Done();
}

Result<TxReply> CheckRawLog(TxReply reply) {
  if (!reply.raw_log.empty() && reply.raw_log != "[]") {
    return std::unexpected(::util::trerr::TransError(reply.raw_log));
  }
  return reply;
}

Result<TxReply> PostTx(const Bridge& b, Route route, bool judge_raw_log) {
  route.method = "POST";
  auto body = b.HttpCall(route);
  if (!body) return std::unexpected(body.error());
  auto reply = DecodeHttp<TxReply>(b, route, *body);
  if (!reply) return reply;
  if (!judge_raw_log) return reply;
  return CheckRawLog(std::move(*reply));
}

Result<TxReply> PostTxDirect(const Bridge& b, Route route) {
  route.method = "POST";
  auto body = b.Direct(route);
  if (!body) return std::unexpected(body.error());
  auto reply = DecodeDirect<TxReply>(b, route, *body);
  if (!reply) return reply;
  return CheckRawLog(std::move(*reply));
}

}  // namespace client::chain

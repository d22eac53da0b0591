#include "chain/node/client/rest/common.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "chain/db/blockchain/queries.h"
#include "chain/db/client/sequence.h"
#include "chain/db/db.h"
#include "chain/db/log.h"
#include "chain/node/handler.h"
#include "chain/util/outer_ip.h"
#include "chain/util/price.h"
#include "framework/client/flags/flags.h"
#include "framework/crypto/keys/account_manage.h"
#include "framework/types/errors/errors.h"
#include "framework/types/stand_coins_checked.h"
#include "framework/types/stand_coin.h"
#include "framework/x/auth/client/utils/utils.h"
#include "framework/x/auth/types/stdtx.h"
#include "framework/x/bank/internal/types/types.h"
#include "platform/encoding/hex.h"
#include "platform/json/record.h"
#include "platform/json/writer.h"

namespace chain::node::client::rest {

namespace fr = framework::types::rest;
namespace auth = framework::x::auth::types;
using platform::sql::Sql;
using platform::sql::SqlText;

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

platform::Result<void> InsertTradeRequest(const Services& s, const chain::db::blockchain::TradeInfor& row) {
  auto bl = s.dbs.Raw().GetDbConnection();
  if (!bl) return std::unexpected(bl.error());
  return chain::db::blockchain::InsertTradeRequest(**bl, row);
}

platform::Result<void> InsertMortgageRequest(const Services& s, const chain::db::blockchain::MortgForCopyright& row) {
  auto bl = s.dbs.Raw().GetDbConnection();
  if (!bl) return std::unexpected(bl.error());
  return chain::db::blockchain::InsertMortgageRequest(**bl, row);
}

std::optional<int64_t> IntOf(const platform::sql::Value& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return *i;
  return std::nullopt;
}

engine::libs::log::LoggerPtr Log() { return chain::db::IndexLog(); }

platform::sql::Database* Bl(const Services& s) { return s.dbs.bl().get(); }
platform::sql::Database* Cl(const Services& s) { return s.dbs.cl().get(); }
platform::sql::Database* P2(const Services& s) { return s.dbs.p2().get(); }

platform::Result<framework::types::AccAddress> ParseAccount(std::string_view text) {
  if (text.empty()) return framework::types::AccAddress();
  return framework::types::AccAddressFromBech32(text);
}

std::string Var(const Request& r, std::string_view name) {
  auto it = r.Vars().find(name);
  return it == r.Vars().end() ? std::string() : it->second;
}

std::string CheckPrice(std::string_view text) {
  auto ok = chain::util::JudgePrice(text);
  if (!ok) return std::string(ParseCoinError);
  if (!*ok) return std::string(LowerMinCoin);
  return {};
}

// --- Route records.

void WriteError(ResponseWriter& w, int status, std::string_view text) { fr::WriteErrorResponse(w, status, text); }

void WriteRecordOK(ResponseWriter& w, const CLIContext& ctx, std::string data, int64_t total) {
  if (ctx.Indent) return fr::PostProcessResponseBare(w, ctx, queryResponse{1, "", std::move(data), total});
  // The codec's own bytes for this record (64-bit integers as decimal texts), written in one
  // buffer: the lists send it for every page.
  std::string out;
  out.reserve(data.size() + data.size() / 8 + 64);
  out += R"({"status":"1","message":"","data":)";
  platform::json::AppendString(out, data, true);
  out += R"(,"total":")";
  out += std::to_string(total);
  out += R"("})";
  fr::PostProcessResponseBare(w, ctx, fr::RawJSON{std::move(out)});
}

void WriteRecordFail(ResponseWriter& w, const CLIContext& ctx, int httpStatus, std::string_view message) {
  auto bz = ctx.Codec->MarshalJSON(queryResponse{0, std::string(message), "", 0});
  WriteError(w, httpStatus, bz ? *bz : std::string(message));
}

void WriteSensitiveRecordFail(ResponseWriter& w, const CLIContext& ctx, int httpStatus, std::string_view message) {
  auto bz = ctx.Codec->MarshalJSON(querySensitive{0, std::string(message), ""});
  WriteError(w, httpStatus, bz ? *bz : std::string(message));
}

// --- Request reading.

bool ReadBodyAndDecode(ResponseWriter& w, Request& r, const CLIContext&, std::string& body,
                       const std::function<platform::Result<void>(const std::string&)>& decode) {
  if (!fr::ReadRESTReqBody(w, r, body)) return false;
  if (auto res = decode(body); !res) {
    WriteError(w, 400, "failed to decode JSON payload: " + res.error().Text());
    return false;
  }
  return true;
}

namespace {
// The plain decoder's view of a body: only its "wallet" member is read, every other key ignored.
struct walletJSON {
  std::string FromName;
  std::string Passphrase;
  static constexpr auto JsonFields() {
    return platform::json::Fields("types.Wallet", platform::json::Field("from_name", &walletJSON::FromName),
                                  platform::json::Field("passphrase", &walletJSON::Passphrase));
  }
};
struct walletBody {
  walletJSON Wallet;
  static constexpr auto JsonFields() {
    return platform::json::Fields("rest.walletBody", platform::json::Field("wallet", &walletBody::Wallet));
  }
};
}  // namespace

platform::Result<types::Wallet> ReadWallet(std::string_view body) {
  walletBody decoded;
  if (auto r = platform::json::Unmarshal(body, decoded); !r) return std::unexpected(r.error());
  return types::Wallet{std::move(decoded.Wallet.FromName), std::move(decoded.Wallet.Passphrase)};
}

// --- Hexadecimal forms and escrow addresses.

std::string formatTxString(platform::ByteView tx) { return platform::encoding::HexEncode(tx); }

platform::Bytes formatStringTx(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  platform::Bytes out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = digit(text[i]);
    int lo = i + 1 < text.size() ? digit(text[i + 1]) : -2;
    if (hi < 0 || lo < 0) {
      std::printf("格式化失败 %s\n", lo == -2 && hi >= 0 ? "encoding/hex: odd length hex string"
                                                           : "encoding/hex: invalid byte");
      std::fflush(stdout);
      break;
    }
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

platform::Result<std::string> GetDataHashAccount(std::string_view dataHash) { return GetTxHashAccount(dataHash); }

const ::util::decimal::Decimal& ChargeRateLow() {
  static const auto* d = new auto(::util::decimal::RequireFromString("0.002"));
  return *d;
}
const ::util::decimal::Decimal& ChargeRateHigh() {
  static const auto* d = new auto(::util::decimal::RequireFromString("0.8"));
  return *d;
}

std::string OuterIP(const Services& s) { return chain::util::GetOuterIP(s.outerIpEndpoints); }

// --- Balance check.

std::pair<bool, std::string> judgeBalance(const CLIContext& ctx, std::string_view account,
                                          const framework::types::Coin& required) {
  // The address text goes into the query as it is; a text that is no address holds no coins.
  std::string params;
  {
    nlohmann::json p = {{"Address", std::string(account)}};
    params = p.dump();
  }
  auto res = ctx.QueryWithData("custom/bank/balances", platform::ToBytes(params));
  if (!res) {
    if (account.empty()) return {false, std::string(AccountInsufficient)};
    return {false, std::string(QueryChainInforError)};
  }
  auto j = nlohmann::json::parse(std::string(res->value.begin(), res->value.end()), nullptr, false);
  if (j.is_discarded() || !(j.is_array() || j.is_null())) return {false, std::string(UnmarshalError)};
  std::string shown;
  bool enough = false;
  if (j.is_array()) {
    for (const auto& c : j) {
      if (!c.is_object() || !c.contains("denom") || !c.contains("amount")) return {false, std::string(UnmarshalError)};
      if (!c["denom"].is_string() || !c["amount"].is_string()) return {false, std::string(UnmarshalError)};
      const auto denom = c["denom"].get<std::string>();
      const auto amountText = c["amount"].get<std::string>();
      auto [amount, ok] = framework::types::Int::NewIntFromString(amountText);
      if (!ok) return {false, std::string(UnmarshalError)};
      if (!shown.empty()) shown += ",";
      shown += amountText + denom;
      if (denom == required.Denom && amount.GTE(required.Amount)) enough = true;
    }
  }
  std::printf("获取到的账号余额为 %s\n", shown.c_str());
  std::fflush(stdout);
  if (!enough) return {false, std::string(AccountInsufficient)};
  return {true, ""};
}

// --- Existence checks.

platform::Result<bool> CountAtLeastOne(const platform::Result<platform::sql::Reader>& db, const SqlText& stmt,
                                       bool logToChain, std::string_view failText) {
  if (!db) return std::unexpected(db.error());
  auto fail = [&](const platform::Error& e) -> platform::Result<bool> {
    if (logToChain) {
      Log()->Error(failText, {"err", e.Text()});
    } else {
      std::printf("%s %s\n", std::string(failText).c_str(), e.Text().c_str());
      std::fflush(stdout);
    }
    return std::unexpected(e);
  };
  auto rows = (*db)->Query(stmt);
  if (!rows) return fail(rows.error());
  if (rows->rows.empty()) return false;
  // A count that cannot be read is a failure, never "none".
  auto n = IntOf(rows->rows[0][0]);
  if (!n) return fail(platform::Error("the count of the index query is not a whole number"));
  return *n >= 1;
}

platform::Result<bool> queryCopyrightByDataHash(const Services& s, std::string_view dataHash) {
  return CountAtLeastOne(s.dbs.ReadBl(), SqlText("SELECT count(1) FROM copyright WHERE datahash = ? AND status = 1", dataHash),
                         false, "依据datahash查询版权信息获取id失败");
}

platform::Result<bool> queryCopyrightByDataHashAndAccount(const Services& s, std::string_view dataHash,
                                                          std::string_view account) {
  return CountAtLeastOne(
      s.dbs.ReadBl(), SqlText("SELECT count(1) FROM copyright WHERE datahash = ? AND status = 1 AND creator = ?", dataHash, account),
      false, "依据datahash查询版权信息获取id失败");
}

platform::Result<bool> queryBuyInforByDataHash(const Services& s, std::string_view dataHash, std::string_view account) {
  return CountAtLeastOne(s.dbs.ReadBl(),
                         SqlText("SELECT count(1) FROM data_buy_list WHERE datahash = ? AND purchaser = ?", dataHash,
                                 account),
                         true, "依据datahash及账号查询版权购买信息获取id失败");
}

// --- The transaction path.

platform::Result<Signed> MakeSignature(const std::string& name, const std::string& passphrase,
                                       const auth::StdSignMsg& msg, const CLIContext& ctx) {
  auto am = framework::crypto::keys::NewAccountManage("zuln", ctx.HomeDir);
  if (!am) {
    std::printf("错误3: %s\n", am.error().Text().c_str());
    std::fflush(stdout);
    return std::unexpected(am.error());
  }
  auto account = (*am)->GetAccount(name);
  if (!account) {
    std::printf("错误3: %s\n", account.error().Text().c_str());
    std::fflush(stdout);
    return std::unexpected(account.error());
  }
  auto bytes = auth::StdSignBytes(msg.ChainID, msg.AccountNumber, msg.Sequence, msg.Fee, msg.Msgs, msg.Memo);
  auto sig = (*account)->Sign(bytes, passphrase);
  if (!sig) return std::unexpected(sig.error());
  return Signed{(*account)->GetPubKey(), std::move(*sig)};
}

std::string RefusalText(const framework::types::TxResponse& reply) {
  if (!reply.RawLog.empty() || !reply.Codespace.empty()) return reply.RawLog;
  // The mempool's own refusals come back as a bare code and hash, with no log; their registered
  // texts say why, so the caller is not left with an empty reason.
  namespace errs = framework::types::errors;
  for (const platform::Error* e : {&errs::ErrTxInMempoolCache, &errs::ErrMempoolIsFull, &errs::ErrTxTooLarge}) {
    if (reply.Code == e->Code()) return e->Message();
  }
  return reply.RawLog;
}

namespace {

TxOutcome Refuse(int status, std::string_view text, std::string hash = {}) {
  TxOutcome o;
  o.status = status;
  o.error = std::string(text);
  o.hash = std::move(hash);
  return o;
}

}  // namespace

TxOutcome writegeneratestdtxresponsesign(ResponseWriter& w, const CLIContext& ctx, const Services& s, BaseReq br,
                                         std::vector<framework::types::MsgPtr> msgs, const std::string& keyName,
                                         const std::string& passphrase) {
  TxOutcome answered;
  answered.answered = true;
  auto [gasAdj, ok] = fr::ParseFloat64OrReturnBadRequest(w, br.GasAdjustment, 1.0);
  if (!ok) return answered;
  auto gas = framework::client::flags::ParseGas(br.Gas);
  if (!gas) {
    Log()->Error("flags parse gas error", {"err", gas.error().Text()});
    return Refuse(400, GasError);
  }
  auto [simAndExec, gasLimit] = *gas;
  auto fees = framework::types::StandsToCoins(br.Fees);
  if (!fees) {
    Log()->Error("parse fee error", {"err", fees.error().Text()});
    return Refuse(400, ParseCoinError);
  }
  // Gas prices that are no coins (a negative amount) would raise once the fee is computed from
  // them; they are the caller's fault.
  if (std::any_of(br.GasPrices.begin(), br.GasPrices.end(), [](const auto& c) { return c.Amount.IsNegative(); })) {
    return Refuse(400, ParseCoinError);
  }
  auto builder = auth::NewTxBuilder(framework::x::auth::client::utils::GetTxEncoder(*ctx.Codec), br.AccountNumber, br.Sequence, gasLimit, gasAdj,
                                    br.Simulate, br.ChainID, br.Memo, std::move(*fees), br.GasPrices);
  TxOutcome result;
  result.gas = gasLimit;
  if (br.Simulate || simAndExec) {
    if (gasAdj < 0) return Refuse(400, GasValid);
    auto est = framework::x::auth::client::utils::EnrichWithGas(builder, ctx, msgs);
    if (!est) {
      Log()->Error("EnrichWithGas error", {"err", est.error().Text()});
      // The transaction's own refusal is the caller's, with its reason; only a failure to
      // simulate is the node's.
      if (framework::x::auth::client::utils::SimulationRefused(est.error())) return Refuse(400, est.error().Text());
      return Refuse(500, GasValid);
    }
    builder = *est;
    result.gas = builder.Gas();
    if (br.Simulate) {
      fr::WriteSimulationResponse(w, *ctx.Codec, builder.Gas());
      answered.gas = builder.Gas();
      return answered;
    }
  }
  auto signMsg = builder.BuildSignMsg(msgs);
  if (!signMsg) {
    Log()->Error("创建签名结构体失败", {"err", signMsg.error().Text()});
    return Refuse(400, SignError);
  }
  auto sig = MakeSignature(keyName, passphrase, *signMsg, ctx);
  if (!sig) {
    Log()->Error("签名出错", {"err", sig.error().Text()});
    return Refuse(400, sig.error().Text());
  }
  auto tx = std::make_shared<auth::StdTx>(
      auth::NewStdTx(signMsg->Msgs, signMsg->Fee, {auth::StdSignature{sig->pub, sig->sig}}, signMsg->Memo));
  auto txBytes = builder.TxEncoder()(tx);
  if (!txBytes) {
    Log()->Error("广播消息格式化失败", {"err", txBytes.error().Text()});
    return Refuse(500, FormatTxError);
  }

  // The guard: claiming the account's sequence is one step on the client file's writer, so of
  // requests that race with one account and sequence exactly one goes on.
  auto* cl = Cl(s);
  if (!cl) {
    Log()->Error("查询本地账号序列号失败", {"err", "client database is not open"});
    return Refuse(500, DbError);
  }
  auto claim = chain::db::client::TakeSequence(*cl, br.From, br.Sequence, NowUnix());
  if (!claim) {
    if (claim.error().Text() == chain::db::client::kSequenceBusy) return Refuse(400, AccountSequenceWait);
    Log()->Error("查询本地账号序列号失败", {"err", claim.error().Text()});
    return Refuse(500, DbError);
  }

  const std::string hash = formatTxHash(*txBytes);
  const std::string txText = formatTxString(*txBytes);
  auto reply = ctx.WithBroadcastMode("sync").BroadcastTx(*txBytes);
  if (!reply) {
    Log()->Error("广播错误", {"err", reply.error().Text()});
    // Nothing reached the engine: the claim gives the sequence back at once.
    (void)chain::db::client::WithdrawSequence(*cl, *claim);
    return Refuse(500, BroadCastError);
  }
  if (auto r = chain::db::client::ConfirmSequence(*cl, *claim, hash, NowUnix()); !r) {
    Log()->Error(claim->previous ? "更新本地账号序列号失败" : "新增本地账号序列号失败", {"err", r.error().Text()});
    std::printf("%s %s\n", claim->previous ? "更新账号序列号失败" : "新增账号序列号失败", r.error().Text().c_str());
    std::fflush(stdout);
  }
  if (reply->Code != 0) {
    Log()->Error("广播返回数据失败", {"reply", reply->RawLog});
    auto out = Refuse(400, RefusalText(*reply), hash);
    out.reply = *reply;
    return out;
  }
  // The retry copy is written beside the reply; the services' worker group owns the thread.
  s.workers->Go("tx-retry", [db = s.dbs.cl(), hash, txText] {
    chain::db::client::InsertTxRetry(*db, hash, txText, NowUnix());
  });
  result.hash = hash;
  result.reply = *reply;
  return result;
}

void AnswerTx(ResponseWriter& w, const CLIContext& ctx, const TxOutcome& out) {
  if (out.answered) return;
  if (out.error) {
    WriteError(w, out.status, *out.error);
    return;
  }
  fr::PostProcessResponseBare(w, ctx, fr::RawJSON{out.reply.MarshalJSON()});
}

}  // namespace chain::node::client::rest

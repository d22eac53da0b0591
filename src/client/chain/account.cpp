#include "client/chain/account.h"

#include <algorithm>
#include <cctype>

#include "client/chain/tx.h"
#include "client/util/ecode/ecode.h"
#include "client/util/strings/strings.h"
#include "platform/amino/amino.h"
#include "util/trerr/trerr.h"

namespace client::chain {
namespace ecode = client::util::ecode;
using platform::Result;

namespace {

struct RpcErrorBody {
  std::string code;
  std::string message;
  std::string data;
  static constexpr auto JsonFields() {
    return pj::Fields("types.RPCError", pj::Field("code", &RpcErrorBody::code),
                      pj::Field("message", &RpcErrorBody::message), pj::Field("data", &RpcErrorBody::data));
  }
};

struct RpcReply {
  std::string jsonrpc;
  pj::RawMessage id;
  std::optional<RpcErrorBody> error;
  static constexpr auto JsonFields() {
    return pj::Fields("types.RPCResponse", pj::Field("jsonrpc", &RpcReply::jsonrpc), pj::Field("id", &RpcReply::id),
                      pj::Field("error", &RpcReply::error));
  }
};

// The key routes' shared reply rule.
Result<keys::KeyOutput> KeyReply(const Bridge& b, const Route& r) {
  auto reply = b.DirectReply(r);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 200) {
    // The error's code is a number in the JSON-RPC form; only the data text is used.
    auto node = platform::json::Parse(reply->body);
    if (node && node->kind == platform::json::Node::Kind::kObject) {
      for (const auto& m : node->children) {
        if (m.key != "error" || m.kind != platform::json::Node::Kind::kObject) continue;
        bool has_jsonrpc = std::any_of(node->children.begin(), node->children.end(),
                                       [](const auto& c) { return c.key == "jsonrpc"; });
        if (!has_jsonrpc) break;
        for (const auto& f : m.children) {
          if (f.key == "data" && f.kind == platform::json::Node::Kind::kString) {
            return std::unexpected(::util::trerr::TransError(f.text));
          }
        }
      }
    }
    return std::unexpected(ParseErr(reply->body));
  }
  keys::KeyOutput out;
  if (auto ok = PlainCodec().UnmarshalJSON(reply->body, out); !ok) {
    return std::unexpected(b.DirectDecodeErr(r, ok.error()));
  }
  return out;
}

// Success of the password routes: a 200 body that decodes as the route record.
Result<void> RecordReply(const Bridge& b, const Route& r) {
  auto body = b.HttpCall(r);
  if (!body) {
    b.Log().Error("chain password call failed", {{"route", r.pattern}, {"err", body.error().Text()}});
    return std::unexpected(body.error());
  }
  if (auto rec = DecodeHttp<RouteRecord>(b, r, *body); !rec) return std::unexpected(rec.error());
  return {};
}

}  // namespace

Result<AccountRecord> AuthAccount(const Bridge& b, const std::string& address) {
  Route r{.method = "GET", .pattern = "auth/accounts/{address}", .values = {address}};
  auto body = b.HttpCall(r);
  if (!body) return std::unexpected(body.error());
  return DecodeHttp<AccountRecord>(b, r, *body);
}

Result<keys::KeyOutput> CreateAccount(const Bridge& b, const std::string& name, const std::string& password) {
  return KeyReply(b, Route{.method = "GET", .pattern = "/createAccount/{name}/{password}", .values = {name, password}});
}

Result<keys::KeyOutput> ImportAccountMnemonic(const Bridge& b, const std::string& mnemonic, const std::string& name,
                                              const std::string& password) {
  return KeyReply(b, Route{.method = "POST",
                           .pattern = "/mnemonicAccount/{name}/{password}",
                           .values = {name, password},
                           .body = mnemonic});
}

Result<keys::KeyOutput> ImportAccountPk(const Bridge& b, const std::string& armor, const std::string& name,
                                        const std::string& local_password, const std::string& encrypt_password) {
  return KeyReply(b, Route{.method = "POST",
                           .pattern = "/importAccount/{name}/{localPassword}/{encryptPassword}",
                           .values = {name, local_password, encrypt_password},
                           .body = armor});
}

Result<std::pair<std::string, std::string>> DeleteAccount(const Bridge& b, const std::string& name,
                                                          const std::string& password) {
  Route r{.method = "GET", .pattern = "/deleteAccount/{name}/{password}", .values = {name, password}};
  auto body = b.Direct(r);
  if (!body) return std::unexpected(body.error());
  auto rec = DecodeDirect<RouteRecord>(b, r, *body);
  if (!rec) return std::unexpected(rec.error());
  return std::make_pair(rec->status, rec->message);
}

Result<std::string> ExportAccountPk(const Bridge& b, const std::string& name, const std::string& password,
                                    const std::string& export_password) {
  return b.Direct(Route{.method = "GET",
                        .pattern = "/exportAccount/{name}/{password}/{exportPassword}",
                        .values = {name, password, export_password}});
}

Result<void> VerifyPassword(const Bridge& b, const std::string& name, const std::string& password) {
  return RecordReply(
      b, Route{.method = "POST", .pattern = "/account/validpassword/{name}/{password}", .values = {name, password}});
}

Result<void> ModifyPassword(const Bridge& b, const std::string& name, const std::string& old_password,
                            const std::string& new_password) {
  return RecordReply(b, Route{.method = "GET",
                              .pattern = "/editAccount/{name}/{old}/{new}",
                              .values = {name, old_password, new_password}});
}

namespace {
struct BalancesReply {
  std::string height;
  std::vector<Coin> result;
  static constexpr auto JsonFields() {
    return pj::Fields("bank.Balances", pj::Field("height", &BalancesReply::height),
                      pj::Field("result", &BalancesReply::result));
  }
};
}  // namespace

Result<Balances> BankBalances(const Bridge& b, const std::string& address) {
  Route r{.method = "GET", .pattern = "bank/balances/{address}", .values = {address}};
  auto body = b.Direct(r);
  if (!body) return std::unexpected(body.error());
  auto rec = DecodeDirect<BalancesReply>(b, r, *body);
  if (!rec) return std::unexpected(rec.error());
  return Balances{rec->height, std::move(rec->result)};
}

std::string TokenAmount(const std::vector<Coin>& coins, const std::string& denom) {
  std::string want = denom;
  std::transform(want.begin(), want.end(), want.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& c : coins) {
    if (c.denom == want) return c.amount;
  }
  return "0";
}

Result<std::string> GetAccountTokenBalance(const Bridge& b, const std::string& address, const std::string& denom) {
  auto bal = BankBalances(b, address);
  if (!bal) return std::unexpected(bal.error());
  return TokenAmount(bal->coins, denom);
}

Result<TxReply> TransferSign(const Bridge& b, const std::string& from, const std::string& to, const std::string& denom,
                             const std::string& amount, const std::string& key_name, const std::string& passphrase,
                             const std::string& memo, const std::string& fee) {
  auto base = NewTxBase(b, from);
  if (!base) return std::unexpected(base.error());
  base->memo = memo;
  base->fee = fee;
  std::string body = Body()
                         .Raw("base_req", base->Json())
                         .Text("to", to)
                         .Text("amount", amount + denom)
                         .Text("from", from)
                         .Raw("wallet", WalletJson(key_name, passphrase))
                         .Done();
  return PostTxDirect(b, Route{.pattern = "/copyright/transfer", .body = std::move(body)});
}

Result<TradeList> QueryTradeList(const Bridge& b, const std::string& account, const std::string& denom,
                                 const std::string& trade_type, int status, int page, int page_size) {
  const auto fail = [] { return std::unexpected(ecode::GetBuyHistoryErr.AsError()); };
  std::string st = status >= 1 && status <= 3 ? std::to_string(status) : "0";
  std::string body = Body()
                         .Text("account", account)
                         .Text("token", denom)
                         .Text("page", page == 0 ? "1" : std::to_string(page))
                         .Text("page_size", page_size == 0 ? "999" : std::to_string(page_size))
                         .Text("status", st)
                         .Text("trade_type", trade_type)
                         .Done();
  Route r{.method = "POST", .pattern = "/copyright/tradeList", .body = std::move(body)};
  auto reply = b.DirectReply(r);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 200) return fail();
  return DecodeTradeList(reply->body);
}

Result<TradeList> DecodeTradeList(std::string_view body) {
  RouteRecord rec;
  if (!platform::json::Unmarshal(body, rec)) return std::unexpected(ecode::JsonUnmarshalErr.AsError());
  TradeList out;
  out.total = rec.total;
  if (!platform::json::Unmarshal(rec.data, out.rows)) return std::unexpected(ecode::GetBuyHistoryErr.AsError());
  return out;
}

QueryTrade QueryTradeChain2QueryTrade(const ChainTrade& t) {
  QueryTrade q{t.uid,    t.txhash, t.facc,   t.tacc,     t.amount, t.fee, t.token, t.tradeType,
               t.status, t.remark, t.blocknum, 0};
  q.time = ParseTotal(t.createTimeStamp).value_or(0);
  return q;
}

Result<TxDetailRes> GetTradeDetailById(const Bridge& b, const std::string& id) {
  Route r{.method = "POST", .pattern = "/copyright/queryTradeDetailByUid/{id}", .values = {id}};
  auto body = b.HttpCall(r);
  if (!body) return std::unexpected(body.error());
  auto rec = DecodeHttp<RouteRecord>(b, r, *body);
  if (!rec) return std::unexpected(rec.error());
  std::vector<TxDetailRes> rows;
  if (auto ok = platform::json::Unmarshal(rec->data, rows); !ok) {
    b.Log().Error("trade detail does not decode", {{"route", r.pattern}, {"err", ok.error().Text()}});
    return std::unexpected(ecode::DbErr.AsError());
  }
  if (rows.empty()) return std::unexpected(ecode::TxNotExisted.AsError());
  TxDetailRes d = std::move(rows.front());
  using client::util::strings::StringBalance;
  d.fee = StringBalance(d.fee);
  d.amount = StringBalance(d.amount);
  d.fromBalance = StringBalance(d.fromBalance);
  d.toBalance = StringBalance(d.toBalance);
  return d;
}

Result<AccountIncomeList> AccountIncomeData(const Bridge& b, const std::string& account, const std::string& page_size,
                                            const std::string& gather_type) {
  Route r{.method = "POST",
          .pattern = "/copyright/incomeData",
          .body = Body().Text("account", account).Text("page_size", page_size).Text("gather_type", gather_type).Done()};
  auto body = b.HttpCall(r);
  if (!body) {
    // A failed exchange is logged by the bridge already; a refusal of the chain is logged here.
    if (!body.error().Is(ecode::IoReaderErr.AsError())) {
      b.Log().Error("income data query failed", {{"route", r.pattern}, {"err", body.error().Text()}});
    }
    return std::unexpected(body.error());
  }
  auto rec = DecodeHttp<RouteRecord>(b, r, *body);
  if (!rec) return std::unexpected(rec.error());
  auto out = platform::json::Unmarshal<AccountIncomeList>(rec->data);
  if (!out) b.Log().Error("income data does not decode", {{"route", r.pattern}, {"err", out.error().Text()}});
  return out;
}

Result<TxStatus> QueryTxStatus(const Bridge& b, const std::string& hash) {
  Route r{.method = "POST", .pattern = "copyright/txhash/{hash}", .values = {hash}};
  auto body = b.HttpCall(r);
  if (!body) return std::unexpected(body.error());
  auto rec = DecodeHttp<RouteRecord>(b, r, *body);
  if (!rec) return std::unexpected(rec.error());
  if (rec->data == "[]" || rec->data.empty()) return TxStatus{};
  struct Row {
    std::string txhash, raw_log, status, blocknum, createTimeStamp;
    static constexpr auto JsonFields() {
      return pj::Fields("tx.Status", pj::Field("txhash", &Row::txhash), pj::Field("raw_log", &Row::raw_log),
                        pj::Field("status", &Row::status), pj::Field("blocknum", &Row::blocknum),
                        pj::Field("createTimeStamp", &Row::createTimeStamp));
    }
  };
  auto rows = DecodeHttp<std::vector<Row>>(b, r, rec->data);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return TxStatus{};
  const Row& row = rows->front();
  if (row.status != "1") return std::unexpected(::util::trerr::TransError(row.raw_log));
  return TxStatus{true, row.blocknum};
}

Result<HeightResult> SupplyTotal(const Bridge& b) {
  Route r{.method = "GET", .pattern = "supply/total"};
  auto body = b.HttpCall(r);
  if (!body) return std::unexpected(body.error());
  return DecodeHttp<HeightResult>(b, r, *body);
}

}  // namespace client::chain

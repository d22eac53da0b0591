// What the copyright REST endpoints share: the route records, the reading of a transaction
// request, the transaction path (build, sign, guard, broadcast, record), the balance check, the
// escrow addresses and the hexadecimal forms of a transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chain/db/blockchain/tables.h"
#include "chain/node/client/rest/errors.h"
#include "chain/node/client/rest/rest.h"
#include "chain/node/types/records.h"
#include "engine/crypto/crypto.h"
#include "framework/types/coin.h"
#include "framework/types/events.h"
#include "framework/types/rest/rest.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "util/decimal/decimal.h"

namespace framework::x::auth::types {
struct StdSignMsg;
}  // namespace framework::x::auth::types

namespace chain::node::client::rest {

using framework::types::rest::BaseReq;
using platform::http::Request;
using platform::http::ResponseWriter;

// --- Route records. Integers travel as decimal texts (Amino JSON).
struct queryResponse {
  int64_t Status = 0;
  std::string Message;
  std::string Data;
  int64_t Total = 0;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("rest.queryResponse", a::Field(1, "status", &queryResponse::Status),
                     a::Field(2, "message", &queryResponse::Message), a::Field(3, "data", &queryResponse::Data),
                     a::Field(4, "total", &queryResponse::Total));
  }
};
// The record without total ({status, message, data}).
struct querySensitive {
  int64_t Status = 0;
  std::string Message;
  std::string Data;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("rest.querySensitive", a::Field(1, "status", &querySensitive::Status),
                     a::Field(2, "message", &querySensitive::Message), a::Field(3, "data", &querySensitive::Data));
  }
};

// Status 1, no message, `data`, `total`, as a framework success reply.
void WriteRecordOK(ResponseWriter& w, const CLIContext& ctx, std::string data, int64_t total);
// Status 0 with `message`; the record's JSON becomes the "error" text of an `httpStatus` reply.
void WriteRecordFail(ResponseWriter& w, const CLIContext& ctx, int httpStatus, std::string_view message);
void WriteSensitiveRecordFail(ResponseWriter& w, const CLIContext& ctx, int httpStatus, std::string_view message);
// {"error": text} with `status`.
void WriteError(ResponseWriter& w, int status, std::string_view text);

// --- Reading a transaction request: the body kept whole, decoded as Amino JSON into `req`, its
// base request trimmed and validated. False when a reply was written.
bool ReadBodyAndDecode(ResponseWriter& w, Request& r, const CLIContext& ctx, std::string& body,
                       const std::function<platform::Result<void>(const std::string&)>& decode);
template <class T>
bool ReadTxRequest(ResponseWriter& w, Request& r, const CLIContext& ctx, T& req, std::string& body) {
  if (!ReadBodyAndDecode(w, r, ctx, body, [&](const std::string& b) { return ctx.Codec->UnmarshalJSON(b, req); })) {
    return false;
  }
  auto& br = req.BaseReq_;
  br = framework::types::rest::NewBaseReq(br.From, br.Memo, br.ChainID, br.Gas, br.GasAdjustment, br.AccountNumber,
                                          br.Sequence, br.Fees, br.GasPrices, br.Simulate);
  return br.ValidateBasic(w);
}
// ReadTxRequest for a request record that holds the signing "wallet" as well: the wallet (read as
// ReadWallet reads it) is part of the decoding, so one that does not decode is the reader's
// "failed to decode JSON payload: " reply with the decoder's text, before the base request is
// judged.
template <class T>
bool ReadTxRequest(ResponseWriter& w, Request& r, const CLIContext& ctx, T& req, std::string& body,
                   types::Wallet& wallet);
// The body's "wallet" member read with the plain JSON decoder (other keys ignored; no member, or
// null, is an empty wallet); the decoder's own text when it does not decode (a syntax error, or
// "json: cannot unmarshal number into Go struct field Wallet.wallet.from_name of type string").
platform::Result<types::Wallet> ReadWallet(std::string_view body);

template <class T>
bool ReadTxRequest(ResponseWriter& w, Request& r, const CLIContext& ctx, T& req, std::string& body,
                   types::Wallet& wallet) {
  auto decode = [&](const std::string& b) -> platform::Result<void> {
    if (auto decoded = ctx.Codec->UnmarshalJSON(b, req); !decoded) return decoded;
    auto found = ReadWallet(b);
    if (!found) return std::unexpected(found.error());
    wallet = std::move(*found);
    return {};
  };
  if (!ReadBodyAndDecode(w, r, ctx, body, decode)) return false;
  auto& br = req.BaseReq_;
  br = framework::types::rest::NewBaseReq(br.From, br.Memo, br.ChainID, br.Gas, br.GasAdjustment, br.AccountNumber,
                                          br.Sequence, br.Fees, br.GasPrices, br.Simulate);
  return br.ValidateBasic(w);
}

// --- The transaction path.
// A request's fees become base units through framework::types::StandsToCoins: a fee that is no
// coin is the caller's mistake, refused as "parse coin error".

struct TxOutcome {
  int status = 200;
  std::optional<std::string> error;  // refused when set
  std::string hash;
  uint64_t gas = 0;
  framework::types::TxResponse reply;
  bool answered = false;  // the path wrote the reply itself
  bool Accepted() const { return !answered && !error && status == 200; }
};
TxOutcome writegeneratestdtxresponsesign(ResponseWriter& w, const CLIContext& ctx, const Services& s, BaseReq br,
                                         std::vector<framework::types::MsgPtr> msgs, const std::string& keyName,
                                         const std::string& passphrase);
// Signs the sign document with the named wallet account of the key files under the context's
// home folder (the bcrypt work runs on the process's bounded pool): the account's public key and
// the signature.
struct Signed {
  engine::crypto::PubKeyPtr pub;
  platform::Bytes sig;
};
platform::Result<Signed> MakeSignature(const std::string& name, const std::string& passphrase,
                                       const framework::x::auth::types::StdSignMsg& msg, const CLIContext& ctx);
// The reason a broadcast the chain refused gives the caller: the check's log, or for the
// mempool's refusals (a bare code 19, 20 or 21 with no log) the registered text of that code.
std::string RefusalText(const framework::types::TxResponse& reply);
// Writes the outcome for an endpoint with no work of its own on the hash.
void AnswerTx(ResponseWriter& w, const CLIContext& ctx, const TxOutcome& out);

// (enough, failure text) for `account` holding `required` in its denomination.
std::pair<bool, std::string> judgeBalance(const CLIContext& ctx, std::string_view account,
                                          const framework::types::Coin& required);

platform::Result<std::string> GetDataHashAccount(std::string_view dataHash);
std::string formatTxString(platform::ByteView tx);
// Decodes digit pairs (either case); stops at the first bad digit or a lone last digit.
platform::Bytes formatStringTx(std::string_view text);

const ::util::decimal::Decimal& ChargeRateLow();
const ::util::decimal::Decimal& ChargeRateHigh();

// This machine's public address from the services' echo list.
std::string OuterIP(const Services& s);

// The writer of each index file, or nullptr.
platform::sql::Database* Bl(const Services& s);
platform::sql::Database* Cl(const Services& s);
platform::sql::Database* P2(const Services& s);

// The chain module's log.
engine::libs::log::LoggerPtr Log();

// --- Existence checks of the copyright endpoints.
// Whether the first value of the count `stmt` on the reader `db` is 1 or more (no row: false); a
// reader that could not be had is returned as the failure. A failure of the statement is
// logged to the chain module's log (`logToChain`) or printed, with `failText`, and returned.
platform::Result<bool> CountAtLeastOne(const platform::Result<platform::sql::Reader>& db,
                                       const platform::sql::SqlText& stmt, bool logToChain, std::string_view failText);
platform::Result<bool> queryCopyrightByDataHash(const Services& s, std::string_view dataHash);
platform::Result<bool> queryCopyrightByDataHashAndAccount(const Services& s, std::string_view dataHash,
                                                          std::string_view account);
platform::Result<bool> queryBuyInforByDataHash(const Services& s, std::string_view dataHash, std::string_view account);

int64_t NowUnix();
// The signer's rows of a request it sent or had refused, on the `.bl` writer (see
// chain/db/blockchain/queries.h).
platform::Result<void> InsertTradeRequest(const Services& s, const chain::db::blockchain::TradeInfor& row);
platform::Result<void> InsertMortgageRequest(const Services& s, const chain::db::blockchain::MortgForCopyright& row);
// An integer column value; nullopt for another kind.
std::optional<int64_t> IntOf(const platform::sql::Value& v);

// An account text as the chain's parser reads it; the empty text is the empty address.
platform::Result<framework::types::AccAddress> ParseAccount(std::string_view text);
// The path variable `name` of the matched route, or empty text.
std::string Var(const Request& r, std::string_view name);
// Whether `text` is one coin expression with at most six fraction digits: "" when it is, else
// the refusal text ("parse coin error" or "lower min coin").
std::string CheckPrice(std::string_view text);

}  // namespace chain::node::client::rest

// Chain calls of accounts, keys, balances, transfers, trades and transaction status.
// Key names and passwords travel as path segments, percent-encoded; none reaches a log.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "client/chain/bridge.h"
#include "client/chain/records.h"
#include "framework/crypto/keys/keybase_base.h"

namespace client::chain {

namespace keys = framework::crypto::keys;

// GET auth/accounts/{address} (`HttpCall`): the account with its number and sequence.
platform::Result<AccountRecord> AuthAccount(const Bridge& b, const std::string& address);

// GET createAccount/{name}/{password} (direct). A non-200 JSON-RPC error body gives
// `TransError` of its error.data; any other non-200 body `ParseErr`.
platform::Result<keys::KeyOutput> CreateAccount(const Bridge& b, const std::string& name, const std::string& password);
// POST mnemonicAccount/{name}/{password} with the words as the body; as `CreateAccount`.
platform::Result<keys::KeyOutput> ImportAccountMnemonic(const Bridge& b, const std::string& mnemonic,
                                                     const std::string& name, const std::string& password);
// POST importAccount/{name}/{localPassword}/{encryptPassword} with the armoured key as the body:
// the first password opens the armour, the second becomes the account's; as `CreateAccount`.
platform::Result<keys::KeyOutput> ImportAccountPk(const Bridge& b, const std::string& armor, const std::string& name,
                                               const std::string& local_password,
                                               const std::string& encrypt_password);
// GET deleteAccount/{name}/{password} (direct): the reply's status and message.
platform::Result<std::pair<std::string, std::string>> DeleteAccount(const Bridge& b, const std::string& name,
                                                                    const std::string& password);
// GET exportAccount/{name}/{password}/{exportPassword} (direct): the armoured key text.
platform::Result<std::string> ExportAccountPk(const Bridge& b, const std::string& name, const std::string& password,
                                              const std::string& export_password);
// POST account/validpassword/{name}/{password} (`HttpCall`).
platform::Result<void> VerifyPassword(const Bridge& b, const std::string& name, const std::string& password);
// GET editAccount/{name}/{old}/{new} (`HttpCall`).
platform::Result<void> ModifyPassword(const Bridge& b, const std::string& name, const std::string& old_password,
                                      const std::string& new_password);

struct Balances {
  std::string height;
  std::vector<Coin> coins;
};
// GET bank/balances/{address} (direct).
platform::Result<Balances> BankBalances(const Bridge& b, const std::string& address);
// The amount of `denom` (lower-cased) among `coins`: "0" when absent.
std::string TokenAmount(const std::vector<Coin>& coins, const std::string& denom);
// The amount of `denom` (lower-cased) held by the account: "0" when absent; on failure the
// error (callers that show a figure show "0").
platform::Result<std::string> GetAccountTokenBalance(const Bridge& b, const std::string& address,
                                                     const std::string& denom);

// POST copyright/transfer (direct): sends `amount` of `denom` with the fee in "kqz".
platform::Result<TxReply> TransferSign(const Bridge& b, const std::string& from, const std::string& to,
                                       const std::string& denom, const std::string& amount,
                                       const std::string& key_name, const std::string& passphrase,
                                       const std::string& memo, const std::string& fee);

struct TradeList {
  std::string total;
  std::vector<ChainTrade> rows;
};
// POST copyright/tradeList (direct): another HTTP status than 200, or a data list that does not
// decode, is `GetBuyHistoryErr`; a reply that is no envelope is `JsonUnmarshalErr`; send and read
// failures are the bridge's own (`CallChainErr`, `IoReaderErr`).
platform::Result<TradeList> QueryTradeList(const Bridge& b, const std::string& account, const std::string& denom,
                                           const std::string& trade_type, int status, int page, int page_size);
// The decoding of a 200 tradeList reply (the envelope's status is not looked at): `JsonUnmarshalErr`
// for a reply that is no envelope, `GetBuyHistoryErr` for a data list that does not decode.
platform::Result<TradeList> DecodeTradeList(std::string_view body);
QueryTrade QueryTradeChain2QueryTrade(const ChainTrade& t);
// POST copyright/queryTradeDetailByUid/{id} (`HttpCall`).
platform::Result<TxDetailRes> GetTradeDetailById(const Bridge& b, const std::string& id);
// POST copyright/incomeData (`HttpCall`).
platform::Result<AccountIncomeList> AccountIncomeData(const Bridge& b, const std::string& account,
                                                      const std::string& page_size, const std::string& gather_type);

// What became of a broadcast transaction.
struct TxStatus {
  // False while the chain's index does not know the hash yet (poll again).
  bool known = false;
  std::string blocknum;
};
// POST copyright/txhash/{hash} (`HttpCall`): a failed transaction is its raw log translated.
platform::Result<TxStatus> QueryTxStatus(const Bridge& b, const std::string& hash);

// GET supply/total (`HttpCall`): the framework's {height, result} with the coins as JSON text.
platform::Result<HeightResult> SupplyTotal(const Bridge& b);

}  // namespace client::chain

// Wallet accounts (create, import, select, edit, delete, passwords, key and mnemonic export and
// backup) and what they hold and move (balances, followed denominations, transfers, trades,
// income, resource relation).
//
// A key lives in the chain REST server's key store; the client keeps one row per account. The
// handlers never store or log a password: each goes on to the chain REST server, which alone
// can check it. Writes that change which account is selected run one at a time under the
// group's lock, so exactly one row stays selected whatever requests race.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "client/api/accounts.h"
#include "client/api/binder.h"
#include "client/api/envelope.h"
#include "client/chain/account.h"
#include "client/chain/account_answers.h"
#include "client/chain/resource.h"
#include "client/chain/search.h"
#include "client/chain/tx.h"
#include "client/task/engine.h"
#include "client/util/ecode/ecode.h"
#include "client/util/strings/strings.h"
#include "ipfs/cmd/wallet/wallet.h"
#include "platform/concurrency/executor.h"
#include "platform/crypto/random.h"
#include "platform/json/record.h"
#include "platform/sql/orm.h"

namespace client::api {

namespace http = platform::http;
namespace ecode = util::ecode;
namespace pj = platform::json;
namespace cc = platform::concurrency;
using db::user::Account;
using util::strings::StringBalance;

namespace accounts {

std::vector<std::string> ShuffleWords(std::string_view mnemonic) {
  std::vector<std::string> words;
  size_t b = 0;
  for (;;) {
    size_t e = mnemonic.find(' ', b);
    words.emplace_back(mnemonic.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
    if (e == std::string_view::npos) break;
    b = e + 1;
  }
  std::vector<std::string> out;
  out.reserve(words.size());
  while (!words.empty()) {
    // A uniform index below the count: draws that fall in the uneven tail of the 32-bit range
    // are drawn again.
    const uint32_t n = static_cast<uint32_t>(words.size());
    const uint32_t limit = UINT32_MAX - UINT32_MAX % n;
    uint32_t r;
    do {
      platform::crypto::RandomFill(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&r), sizeof r));
    } while (r >= limit);
    const size_t i = r % n;
    out.push_back(std::move(words[i]));
    words.erase(words.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return out;
}

}  // namespace accounts

namespace {

constexpr const char* kDefaultToken = "kqz";

std::string Lower(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string Trim(std::string s) {
  size_t b = 0, e = s.size();
  while (b < e && IsSpace(s[b])) ++b;
  while (e > b && IsSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// White space runs made single blanks, then blanks trimmed at both ends.
std::string Words(const std::string& s) { return Trim(util::strings::StringCombineSpace(s)); }

platform::Error NoBridge() { return platform::Error("chain bridge not started"); }

// ---- reply records ----

struct WalletEntry {
  bool is_selected = false;
  std::string name, publisher, account, balance, token;
  bool is_backup = false;
  static constexpr auto JsonFields() {
    using R = WalletEntry;
    return pj::Fields("account.walletList", pj::Field("is_selected", &R::is_selected), pj::Field("name", &R::name),
                      pj::Field("publisher", &R::publisher), pj::Field("account", &R::account),
                      pj::Field("balance", &R::balance), pj::Field("token", &R::token),
                      pj::Field("is_backup", &R::is_backup));
  }
};

struct CurrentRes {
  std::string account, name, balance, token, publisher_id;
  static constexpr auto JsonFields() {
    using R = CurrentRes;
    return pj::Fields("account.Current", pj::Field("account", &R::account), pj::Field("name", &R::name),
                      pj::Field("balance", &R::balance), pj::Field("token", &R::token),
                      pj::Field("publisher_id", &R::publisher_id));
  }
};

struct AccountInfo {
  std::string name, prompt;
  bool is_mnemonic = false, is_selected = false;
  std::string publisher, account, balance, token;
  bool is_backup = false;
  static constexpr auto JsonFields() {
    using R = AccountInfo;
    return pj::Fields("account.AccountInfo", pj::Field("name", &R::name), pj::Field("prompt", &R::prompt),
                      pj::Field("is_mnemonic", &R::is_mnemonic), pj::Field("is_selected", &R::is_selected),
                      pj::Field("publisher", &R::publisher), pj::Field("account", &R::account),
                      pj::Field("balance", &R::balance), pj::Field("token", &R::token),
                      pj::Field("is_backup", &R::is_backup));
  }
};

struct TokenBalanceRes {
  std::string token, balance, logo;
  static constexpr auto JsonFields() {
    using R = TokenBalanceRes;
    return pj::Fields("account.TokenBalance", pj::Field("token", &R::token), pj::Field("balance", &R::balance),
                      pj::Field("logo", &R::logo));
  }
};

struct MyBalanceRes {
  std::string name, account;
  std::optional<std::vector<TokenBalanceRes>> tokens;
  static constexpr auto JsonFields() {
    using R = MyBalanceRes;
    return pj::Fields("account.MyBalance", pj::Field("name", &R::name), pj::Field("account", &R::account),
                      pj::Field("tokens", &R::tokens));
  }
};

struct MyTokenRes {
  std::string token;
  bool is_selected = false;
  std::string logo;
  static constexpr auto JsonFields() {
    using R = MyTokenRes;
    return pj::Fields("account.MyToken", pj::Field("token", &R::token), pj::Field("is_selected", &R::is_selected),
                      pj::Field("logo", &R::logo));
  }
};

struct TradeRes {
  std::string uid, amount, blocknum, errmsg, status, tradeType, remark, token, txhash, facc, tacc, flag;
  int64_t time = 0;
  std::string toBalance, fromBalance, fee;
  static constexpr auto JsonFields() {
    using R = TradeRes;
    return pj::Fields("trade.QueryTrade", pj::Field("uid", &R::uid), pj::Field("amount", &R::amount),
                      pj::Field("blocknum", &R::blocknum), pj::Field("errmsg", &R::errmsg),
                      pj::Field("status", &R::status), pj::Field("tradeType", &R::tradeType),
                      pj::Field("remark", &R::remark), pj::Field("token", &R::token), pj::Field("txhash", &R::txhash),
                      pj::Field("facc", &R::facc), pj::Field("tacc", &R::tacc), pj::Field("flag", &R::flag),
                      pj::Field("time", &R::time), pj::Field("toBalance", &R::toBalance),
                      pj::Field("fromBalance", &R::fromBalance), pj::Field("fee", &R::fee));
  }
};

struct TransferLogRes {
  int64_t total = 0, per_page = 0;
  std::optional<std::vector<TradeRes>> data;
  static constexpr auto JsonFields() {
    using R = TransferLogRes;
    return pj::Fields("account.transferLogRes", pj::Field("total", &R::total), pj::Field("per_page", &R::per_page),
                      pj::Field("data", &R::data));
  }
};

// ---- request records ----

struct PasswordReq : ReqLoginBase {
  std::string Account, Pwd, NewPwd, RePwd;
  static constexpr auto FormFields() {
    using R = PasswordReq;
    return std::tuple_cat(ReqBase::FormFields(),
                          form::Fields(form::Field("account", &R::Account).Required(),
                                       form::Field("pwd", &R::Pwd).Required(),
                                       form::Field("new_pwd", &R::NewPwd).Required(),
                                       form::Field("re_pwd", &R::RePwd).Required()));
  }
  platform::Result<void> IsValid() const {
    if (NewPwd != RePwd) return std::unexpected(ecode::ConfirmPasswordErr.AsError());
    if (NewPwd.size() <= 5) return std::unexpected(ecode::InvalidPassword.AsError());
    return {};
  }
};

struct TransferReq : ReqLoginBase {
  std::string Address, Cc, From, To, Amo, Sign, Fee, Remark, Txid, Nonce, Lang, Pwd;
  static constexpr auto FormFields() {
    using R = TransferReq;
    return std::tuple_cat(
        ReqBase::FormFields(),
        form::Fields(form::Field("address", &R::Address), form::Field("cc", &R::Cc), form::Field("from", &R::From),
                     form::Field("to", &R::To), form::Field("amo", &R::Amo), form::Field("sign", &R::Sign),
                     form::Field("fee", &R::Fee).Default("0.000001"), form::Field("remark", &R::Remark),
                     form::Field("txid", &R::Txid), form::Field("nonce", &R::Nonce), form::Field("lang", &R::Lang),
                     form::Field("pwd", &R::Pwd)));
  }
};

// Its page and page size are its own: no defaults, 0 when absent.
struct TransferLogReq : ReqLoginBase {
  std::string Address;
  int64_t LogPage = 0, LogPageSize = 0;
  int32_t Status = 0;
  std::string TradeType;
  static constexpr auto FormFields() {
    using R = TransferLogReq;
    return form::Fields(form::Field("address", &R::Address), form::Field("page", &R::LogPage),
                        form::Field("page_size", &R::LogPageSize), form::Field("status", &R::Status),
                        form::Field("trade_type", &R::TradeType));
  }
};

struct TransferDetailReq : ReqLoginBase {
  std::string TxId;
  static constexpr auto FormFields() {
    return std::tuple_cat(ReqBase::FormFields(),
                          form::Fields(form::Field("tx_id", &TransferDetailReq::TxId).Required()));
  }
};

struct AccountIncomeReq : ReqLoginBase {
  std::string GatherType;
  static constexpr auto FormFields() {
    return std::tuple_cat(ReqBase::FormFields(),
                          form::Fields(form::Field("gather_type", &AccountIncomeReq::GatherType).Default("1")));
  }
};

struct RelationReq : ReqLoginBase {
  std::string Hash;
  static constexpr auto FormFields() {
    return std::tuple_cat(ReqBase::FormFields(), form::Fields(form::Field("hash", &RelationReq::Hash).Required()));
  }
};

// ---- shared steps ----

// The group's lock over selection changes (create, select, import) and over deletes, which must
// not remove an account that became the selected one after their check.
//
// A selection's task switch waits for the running tasks to stop, which may take a while, so it
// runs after `selection` is released and under `switching` instead: only other switches wait
// for it. Each change of the selected row takes the next number under `selection`; a switch
// whose number is no longer the newest belongs to an account that is not selected any more and
// does nothing (or stops where it is), since the newer selection's switch runs after it. So
// whatever order racing selections reach their switches in, the last switch to run is the one
// for the account selected at the end.
struct WalletState {
  explicit WalletState(const Services& s) : answers(s.bridge_node_height) {}

  std::mutex selection;
  uint64_t selections = 0;  // guarded by `selection`
  std::atomic<uint64_t> newest{0};
  std::mutex switching;
  // The current account's balance and publisher, kept until the chain commits a block.
  chain::AccountAnswers answers;

  // Runs `side` on one of the group's helper threads while the caller runs `main`, and returns
  // once both have ended. A side call that no helper has begun by the time `main` is done is
  // run by the caller itself, so a busy pool makes the pair take the two calls' time in turn,
  // never longer.
  void Beside(const std::function<void()>& side, const std::function<void()>& main) {
    struct Call {
      std::atomic<int> owner{0};  // 0: nobody yet, 1: a helper, 2: the caller
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
    };
    auto call = std::make_shared<Call>();
    cc::PostBlocking(
        [call, &side] {
          int none = 0;
          // Once the caller has taken the call back it may be gone, and `side` with it.
          if (!call->owner.compare_exchange_strong(none, 1)) return;
          side();
          std::lock_guard l(call->mu);
          call->done = true;
          call->cv.notify_one();
        },
        Helpers());
    // Whatever way `main` ends, a helper that began `side` is waited for: it uses the caller's
    // values.
    auto settle = [&]() -> bool {
      int none = 0;
      if (call->owner.compare_exchange_strong(none, 2)) return false;
      std::unique_lock l(call->mu);
      call->cv.wait(l, [&] { return call->done; });
      return true;
    };
    try {
      main();
    } catch (...) {
      settle();
      throw;
    }
    if (!settle()) side();
  }

 private:
  cc::ExecutorPool& Helpers() {
    std::call_once(helpersOnce_, [this] { helpers_ = std::make_unique<cc::ExecutorPool>("account-calls", kHelpers); });
    return *helpers_;
  }
  // A few: they shorten a request while the machine has cores to spare. Under many requests at
  // once the cores are the limit rather than the chain's wait, and the callers beyond the
  // helpers run their pairs in turn themselves, with no hand-over to pay for.
  static constexpr size_t kHelpers = 8;
  std::once_flag helpersOnce_;
  std::unique_ptr<cc::ExecutorPool> helpers_;
};

// Called under `st.selection` once the selected row changed: the change's number.
uint64_t NoteSelection(WalletState& st) {
  st.newest.store(++st.selections);
  return st.selections;
}

platform::Result<Account> Lookup(const Services& s, const std::string& address) {
  const auto* db = s.Db();
  if (db == nullptr) return std::unexpected(ecode::DbErr.AsError());
  return db->GetAccount(address);
}

std::string PublisherOf(const Services& s, const std::string& address) {
  if (!s.bridge) return "";
  auto p = chain::GetPublisher(*s.bridge, address);
  return p ? p->id : "";
}

platform::Result<std::string> KqzBalance(const Services& s, const std::string& address) {
  if (!s.bridge) return std::unexpected(NoBridge());
  return chain::GetAccountTokenBalance(*s.bridge, address, kDefaultToken);
}

// The task engine follows the newly selected account: everything stops, then that account's
// unfinished work is loaded again. Paused tasks stay paused. `selection` is the number
// `NoteSelection` gave this account's selection; once a newer one exists, the rest of this
// switch is left to the newer one's, which stops everything again first.
void SwitchTasks(const Services& s, WalletState& st, uint64_t selection, const std::string& address) {
  if (s.engine == nullptr) return;
  std::lock_guard l(st.switching);
  auto stale = [&] { return st.newest.load() != selection; };
  if (stale()) return;
  s.engine->StopAllTask();
  if (stale()) return;
  s.engine->LoadRunningDownloadTask(address);
  if (stale()) return;
  if (auto r = s.engine->DelRunningCapture(); !r) s.Log().Error("delete running captures", {{"err", r.error().Text()}});
  s.engine->LoadRunningP2pTask(address);
  if (stale()) return;
  s.engine->LoadTask(address, db::user::kTaskPublish, db::user::kStatusRunning);
  if (stale()) return;
  s.engine->LoadUnfinishedTxTask(address);
}

bool IsUniqueViolation(const platform::Error& e) {
  return platform::sql::ResultCode(e) == platform::sql::kConstraint;
}

// ---- wallet routes ----

void Create(const Services& s, WalletState& st, http::Request& req, http::ResponseWriter& w) {
  OldReply<std::string> reply(w);
  const std::string name = req.FormValue("name"), pwd = req.FormValue("pwd"), repwd = req.FormValue("repwd"),
                    prompt = req.FormValue("prompt"), accept = req.FormValue("accept");
  if (name.empty()) return reply.Fail(ecode::InvalidParams.AsError());
  if (pwd.size() < 6) return reply.Fail(ecode::InvalidPassword.AsError());
  if (repwd != pwd) return reply.Fail(ecode::InvalidConfirmPassword.AsError());
  if (accept != "true") return reply.Fail(ecode::InvalidParams.AsError());
  const auto* db = s.Db();
  if (db == nullptr) return reply.Fail(ecode::DbErr.AsError());
  if (!s.bridge) return reply.Fail(NoBridge());
  auto key = chain::CreateAccount(*s.bridge, name, pwd);
  if (!key) return reply.Fail(key.error());
  Account row;
  row.Address = key->Address;
  row.Name = name;
  row.NickName = name;
  row.Mnemonic = key->Mnemonic;
  row.Prompt = prompt;
  row.Tokens = {kDefaultToken};
  std::lock_guard l(st.selection);
  if (!db->GetCurrentAccount()) {
    row.IsSelected = true;
    ::ipfs::cmd::wallet::SetWallet(row.Address);
  }
  if (auto r = db->InsertAccount(row); !r) {
    s.Log().Error("insert account", {{"err", r.error().Text()}});
    return reply.Fail(ecode::DbErr.AsError());
  }
  // A first account selects itself without a task switch; a switch still waiting for an
  // account selected before it is stale now.
  if (row.IsSelected) (void)NoteSelection(st);
  reply.data = row.Address;
}

void List(const Services& s, http::Request&, http::ResponseWriter& w) {
  OldReply<std::optional<std::vector<WalletEntry>>> reply(w, "Data");
  const auto* db = s.Db();
  if (db == nullptr) return reply.Fail(ecode::DbErr.AsError());
  auto rows = db->AllAccounts();
  if (!rows) {
    s.Log().Error("list accounts", {{"err", rows.error().Text()}});
    return reply.Fail(ecode::DbErr.AsError());
  }
  reply.data.emplace();
  for (const auto& r : *rows) {
    WalletEntry e;
    e.is_selected = r.IsSelected;
    e.name = r.NickName;
    e.account = r.Address;
    e.is_backup = r.Mnemonic.empty();
    e.token = kDefaultToken;
    e.publisher = PublisherOf(s, r.Address);
    auto bal = KqzBalance(s, r.Address);
    e.balance = bal ? StringBalance(*bal) : "0";
    reply.data->push_back(std::move(e));
  }
}

void Current(const Services& s, WalletState& st, http::Request&, http::ResponseWriter& w) {
  OldReply<CurrentRes> reply(w);
  auto user = CurrentUser(s.Db());
  if (!user) return reply.Fail(user.error());
  reply.data.account = user->Address;
  reply.data.name = user->NickName;
  reply.data.token = kDefaultToken;
  if (!s.bridge) {
    reply.data.balance = "0";
    return;
  }
  // The two chain questions are independent: the publisher is asked beside the balance.
  auto beside = [&st](const std::function<void()>& side, const std::function<void()>& main) { st.Beside(side, main); };
  auto f = st.answers.Get(*s.bridge, user->Address, beside);
  reply.data.balance = f.balances ? chain::TokenAmount(f.balances->coins, kDefaultToken) : "0";
  reply.data.publisher_id = f.publisher ? f.publisher->id : "";
}

void Selected(const Services& s, WalletState& st, http::Request& req, http::ResponseWriter& w) {
  OldReply<std::string> reply(w);
  const std::string address = Lower(req.FormValue("account"));
  if (address.empty()) return reply.Fail(ecode::InvalidParams.AsError());
  platform::Result<Account> row;
  uint64_t selection = 0;
  {
    // The row is looked up under the lock as well: a delete that ran between a lookup outside it
    // and the selection would leave the flag set on no row at all.
    std::lock_guard l(st.selection);
    row = Lookup(s, address);
    if (!row) return reply.Fail(row.error());
    const auto* db = s.Db();
    if (auto r = db->SelectAccount(*row); !r) {
      s.Log().Error("select account", {{"err", r.error().Text()}});
      return reply.Fail(ecode::DbErr.AsError());
    }
    selection = NoteSelection(st);
    auto shared = db->GetConfigKey("shared_account");
    if (!shared) {
      if (!shared.error().Is(ecode::ConfigNotExistErr.AsError())) {
        s.Log().Error("get config", {{"key", "shared_account"}, {"err", shared.error().Text()}});
        return reply.Fail(ecode::DbErr.AsError());
      }
      ::ipfs::cmd::wallet::SetWallet(row->Address);
      (void)db->SetConfigKey("shared_account", row->Address);
    }
  }
  SwitchTasks(s, st, selection, row->Address);
}

void Delete(const Services& s, WalletState& st, http::Request& req, http::ResponseWriter& w) {
  OldReply<std::string> reply(w);
  const std::string address = Lower(req.FormValue("account")), pwd = req.FormValue("pwd");
  if (address.empty() || pwd.empty()) return reply.Fail(ecode::InvalidParams.AsError());
  // The check that the account is not the selected one holds until its row is gone: a selection
  // of it in between would otherwise be deleted with it and leave no account selected.
  std::lock_guard l(st.selection);
  auto row = Lookup(s, address);
  if (!row) return reply.Fail(row.error());
  if (row->IsSelected) return reply.Fail(ecode::AccountDeleteErr.AsError());
  if (!s.bridge) return reply.Fail(NoBridge());
  if (auto r = chain::DeleteAccount(*s.bridge, row->Name, pwd); !r) return reply.Fail(r.error());
  if (auto r = s.Db()->DeleteAccount(*row); !r) return reply.Fail(r.error());
}

void Info(const Services& s, http::Request& req, http::ResponseWriter& w) {
  OldReply<AccountInfo> reply(w);
  const std::string address = Trim(req.FormValue("account"));
  if (address.empty()) return reply.Fail(ecode::InvalidParams.AsError());
  auto row = Lookup(s, address);
  if (!row) return reply.Fail(row.error());
  auto& d = reply.data;
  d.name = row->NickName;
  d.prompt = row->Prompt;
  d.is_mnemonic = !row->Mnemonic.empty();
  d.is_backup = !d.is_mnemonic;
  d.is_selected = row->IsSelected;
  d.publisher = PublisherOf(s, row->Address);
  d.account = row->Address;
  auto bal = KqzBalance(s, row->Address);
  d.balance = bal ? StringBalance(*bal) : "";
  d.token = kDefaultToken;
}

void AccountEdit(const Services& s, http::Request& req, http::ResponseWriter& w) {
  OldReply<std::string> reply(w);
  const std::string address = req.FormValue("account"), name = req.FormValue("name");
  if (address.empty() || name.empty()) return reply.Fail(ecode::InvalidParams.AsError());
  auto row = Lookup(s, address);
  if (!row) return reply.Fail(row.error());
  row->Prompt = req.FormValue("prompt");
  row->NickName = name;
  if (auto r = s.Db()->UpdateAccount(*row, {"prompt", "nick_name"}); !r) {
    s.Log().Error("edit account", {{"err", r.error().Text()}});
    return reply.Fail(ecode::DbErr.AsError());
  }
}

void Password(const Services& s, http::Request& req, http::ResponseWriter& w) {
  PasswordReq rec;
  if (auto r = ParseReqForm(req, rec, s.Db()); !r) return ErrorRes(w, r.error());
  auto row = Lookup(s, rec.Account);
  if (!row) return ErrorRes(w, row.error());
  if (!s.bridge) return ErrorRes(w, NoBridge());
  if (auto r = chain::ModifyPassword(*s.bridge, row->Name, rec.Pwd, rec.NewPwd); !r) return ErrorRes(w, r.error());
  SuccessRes(w);
}

void ExportPrivateKey(const Services& s, http::Request& req, http::ResponseWriter& w) {
  OldReply<std::string> reply(w);
  const std::string pwd = req.FormValue("pwd"), export_pwd = req.FormValue("export_pwd"),
                    address = Lower(req.FormValue("account"));
  if (pwd.empty() || export_pwd.empty() || address.empty()) return reply.Fail(ecode::InvalidParams.AsError());
  auto row = Lookup(s, address);
  if (!row) return reply.Fail(row.error());
  if (!s.bridge) return reply.Fail(NoBridge());
  auto armor = chain::ExportAccountPk(*s.bridge, row->Name, pwd, export_pwd);
  if (!armor) return reply.Fail(armor.error());
  reply.data = std::move(*armor);
}

// Stores and selects an imported account (backed up, no mnemonic), reloading the tasks. A row
// that cannot be stored takes its key out of the key store again, so a refused import leaves
// nothing behind.
void StoreImported(const Services& s, WalletState& st, OldReply<std::string>& reply, const chain::keys::KeyOutput& key,
                   const std::string& prompt, const std::string& pwd) {
  Account row;
  row.Address = key.Address;
  row.Name = key.Name;
  row.NickName = key.Name;
  row.Prompt = prompt;
  row.Tokens = {kDefaultToken};
  const auto* db = s.Db();
  uint64_t selection = 0;
  {
    std::lock_guard l(st.selection);
    if (auto r = db->InsertAccount(row); !r) {
      // A wallet imported again is the user's mistake, answered as such; only a store that
      // failed is an error of the program.
      const bool exists = IsUniqueViolation(r.error());
      if (exists) {
        s.Log().Info("import of a wallet that exists", {{"address", row.Address}});
      } else {
        s.Log().Error("insert account", {{"err", r.error().Text()}});
      }
      (void)chain::DeleteAccount(*s.bridge, key.Name, pwd);
      return reply.Fail(exists ? ecode::AccountExistedErr.AsError() : ecode::DbErr.AsError());
    }
    reply.data = row.Address;
    if (auto r = db->SelectAccount(row); !r) {
      s.Log().Error("select account", {{"err", r.error().Text()}});
      return reply.Fail(ecode::DbErr.AsError());
    }
    selection = NoteSelection(st);
  }
  SwitchTasks(s, st, selection, row.Address);
}

void ImportPrivateKey(const Services& s, WalletState& st, http::Request& req, http::ResponseWriter& w) {
  OldReply<std::string> reply(w);
  const std::string mnemonic = Words(req.FormValue("mnemonic")), pwd = req.FormValue("pwd"),
                    export_pwd = req.FormValue("export_pwd"), name = req.FormValue("name"),
                    accept = req.FormValue("accept"), armor = req.FormValue("private_key");
  if (mnemonic.empty() || pwd.empty() || export_pwd.empty() || name.empty() || accept != "true" || armor.empty()) {
    return reply.Fail(ecode::InvalidParams.AsError());
  }
  const auto* db = s.Db();
  if (db == nullptr) return reply.Fail(ecode::DbErr.AsError());
  if (db->GetAccountByName(name)) return reply.Fail(ecode::NameExistErr.AsError());
  if (!s.bridge) return reply.Fail(NoBridge());
  // The export's password opens the armour; `pwd` becomes the imported key's password.
  auto key = chain::ImportAccountPk(*s.bridge, armor, name, export_pwd, pwd);
  if (!key) return reply.Fail(key.error());
  StoreImported(s, st, reply, *key, req.FormValue("prompt"), pwd);
}

void ExportMnemonic(const Services& s, http::Request& req, http::ResponseWriter& w) {
  OldReply<std::string> reply(w);
  const std::string pwd = req.FormValue("pwd"), address = Trim(req.FormValue("account"));
  if (pwd.empty() || address.empty()) return reply.Fail(ecode::InvalidParams.AsError());
  auto row = Lookup(s, address);
  if (!row) return reply.Fail(row.error());
  if (!s.bridge || !chain::VerifyPassword(*s.bridge, row->Name, pwd)) return reply.Fail(ecode::PasswordErr.AsError());
  if (row->Mnemonic.empty()) return reply.Fail(ecode::MnemonicImportedErr.AsError());
  reply.data = row->Mnemonic;
}

void VerifyMnemonicSeed(const Services& s, http::Request& req, http::ResponseWriter& w) {
  OldReply<std::string> reply(w);
  const std::string mnemonic = Trim(req.FormValue("mnemonic")), address = Trim(req.FormValue("account"));
  if (mnemonic.empty()) return reply.Fail(ecode::InvalidSeedErr.AsError());
  if (address.empty()) return reply.Fail(ecode::InvalidParams.AsError());
  auto row = Lookup(s, address);
  if (!row) return reply.Fail(row.error());
  if (row->Mnemonic.empty()) return reply.Fail(ecode::MnemonicVerifiedErr.AsError());
  reply.data = mnemonic == row->Mnemonic ? "true" : "false";
}

void DeleteMnemonicSeed(const Services& s, http::Request& req, http::ResponseWriter& w) {
  OldReply<std::string> reply(w);
  const std::string address = Trim(req.FormValue("account"));
  if (address.empty()) return reply.Fail(ecode::InvalidParams.AsError());
  auto row = Lookup(s, address);
  if (!row) return reply.Fail(row.error());
  if (row->Mnemonic.empty()) return reply.Fail(ecode::MnemonicDeletedErr.AsError());
  row->Mnemonic.clear();
  row->MnemonicSealed.clear();
  if (auto r = s.Db()->UpdateAccount(*row, {"mnemonic"}); !r) return reply.Fail(r.error());
  reply.data = "true";
}

void ListMnemonicSeed(const Services& s, http::Request& req, http::ResponseWriter& w) {
  OldReply<std::vector<std::string>> reply(w);
  const std::string pwd = req.FormValue("pwd"), address = Trim(req.FormValue("account"));
  if (pwd.empty() || address.empty()) return reply.Fail(ecode::InvalidParams.AsError());
  auto row = Lookup(s, address);
  if (!row) return reply.Fail(row.error());
  if (!s.bridge || !chain::VerifyPassword(*s.bridge, row->Name, pwd)) return reply.Fail(ecode::PasswordErr.AsError());
  if (row->Mnemonic.empty()) return reply.Fail(ecode::MnemonicNotExistErr.AsError());
  reply.data = accounts::ShuffleWords(row->Mnemonic);
}

void ImportMnemonicSeed(const Services& s, WalletState& st, http::Request& req, http::ResponseWriter& w) {
  OldReply<std::string> reply(w);
  const std::string mnemonic = Words(req.FormValue("mnemonic")), pwd = req.FormValue("pwd"),
                    repwd = req.FormValue("repwd"), name = req.FormValue("name"), accept = req.FormValue("accept");
  if (mnemonic.empty() || pwd.empty()) return reply.Fail(ecode::InvalidParams.AsError());
  if (repwd != pwd) return reply.Fail(ecode::InvalidConfirmPassword.AsError());
  if (name.empty() || accept != "true") return reply.Fail(ecode::InvalidParams.AsError());
  const auto* db = s.Db();
  if (db == nullptr) return reply.Fail(ecode::DbErr.AsError());
  if (db->GetAccountByName(name)) return reply.Fail(ecode::NameExistErr.AsError());
  if (!s.bridge) return reply.Fail(NoBridge());
  auto key = chain::ImportAccountMnemonic(*s.bridge, mnemonic, name, pwd);
  if (!key) return reply.Fail(key.error());
  StoreImported(s, st, reply, *key, req.FormValue("prompt"), pwd);
}

// ---- balances, tokens and transfers ----

void MyBalance(const Services& s, http::Request&, http::ResponseWriter& w) {
  OldReply<MyBalanceRes> reply(w);
  auto user = CurrentUser(s.Db());
  if (!user) return reply.Fail(user.error());
  reply.data.tokens.emplace();
  for (const auto& t : user->Tokens) {
    auto bal = s.bridge ? chain::GetAccountTokenBalance(*s.bridge, user->Address, t)
                        : platform::Result<std::string>(std::unexpected(NoBridge()));
    reply.data.tokens->push_back(TokenBalanceRes{t, bal ? *bal : "0", ""});
  }
  reply.data.name = user->NickName;
  reply.data.account = user->Address;
}

void TokenBalance(const Services& s, http::Request& req, http::ResponseWriter& w) {
  OldReply<std::string> reply(w);
  const std::string token = Lower(req.FormValue("token"));
  std::string address = Lower(req.FormValue("account"));
  if (token.empty()) return reply.Fail(ecode::InvalidParams.AsError());
  if (address.empty()) {
    auto user = CurrentUser(s.Db());
    if (!user) return reply.Fail(user.error());
    address = user->Address;
  }
  if (!s.bridge) {
    reply.data = "0";
    return reply.Fail(NoBridge());
  }
  auto bal = chain::GetAccountTokenBalance(*s.bridge, address, token);
  if (!bal) {
    reply.data = "0";
    return reply.Fail(bal.error());
  }
  reply.data = *bal;
}

platform::Result<std::vector<db::user::Coin>> Coins(const Services& s) {
  const auto* db = s.Db();
  if (db == nullptr) return std::unexpected(ecode::DbErr.AsError());
  return platform::sql::Find<db::user::Coin>(db->Engine());
}

void MyToken(const Services& s, http::Request&, http::ResponseWriter& w) {
  OldReply<std::optional<std::vector<MyTokenRes>>> reply(w);
  auto coins = Coins(s);
  if (!coins) return reply.Fail(coins.error());
  auto user = CurrentUser(s.Db());
  if (!user) return reply.Fail(user.error());
  reply.data.emplace();
  for (const auto& c : *coins) {
    const bool on = std::find(user->Tokens.begin(), user->Tokens.end(), c.Denom) != user->Tokens.end();
    reply.data->push_back(MyTokenRes{c.Denom, on, ""});
  }
}

void SelectToken(const Services& s, WalletState& st, http::Request& req, http::ResponseWriter& w) {
  OldReply<std::string> reply(w);
  const std::string token = Lower(req.FormValue("token"));
  if (token.empty()) return reply.Fail(ecode::InvalidParams.AsError());
  auto coins = Coins(s);
  if (!coins) return reply.Fail(coins.error());
  // The read, change and write of the followed list are one step: two toggles at once both count.
  std::lock_guard l(st.selection);
  auto user = CurrentUser(s.Db());
  if (!user) return reply.Fail(user.error());
  const bool known =
      std::any_of(coins->begin(), coins->end(), [&](const db::user::Coin& c) { return c.Denom == token; });
  if (!known) return reply.Fail(ecode::CoinsNotExistErr.SetArgs(token).AsError());
  auto it = std::find(user->Tokens.begin(), user->Tokens.end(), token);
  if (it != user->Tokens.end()) {
    user->Tokens.erase(it);
    reply.data = "false";
  } else {
    user->Tokens.push_back(token);
    reply.data = "true";
  }
  if (auto r = s.Db()->UpdateAccount(*user, {"tokens"}); !r) return reply.Fail(r.error());
}

// The request's user, or the account named by `address` when one is given.
platform::Result<Account> UserOf(const Services& s, const Account& user, const std::string& address) {
  if (address.empty()) return user;
  return Lookup(s, address);
}

void Transfer(const Services& s, http::Request& req, http::ResponseWriter& w) {
  TransferReq rec;
  if (auto r = ParseReqForm(req, rec, s.Db()); !r) return ErrorRes(w, r.error());
  auto user = UserOf(s, rec.User, rec.Address);
  if (!user) return ErrorRes(w, user.error());
  // The sender is the account whose key signs: another address in "from" would make a request
  // that no key of this account can sign for.
  if (rec.From.empty()) rec.From = user->Address;
  if (rec.From != user->Address) return ErrorRes(w, ecode::InvalidParams.AsError());
  if (!s.bridge) return ErrorRes(w, NoBridge());
  // Without the task engine nothing could watch the transaction: refused before it is sent.
  if (s.engine == nullptr) return ErrorRes(w, ecode::TaskCreateErr.AsError());
  auto sent = chain::TransferSign(*s.bridge, rec.From, rec.To, rec.Cc, rec.Amo, user->Name, rec.Pwd, rec.Remark,
                                  rec.Fee);
  if (!sent) return ErrorRes(w, sent.error());
  const std::string id = db::user::NewUUID();
  if (auto r = s.engine->NewTxTask(user->Address, sent->txhash, 3, "转账", id); !r) {
    s.Log().Error("transfer task", {{"err", r.error().Text()}});
    return ErrorRes(w, ecode::TaskCreateErr.AsError());
  }
  SuccessRes(w, id);
}

void TransferLog(const Services& s, http::Request& req, http::ResponseWriter& w) {
  TransferLogReq rec;
  if (auto r = ParseReqForm(req, rec, s.Db()); !r) return ErrorRes(w, r.error());
  auto user = UserOf(s, rec.User, rec.Address);
  if (!user) return ErrorRes(w, user.error());
  if (!s.bridge) return ErrorRes(w, NoBridge());
  // 0 asks the chain for its own defaults; other pages and sizes keep within the usual bounds.
  int64_t page = rec.LogPage < 0 ? 0 : rec.LogPage;
  int64_t size = rec.LogPageSize < 0 ? 0 : std::min<int64_t>(rec.LogPageSize, 1000);
  page = std::min<int64_t>(page, INT32_MAX);
  auto list = chain::QueryTradeList(*s.bridge, user->Address, kDefaultToken, rec.TradeType, rec.Status,
                                    static_cast<int>(page), static_cast<int>(size));
  if (!list) return ErrorRes(w, list.error());
  TransferLogRes res;
  res.total = chain::ParseTotal(list->total).value_or(0);
  res.per_page = rec.LogPageSize;
  res.data.emplace();
  for (auto t : list->rows) {
    t.amount = StringBalance(t.amount);
    auto q = chain::QueryTradeChain2QueryTrade(t);
    TradeRes r;
    r.uid = q.uid;
    r.amount = q.amount;
    r.blocknum = q.blocknum;
    r.status = q.status;
    r.tradeType = q.tradeType;
    r.remark = q.remark;
    r.token = q.token;
    r.txhash = q.txhash;
    r.facc = q.facc;
    r.tacc = q.tacc;
    r.time = q.time;
    r.fee = q.fee;
    res.data->push_back(std::move(r));
  }
  SuccessRes(w, res);
}

void TransferDetail(const Services& s, http::Request& req, http::ResponseWriter& w) {
  TransferDetailReq rec;
  if (auto r = ParseReqForm(req, rec, s.Db()); !r) return ErrorRes(w, r.error());
  if (!s.bridge) return ErrorRes(w, NoBridge());
  auto d = chain::GetTradeDetailById(*s.bridge, rec.TxId);
  if (!d) return ErrorRes(w, d.error());
  SuccessRes(w, *d);
}

void IncomeData(const Services& s, http::Request& req, http::ResponseWriter& w) {
  AccountIncomeReq rec;
  if (auto r = ParseReqForm(req, rec, s.Db()); !r) return ErrorRes(w, r.error());
  if (!s.bridge) return ErrorRes(w, NoBridge());
  auto d = chain::AccountIncomeData(*s.bridge, rec.User.Address, std::to_string(rec.PageSize), rec.GatherType);
  if (!d) return ErrorRes(w, d.error());
  SuccessRes(w, *d);
}

void SourceAccountRelation(const Services& s, http::Request& req, http::ResponseWriter& w) {
  RelationReq rec;
  if (auto r = ParseReqForm(req, rec, s.Db()); !r) return ErrorRes(w, r.error());
  if (!s.bridge) return ErrorRes(w, NoBridge());
  auto rel = chain::RelationCopyrightWithAccount(*s.bridge, rec.User.Address, rec.Hash);
  if (!rel) return ErrorRes(w, rel.error());
  SuccessRes(w, static_cast<int64_t>(*rel));
}

template <void (*F)(const Services&, http::Request&, http::ResponseWriter&)>
http::Handler Bind(const Services& s) {
  return [&s](http::Request& req, http::ResponseWriter& w) { F(s, req, w); };
}

template <void (*F)(const Services&, WalletState&, http::Request&, http::ResponseWriter&)>
http::Handler BindState(const Services& s, std::shared_ptr<WalletState> st) {
  return [&s, st](http::Request& req, http::ResponseWriter& w) { F(s, *st, req, w); };
}

}  // namespace

void AddAccountHandlers(HandlerSet& set, const Services& s) {
  auto st = std::make_shared<WalletState>(s);
  set.Add("account", "Create", BindState<Create>(s, st));
  set.Add("account", "List", Bind<List>(s));
  set.Add("account", "Current", BindState<Current>(s, st));
  set.Add("account", "Selected", BindState<Selected>(s, st));
  set.Add("account", "Delete", BindState<Delete>(s, st));
  set.Add("account", "Info", Bind<Info>(s));
  set.Add("account", "AccountEdit", Bind<AccountEdit>(s));
  set.Add("account", "Password", Bind<Password>(s));
  set.Add("account", "ExportPrivateKey", Bind<ExportPrivateKey>(s));
  set.Add("account", "ImportPrivateKey", BindState<ImportPrivateKey>(s, st));
  set.Add("account", "ExportMnemonic", Bind<ExportMnemonic>(s));
  set.Add("account", "VerifyMnemonicSeed", Bind<VerifyMnemonicSeed>(s));
  set.Add("account", "DeleteMnemonicSeed", Bind<DeleteMnemonicSeed>(s));
  set.Add("account", "ListMnemonicSeed", Bind<ListMnemonicSeed>(s));
  set.Add("account", "ImportMnemonicSeed", BindState<ImportMnemonicSeed>(s, st));
  set.Add("account", "MyBalance", Bind<MyBalance>(s));
  set.Add("account", "TokenBalance", Bind<TokenBalance>(s));
  set.Add("account", "MyToken", Bind<MyToken>(s));
  set.Add("account", "SelectToken", BindState<SelectToken>(s, st));
  set.Add("account", "Transfer", Bind<Transfer>(s));
  set.Add("account", "TransferLog", Bind<TransferLog>(s));
  set.Add("account", "TransferDetail", Bind<TransferDetail>(s));
  set.Add("account", "IncomeData", Bind<IncomeData>(s));
  set.Add("account", "SourceAccountRelation", Bind<SourceAccountRelation>(s));
}

}  // namespace client::api

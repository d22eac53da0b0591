#include "client/db/user/user_db.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <unordered_map>

#include "client/util/aes/crypt.h"
#include "client/util/ecode/ecode.h"
#include "platform/crypto/random.h"

namespace client::db::user {

namespace sql = platform::sql;
namespace ecode = client::util::ecode;
using platform::Err;
using platform::Result;

namespace {

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

template <class T>
Result<void> Void(const Result<T>& r) {
  if (!r) return Err(r.error());
  return {};
}

sql::FindOptions PageOptions(int64_t page, int64_t page_size) {
  return sql::FindOptions{{sql::Desc("create_time")}, page_size, page_size * (page - 1)};
}

template <class T>
Result<Page<T>> FindPage(sql::Database& db, const sql::Cond& cond, int64_t page, int64_t page_size) {
  Page<T> out;
  auto count = sql::Count<T>(db, cond);
  if (!count) return Err(count.error());
  out.count = *count;
  auto rows = sql::Find<T>(db, cond, PageOptions(page, page_size));
  if (!rows) return Err(rows.error());
  out.rows = std::move(*rows);
  return out;
}

// The condition on the status: equal to 5 when asked for 5, anything but 5 otherwise.
sql::Cond StatusCond(int status) {
  if (status == kStatusDone) return sql::Where("status = ?", kStatusDone);
  return sql::Where("status <> ?", kStatusDone);
}

}  // namespace

// The settings as last read, and the writer's count of commits taken before that read.
struct UserDb::KeptSettings {
  std::mutex mu;
  std::shared_ptr<const std::vector<Config>> rows;  // guarded by mu: null until first read
  uint64_t commits = 0;                             // guarded by mu
};

// The selected row as this process last read or wrote it. The file has one writer (this
// process's, shared by every handle opened on it), and every write of the account table goes
// through the handles' account calls, so those calls alone can make the kept row stale; they
// drop it (`AccountWrite`).
struct UserDb::SelectedRow {
  std::mutex mu;
  std::shared_ptr<const Account> row;  // guarded by mu: sealed; null when none is kept
  uint64_t writes_done = 0;            // guarded by mu: account writes ended
  int writing = 0;                     // guarded by mu: account writes under way
  KeptSettings settings;  // beside the row, so that handles of one writer share them too
};

// The kept row of each writer connection, so that handles opened separately on one writer see
// each other's writes. A row outlives no handle, and a handle keeps its writer alive, so an
// address here never stands for a later connection.
std::shared_ptr<UserDb::SelectedRow> UserDb::SelectedRowOf(const sql::Database* writer) {
  static std::mutex mu;
  static std::unordered_map<const sql::Database*, std::weak_ptr<UserDb::SelectedRow>> rows;  // guarded by mu
  std::lock_guard l(mu);
  for (auto it = rows.begin(); it != rows.end();) it = it->second.expired() ? rows.erase(it) : std::next(it);
  auto& slot = rows[writer];
  auto row = slot.lock();
  if (!row) {
    row = std::make_shared<UserDb::SelectedRow>();
    slot = row;
  }
  return row;
}

// Spans one account write: the kept row goes when it begins and again when it ends, and no
// read begun before its end may be kept (`GetCurrentAccount` compares `writes_done`).
class UserDb::AccountWrite {
 public:
  explicit AccountWrite(SelectedRow* s) : s_(s) {
    if (s_ == nullptr) return;
    std::lock_guard l(s_->mu);
    ++s_->writing;
    Drop();
  }
  ~AccountWrite() {
    if (s_ == nullptr) return;
    std::lock_guard l(s_->mu);
    --s_->writing;
    ++s_->writes_done;
    Drop();
  }
  AccountWrite(const AccountWrite&) = delete;
  AccountWrite& operator=(const AccountWrite&) = delete;

 private:
  void Drop() {  // requires s_->mu
    s_->row.reset();
  }
  SelectedRow* s_;
};

UserDb::UserDb(std::shared_ptr<sql::Database> db, std::shared_ptr<const util::aes::Crypt> crypt,
               std::shared_ptr<const util::plog::Logger> logger, Readers readers,
               std::shared_ptr<SelectedRow> selected)
    : db_(std::move(db)),
      readers_(std::move(readers)),
      crypt_(std::move(crypt)),
      log_(std::move(logger)),
      selected_(std::move(selected)) {}

Result<UserDb> UserDb::Open(std::shared_ptr<sql::Database> db,
                            std::shared_ptr<const util::aes::Crypt> crypt,
                            std::shared_ptr<const util::plog::Logger> logger, Readers readers) {
  if (!db) return Err("client database is not open");
  if (!crypt) return Err("client database needs the stored-secret cipher");
  if (!logger) logger = std::make_shared<util::plog::Logger>();
  if (auto r = SyncTables(*db); !r) return Err(r.error());
  auto selected = SelectedRowOf(db.get());
  return UserDb(std::move(db), std::move(crypt), std::move(logger), std::move(readers), std::move(selected));
}

// ---- accounts ----

// A sealed text is Base64 and never holds a blank; mnemonic words are separated by blanks.
static bool IsPlainMnemonic(const std::string& stored) { return stored.find(' ') != std::string::npos; }

Result<Account> UserDb::Seal(Account row) const {
  row.MnemonicSealed.clear();
  if (!row.Mnemonic.empty()) {
    auto sealed = crypt_->Encrypt(platform::AsBytes(row.Mnemonic));
    if (!sealed) return Err(sealed.error());
    row.MnemonicSealed = std::move(*sealed);
  }
  return row;
}

Result<Account> UserDb::Unseal(Account row) const {
  row.Mnemonic.clear();
  if (IsPlainMnemonic(row.MnemonicSealed)) {
    // Stored by an earlier build without the cipher: read as it stands; the next write of the
    // row seals it (UpdateAccount).
    row.Mnemonic = row.MnemonicSealed;
  } else if (!row.MnemonicSealed.empty()) {
    auto plain = crypt_->Decrypt(row.MnemonicSealed);
    if (!plain) return Err(platform::Error::Wrap(plain.error(), "account " + row.Address + " mnemonic"));
    row.Mnemonic.assign(plain->begin(), plain->end());
  }
  return row;
}

Result<std::optional<Account>> UserDb::FindAccount(const sql::Cond& cond) const { return FindAccount(*db_, cond); }

Result<std::optional<Account>> UserDb::FindSealed(sql::Database& db, const sql::Cond& cond) const {
  return sql::Get<Account>(db, cond);
}

Result<std::optional<Account>> UserDb::FindAccount(sql::Database& db, const sql::Cond& cond) const {
  auto row = FindSealed(db, cond);
  if (!row) return Err(row.error());
  if (!*row) return std::optional<Account>();
  auto open = Unseal(std::move(**row));
  if (!open) return Err(open.error());
  return std::optional<Account>(std::move(*open));
}

Result<void> UserDb::InsertAccount(Account& row) const {
  AccountWrite write(selected_.get());
  auto sealed = Seal(row);
  if (!sealed) return Err(sealed.error());
  auto id = sql::Insert(*db_, *sealed);
  if (!id) return Err(id.error());
  row.Id = sealed->Id;
  row.MnemonicSealed = sealed->MnemonicSealed;
  return {};
}

Result<Account> UserDb::GetCurrentAccount() const {
  auto failed = [this](const platform::Error& e) -> Result<Account> {
    log_->Error("get current account", {{"err", e.Text()}});
    return Err(ecode::DbErr.AsError());
  };
  auto open = [&](Account row) -> Result<Account> {
    auto r = Unseal(std::move(row));
    if (!r) return failed(r.error());
    return r;
  };
  SelectedRow& kept = *selected_;
  uint64_t writes = 0;
  bool keep = false;
  {
    std::unique_lock l(kept.mu);
    if (std::shared_ptr<const Account> row = kept.row) {
      l.unlock();
      return open(*row);
    }
    keep = kept.writing == 0;
    writes = kept.writes_done;
  }
  // A reader of its own when one comes free, the writer otherwise.
  std::optional<sql::Reader> reader = TakeReader();
  auto row = FindSealed(reader ? **reader : *db_, sql::Where("is_selected = ?", true));
  if (!row) return failed(row.error());
  // Only a selected row is kept; "none" is read each time (a fresh data folder, where little
  // asks for it).
  if (!*row) return Err(ecode::CurrentAccountErr.AsError());
  if (keep) {
    std::lock_guard l(kept.mu);
    // An account write that began or ended meanwhile may have changed what was read.
    if (kept.writing == 0 && kept.writes_done == writes) kept.row = std::make_shared<const Account>(**row);
  }
  return open(std::move(**row));
}

Result<Account> UserDb::GetAccount(const std::string& address) const {
  auto row = FindAccount(sql::Where("account = ?", address));
  if (!row) {
    log_->Error("get account", {{"err", row.error().Text()}});
    return Err(ecode::DbErr.AsError());
  }
  if (!*row) return Err(ecode::AccountNotExistErr.SetArgs(address).AsError());
  return std::move(**row);
}

Result<Account> UserDb::GetAccountByName(const std::string& name) const {
  auto row = FindAccount(sql::Where("name = ?", name));
  if (!row) return Err(row.error());
  if (!*row) return Err("name " + name + " not found");
  return std::move(**row);
}

Result<void> UserDb::UpdateAccount(const Account& row,
                                   const std::vector<std::string_view>& columns) const {
  AccountWrite write(selected_.get());
  auto sealed = Seal(row);
  if (!sealed) return Err(sealed.error());
  if (!columns.empty() && IsPlainMnemonic(row.MnemonicSealed) &&
      std::find(columns.begin(), columns.end(), "mnemonic") == columns.end()) {
    // The row was read with a mnemonic in the clear: this write replaces it with its sealed form.
    std::vector<std::string_view> with(columns);
    with.push_back("mnemonic");
    return Void(sql::Update(*db_, *sealed, with));
  }
  return Void(sql::Update(*db_, *sealed, columns));
}

Result<void> UserDb::SelectAccount(const Account& row) const {
  AccountWrite write(selected_.get());
  return db_->Transaction([&]() -> Result<void> {
    if (auto r = db_->Exec("UPDATE account SET is_selected = 0"); !r) return Err(r.error());
    auto r = row.Id != 0 ? db_->Exec("UPDATE account SET is_selected = 1 WHERE id = ?", row.Id)
                         : db_->Exec("UPDATE account SET is_selected = 1 WHERE account = ?", row.Address);
    return Void(r);
  });
}

Result<void> UserDb::DeleteAccount(const Account& row) const {
  AccountWrite write(selected_.get());
  if (row.Id != 0) return Void(sql::DeleteById<Account>(*db_, row.Id));
  return Void(sql::Delete<Account>(*db_, sql::Where("account = ?", row.Address)));
}

Result<std::vector<Account>> UserDb::AllAccounts() const {
  auto rows = sql::Find<Account>(*db_, {});
  if (!rows) return Err(rows.error());
  for (auto& r : *rows) {
    auto open = Unseal(std::move(r));
    if (!open) return Err(open.error());
    r = std::move(*open);
  }
  return rows;
}

// ---- settings ----

std::optional<sql::Reader> UserDb::TakeReader() const {
  if (!readers_) return std::nullopt;
  auto r = readers_();
  if (!r) return std::nullopt;
  return std::move(*r);
}

// The settings are kept in memory once read, with the writer's count of commits taken before
// the read: the local API reads them on many requests at once, and each read of the file takes
// its write-ahead log's read lock, on which every reader of the process queues. While that
// count stands, no change of the file (a settings write or any other) has landed since the kept
// rows were read, so they are what the file holds. A read that misses takes a reader of its
// own when one comes free (on the writer each read queued behind every other statement).
Result<std::shared_ptr<const std::vector<Config>>> UserDb::Settings() const {
  KeptSettings& kept = selected_->settings;
  const uint64_t commits = db_->Commits();
  {
    std::lock_guard l(kept.mu);
    if (kept.rows && kept.commits == commits) return kept.rows;
  }
  auto reader = TakeReader();
  auto rows = sql::Find<Config>(reader ? **reader : *db_, {});
  if (!rows) return Err(rows.error());
  auto read = std::make_shared<const std::vector<Config>>(std::move(*rows));
  // Read on the writer by the thread running a transaction, the rows may hold its changes not
  // yet committed: they are this caller's answer, not one to keep for others.
  if (!reader && db_->InTransaction()) return read;
  std::lock_guard l(kept.mu);
  // A read that began after a later commit keeps its rows instead.
  if (!kept.rows || kept.commits <= commits) {
    kept.rows = read;
    kept.commits = commits;
  }
  return read;
}

Result<std::vector<Config>> UserDb::GetAllConfig() const {
  auto rows = Settings();
  if (!rows) return Err(rows.error());
  return **rows;
}

Result<std::string> UserDb::GetConfigKey(const std::string& key) const {
  auto rows = Settings();
  if (!rows) return Err(rows.error());
  for (const Config& c : **rows) {
    if (c.Key == key) return c.Value;
  }
  return Err(ecode::ConfigNotExistErr.AsError());
}

Result<void> UserDb::SetConfigKey(const std::string& key, const std::string& value) const {
  return db_->Transaction([&]() -> Result<void> {
    auto row = sql::GetById<Config>(*db_, key);
    if (!row) return Err(row.error());
    Config c{key, value};
    if (!*row) return Void(sql::Insert(*db_, c));
    if ((*row)->Value == value) return {};
    return Void(sql::Update(*db_, c, {"value"}));
  });
}

// ---- contacts and followed publishers ----

Result<void> UserDb::SaveContract(Contract& row) const {
  if (row.Id != 0) return Void(sql::Update(*db_, row, {"note", "account", "name"}));
  return Void(sql::Insert(*db_, row));
}

Result<void> UserDb::DeleteContract(const Contract& row) const {
  if (row.Id != 0) return Void(sql::DeleteById<Contract>(*db_, row.Id));
  return Void(sql::Delete<Contract>(*db_, sql::Where("account = ?", row.Account)));
}

Result<std::optional<Contract>> UserDb::GetContractById(int64_t id) const {
  return sql::GetById<Contract>(*db_, id);
}

Result<bool> UserDb::InterestedSwitch(const std::string& publisher_id, const std::string& account) const {
  bool followed = false;
  auto r = db_->Transaction([&]() -> Result<void> {
    auto gone = sql::DeleteById<Interested>(*db_, publisher_id);
    if (!gone) return Err(gone.error());
    if (*gone > 0) return {};
    Interested row{publisher_id, account};
    followed = true;
    return Void(sql::Insert(*db_, row));
  });
  if (!r) return Err(r.error());
  return followed;
}

bool UserDb::IsInterested(const std::string& publisher_id) const {
  auto n = sql::Count<Interested>(*db_, sql::Where("publish_id = ?", publisher_id));
  return n && *n > 0;
}

// ---- jobs, tasks and the rest ----

Result<std::optional<SourceHash>> UserDb::GetSourceHash(const std::string& id) const {
  return sql::GetById<SourceHash>(*db_, id);
}

Result<std::optional<Task>> UserDb::GetTaskById(const std::string& task_id) const {
  return sql::GetById<Task>(*db_, task_id);
}

Result<std::optional<Task>> UserDb::GetTaskByHash(const std::string& account, const std::string& hash) const {
  return sql::Get<Task>(*db_, sql::Where("account = ?", account).And("hash = ?", hash));
}

Result<std::optional<Task>> UserDb::GetTaskByHashAndAccount(const std::string& account,
                                                            const std::string& hash) const {
  return sql::Get<Task>(*db_, sql::Where("account = ?", account)
                                  .And("hash = ?", hash)
                                  .And("type = ?", kTaskDownload)
                                  .And("status = ?", kStatusDone));
}

Result<void> UserDb::InsertTask(const Task& row) const {
  Task copy = row;
  return Void(sql::Insert(*db_, copy));
}

Result<void> UserDb::DelTaskById(const std::string& task_id) const {
  return Void(sql::DeleteById<Task>(*db_, task_id));
}

Result<void> UserDb::UpdateTask(Task& row) const {
  row.UpdateTime = NowUnix();
  return Void(sql::Update(*db_, row));
}

Result<void> UserDb::ResetTask(const Task& row) const {
  return Void(db_->Exec("UPDATE task SET now = 0, msg = '', process = 0 WHERE task_id = ?", row.TaskId));
}

Result<Page<Task>> UserDb::GetUploadingTaskList(const std::string& account, int status, int64_t page,
                                                int64_t page_size) const {
  auto cond = sql::Where("account = ?", account).And("type = ?", kTaskPublish).And(StatusCond(status));
  return FindPage<Task>(*db_, cond, page, page_size);
}

Result<Page<Task>> UserDb::GetDownloadTaskList(const std::string& account, int status, int64_t page,
                                               int64_t page_size) const {
  auto cond = sql::Where("account = ?", account)
                  .And("type IN (?, ?)", kTaskDownload, kTaskP2p)
                  .And(StatusCond(status));
  return FindPage<Task>(*db_, cond, page, page_size);
}

Result<Page<Task>> UserDb::GetCompleteTaskList(const std::string& account, int64_t page,
                                               int64_t page_size) const {
  auto cond = sql::Where("account = ?", account)
                  .And("status = ?", kStatusDone)
                  .And("type IN (?, ?, ?)", kTaskPublish, kTaskDownload, kTaskP2p);
  return FindPage<Task>(*db_, cond, page, page_size);
}

Result<int64_t> UserDb::CountUploadTaskByStatus(const std::string& account, int status) const {
  return sql::Count<Task>(*db_, sql::Where("account = ?", account).And("type = ?", kTaskPublish).And(StatusCond(status)));
}

Result<int64_t> UserDb::CountDownloadTaskByStatus(const std::string& account, int status) const {
  return sql::Count<Task>(*db_, sql::Where("account = ?", account)
                                    .And("type IN (?, ?)", kTaskDownload, kTaskP2p)
                                    .And(StatusCond(status)));
}

Result<std::optional<Task>> UserDb::GetCaptureTask(const std::string& data_hash,
                                                   const std::string& account) const {
  // instr() finds the hash as plain text: "%" or "_" in it match only themselves.
  return sql::Get<Task>(*db_,
                        sql::Where("account = ?", account)
                            .And("type = ?", kTaskCapture)
                            .And("instr(content, ?) > 0", data_hash),
                        {sql::Desc("update_time")});
}

Result<std::vector<Task>> UserDb::GetSourceTask(const std::vector<std::string>& hashes) const {
  return sql::Find<Task>(*db_, sql::In("hash", hashes));
}

Result<std::vector<Task>> UserDb::TasksOf(const std::string& account, int type, int status) const {
  return sql::Find<Task>(*db_,
                         sql::Where("account = ?", account).And("type = ?", type).And("status = ?", status),
                         {.order = {sql::Asc("create_time")}});
}

Result<void> UserDb::DelRunningCapture() const {
  return Void(sql::Delete<Task>(*db_, sql::Where("type = ?", kTaskCapture).And("status <> ?", kStatusDone)));
}

Result<std::optional<Contribute>> UserDb::GetContribute(const std::string& data_hash) const {
  return sql::GetById<Contribute>(*db_, data_hash);
}

Result<std::optional<P2pMetaInfo>> UserDb::GetP2pMetaInfo(const std::string& hash) const {
  return sql::Get<P2pMetaInfo>(*db_, sql::Where("hash = ?", hash));
}

Result<void> UserDb::UpdateP2pMetaInfo(const P2pMetaInfo& row) const {
  return Void(sql::UpdateWhere(*db_, row, {"status", "meta_info"}, sql::Where("hash = ?", row.Hash)));
}

Result<void> UserDb::UpdateP2pMetaInfoHash(const std::string& hash, const platform::Bytes& meta_info) const {
  P2pMetaInfo row;
  row.Hash = hash;
  row.MetaInfo = meta_info;
  row.Status = 1;
  return UpdateP2pMetaInfo(row);
}

Result<std::optional<VideSearch>> UserDb::GetVideoSearch(const std::string& path) const {
  return sql::Get<VideSearch>(*db_, sql::Where("path = ?", path));
}

Result<std::vector<DownloadPathHistory>> UserDb::GetDownloadPathHistory() const {
  return sql::Find<DownloadPathHistory>(*db_, {}, {.order = {sql::Desc("id")}});
}

Result<void> UserDb::DeleteDownloadPathHistoryById(int64_t id) const {
  return Void(sql::DeleteById<DownloadPathHistory>(*db_, id));
}

std::string NewUUID() {
  static constexpr char kHex[] = "0123456789abcdef";
  uint8_t b[16];
  platform::crypto::RandomFill(b);
  std::string out;
  out.reserve(32);
  for (uint8_t v : b) {
    out.push_back(kHex[v >> 4]);
    out.push_back(kHex[v & 15]);
  }
  return out;
}

}  // namespace client::db::user

// The client's operations on its local database.
//
// `UserDb` works on the shared writer connection of `.cl` (the chain side opens it; there is
// no second connection) and on the cipher of stored secrets, which seals account mnemonics
// before they are written and opens them when rows are read. Every statement binds its values;
// a data hash or path from a request is never part of SQL text (in particular `GetCaptureTask`
// matches the hash as plain text, never as a LIKE pattern).
//
// Lists are newest first and paged as page size rows after skipping page size × (page − 1).
// A UserDb is a cheap handle; copies share the connection and the kept selected row. Any
// thread may use it.
//
// The selected row, which nearly every request of the local API asks for, is kept in memory
// (its mnemonic still sealed) once read. The file has one writer, this process's, and every
// write of the account table goes through the account calls below, so those calls keep the row
// current: each one drops it when it begins and when it ends, failed or rolled back alike, and
// a read that overlapped one is not kept. Handles opened on the same writer share the row.
// Failures and "none selected" are never kept. The settings are kept too, for as long as no
// change of the file has been committed on the writer since they were read.
// The account calls must not run inside a caller's own transaction on `Engine()`: their
// closing drop would come before the outer commit, and a read in between could keep the old row.

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/db/user/tables.h"
#include "client/util/plog/plog.h"
#include "platform/error.h"
#include "platform/sql/database.h"
#include "platform/sql/read_pool.h"

namespace client::util::aes {
class Crypt;
}

namespace client::db::user {

template <class T>
struct Page {
  int64_t count = 0;  // rows matching, over all pages
  std::vector<T> rows;
};

class UserDb {
 public:
  // Read-only connections of the same file (`chain::db::IndexDbs::ReadCl`).
  using Readers = std::function<platform::Result<platform::sql::Reader>()>;

  // Creates or extends the client's tables in `db` (the `.cl` writer). `crypt` seals mnemonics;
  // `logger` receives the error lines (standard error when null). With `readers`, the look-up
  // of the selected account, which nearly every request of the local API makes, takes one of
  // those connections instead of queueing on the writer behind every other statement (the
  // writer when none comes free); it sees what the writer has committed, never a writer's open
  // transaction, and no caller reads the selection back inside one.
  static platform::Result<UserDb> Open(std::shared_ptr<platform::sql::Database> db,
                                       std::shared_ptr<const util::aes::Crypt> crypt,
                                       std::shared_ptr<const util::plog::Logger> logger = nullptr,
                                       Readers readers = nullptr);

  // The connection itself, for the direct inserts and updates of rows without secrets (never of
  // the account table: its writes go through the calls below).
  platform::sql::Database& Engine() const { return *db_; }

  // ---- accounts ----
  // Inserts the row (its id is set); a second row with the same address fails with the
  // database's constraint error (result code 19).
  platform::Result<void> InsertAccount(Account& row) const;
  // The selected account: `DbErr` on a database failure, `CurrentAccountErr` when none is.
  platform::Result<Account> GetCurrentAccount() const;
  // `DbErr` on a database failure, `AccountNotExistErr` naming the address when absent.
  platform::Result<Account> GetAccount(const std::string& address) const;
  // "name <name> not found" when absent.
  platform::Result<Account> GetAccountByName(const std::string& name) const;
  // Writes the named columns (every column when none are named) of the row with that id.
  platform::Result<void> UpdateAccount(const Account& row,
                                       const std::vector<std::string_view>& columns = {}) const;
  // Makes the row (by id, by address when the id is 0) the only selected one, in one
  // transaction, so concurrent selections always leave exactly one selected row.
  platform::Result<void> SelectAccount(const Account& row) const;
  // Deletes by id (by address when the id is 0).
  platform::Result<void> DeleteAccount(const Account& row) const;
  // Every account row in stored order.
  platform::Result<std::vector<Account>> AllAccounts() const;

  // ---- settings ----
  platform::Result<std::vector<Config>> GetAllConfig() const;
  // `ConfigNotExistErr` when the key has no row.
  platform::Result<std::string> GetConfigKey(const std::string& key) const;
  // Inserts, updates when the value differs, or does nothing when it is equal.
  platform::Result<void> SetConfigKey(const std::string& key, const std::string& value) const;

  // ---- contacts and followed publishers ----
  // With an id updates note, account and name of that row (no row changed is no error);
  // without, inserts (the id is set).
  platform::Result<void> SaveContract(Contract& row) const;
  // Deletes by id (by account when the id is 0); no row deleted is no error.
  platform::Result<void> DeleteContract(const Contract& row) const;
  platform::Result<std::optional<Contract>> GetContractById(int64_t id) const;
  // Unfollows when followed (false), else follows (true).
  platform::Result<bool> InterestedSwitch(const std::string& publisher_id,
                                          const std::string& account) const;
  // A database failure reads as false.
  bool IsInterested(const std::string& publisher_id) const;

  // ---- jobs, tasks and the rest ----
  platform::Result<std::optional<SourceHash>> GetSourceHash(const std::string& id) const;
  platform::Result<std::optional<Task>> GetTaskById(const std::string& task_id) const;
  platform::Result<std::optional<Task>> GetTaskByHash(const std::string& account,
                                                      const std::string& hash) const;
  // The account's finished IPFS download (type 2, status 5) of that hash.
  platform::Result<std::optional<Task>> GetTaskByHashAndAccount(const std::string& account,
                                                                const std::string& hash) const;
  platform::Result<void> InsertTask(const Task& row) const;
  platform::Result<void> DelTaskById(const std::string& task_id) const;
  // Stamps `row.UpdateTime` with the current Unix second and writes the whole row by id.
  platform::Result<void> UpdateTask(Task& row) const;
  // Writes now 0, msg "" and process 0 to the row with the task's id, nothing else.
  platform::Result<void> ResetTask(const Task& row) const;
  // Status 5 when `status` is 5, every other status otherwise; newest creation first.
  platform::Result<Page<Task>> GetUploadingTaskList(const std::string& account, int status,
                                                    int64_t page, int64_t page_size) const;
  platform::Result<Page<Task>> GetDownloadTaskList(const std::string& account, int status,
                                                   int64_t page, int64_t page_size) const;
  platform::Result<Page<Task>> GetCompleteTaskList(const std::string& account, int64_t page,
                                                   int64_t page_size) const;
  platform::Result<int64_t> CountUploadTaskByStatus(const std::string& account, int status) const;
  platform::Result<int64_t> CountDownloadTaskByStatus(const std::string& account, int status) const;
  // The account's screenshot task with the newest update time whose content holds the hash.
  platform::Result<std::optional<Task>> GetCaptureTask(const std::string& data_hash,
                                                       const std::string& account) const;
  platform::Result<std::vector<Task>> GetSourceTask(const std::vector<std::string>& hashes) const;
  // Every task of that account, type and status, oldest first.
  platform::Result<std::vector<Task>> TasksOf(const std::string& account, int type, int status) const;
  // Deletes every screenshot task that is not done, of all accounts.
  platform::Result<void> DelRunningCapture() const;

  platform::Result<std::optional<Contribute>> GetContribute(const std::string& data_hash) const;
  platform::Result<std::optional<P2pMetaInfo>> GetP2pMetaInfo(const std::string& hash) const;
  // Writes status and meta_info to the rows with the row's hash.
  platform::Result<void> UpdateP2pMetaInfo(const P2pMetaInfo& row) const;
  // Status 1 and the bytes to the rows with that hash (none: nothing changes).
  platform::Result<void> UpdateP2pMetaInfoHash(const std::string& hash,
                                               const platform::Bytes& meta_info) const;
  platform::Result<std::optional<VideSearch>> GetVideoSearch(const std::string& path) const;
  // Newest id first.
  platform::Result<std::vector<DownloadPathHistory>> GetDownloadPathHistory() const;
  platform::Result<void> DeleteDownloadPathHistoryById(int64_t id) const;

 private:
  struct KeptSettings;
  struct SelectedRow;
  class AccountWrite;

  UserDb(std::shared_ptr<platform::sql::Database> db,
         std::shared_ptr<const util::aes::Crypt> crypt,
         std::shared_ptr<const util::plog::Logger> logger, Readers readers,
         std::shared_ptr<SelectedRow> selected);
  static std::shared_ptr<SelectedRow> SelectedRowOf(const platform::sql::Database* writer);
  // The settings table as committed, kept from read to read while the file has not changed.
  platform::Result<std::shared_ptr<const std::vector<Config>>> Settings() const;
  platform::Result<std::optional<Account>> FindSealed(platform::sql::Database& db,
                                                      const platform::sql::Cond& cond) const;
  platform::Result<Account> Seal(Account row) const;
  platform::Result<Account> Unseal(Account row) const;
  platform::Result<std::optional<Account>> FindAccount(const platform::sql::Cond& cond) const;
  platform::Result<std::optional<Account>> FindAccount(platform::sql::Database& db,
                                                       const platform::sql::Cond& cond) const;

  std::shared_ptr<platform::sql::Database> db_;
  Readers readers_;
  // A connection of `readers_` when one comes free; none without readers or when none does (the
  // caller then reads on the writer).
  std::optional<platform::sql::Reader> TakeReader() const;
  std::shared_ptr<const util::aes::Crypt> crypt_;
  std::shared_ptr<const util::plog::Logger> log_;
  std::shared_ptr<SelectedRow> selected_;
};

// A random id of 32 lower-case hexadecimal digits from the system's secure random source.
std::string NewUUID();

}  // namespace client::db::user

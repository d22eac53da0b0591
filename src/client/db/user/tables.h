// The desktop client's own rows in the local database `.cl`: accounts, settings, coins,
// contacts, followed publishers, hashing jobs, download folders, video-search results, torrent
// meta-information, tasks and download contributions. They share the file, and its one writer
// connection, with the chain side's tables; neither side refers to the other's rows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/sql/orm.h"

namespace client::db::user {

// A wallet account. `Mnemonic` is the plain text in memory only; the column holds it sealed
// with the stored-password cipher (`MnemonicSealed`), which `UserDb` fills and opens. Write
// account rows through `UserDb`, never through the mapper directly, so no plain mnemonic is
// ever stored.
struct Account {
  int64_t Id = 0;
  std::string Address;  // bech32 address, unique
  std::string Name;     // key name in the chain REST server's key store
  std::string NickName;
  std::string Mnemonic;        // plain; not a column
  std::string MnemonicSealed;  // column "mnemonic"
  std::string Prompt;
  std::vector<std::string> Tokens;  // stored as a JSON list text
  std::string Password;
  bool IsSelected = false;
  static const platform::sql::TableInfo<Account>& Table();
  bool operator==(const Account&) const = default;
};

struct Config {
  std::string Key;
  std::string Value;
  static const platform::sql::TableInfo<Config>& Table();
};

struct Coin {
  int64_t Id = 0;
  std::string Denom;
  static const platform::sql::TableInfo<Coin>& Table();
};

struct Contract {
  int64_t Id = 0;
  std::string Name;
  std::string Note;
  std::string Account;
  static const platform::sql::TableInfo<Contract>& Table();
};

struct Interested {
  std::string PublishId;
  std::string Account;
  static const platform::sql::TableInfo<Interested>& Table();
};

// A hashing job: status 0 computing, 1 done, -1 failed.
struct SourceHash {
  std::string Id;
  std::string Hash;
  std::string FilePath;
  int32_t Status = 0;
  std::string Err;
  int64_t CreateTime = 0;
  static const platform::sql::TableInfo<SourceHash>& Table();
};

struct DownloadPathHistory {
  int64_t Id = 0;
  std::string Path;
  int64_t CreateTime = 0;
  int64_t UpdateTime = 0;
  static const platform::sql::TableInfo<DownloadPathHistory>& Table();
};

struct VideSearch {
  int64_t Id = 0;
  std::string Path;
  std::string Content;
  int64_t CreateTime = 0;
  int64_t UpdateTime = 0;
  static const platform::sql::TableInfo<VideSearch>& Table();
};

// Torrent meta-information: status 0 fetching, 1 stored.
struct P2pMetaInfo {
  int64_t Id = 0;
  std::string Hash;
  platform::Bytes MetaInfo;  // bencoded
  int32_t Status = 0;
  int64_t CreateTime = 0;
  static const platform::sql::TableInfo<P2pMetaInfo>& Table();
};

// Task types.
inline constexpr int kTaskPublish = 1;
inline constexpr int kTaskDownload = 2;
inline constexpr int kTaskTx = 3;
inline constexpr int kTaskCapture = 4;
inline constexpr int kTaskP2p = 5;

// Task statuses.
inline constexpr int kStatusFailed = -1;
inline constexpr int kStatusQueued = 2;
inline constexpr int kStatusRunning = 3;
inline constexpr int kStatusPaused = 4;
inline constexpr int kStatusDone = 5;
inline constexpr int kStatusWaitTx = 6;
inline constexpr int kStatusTxTimeout = 7;

struct Task {
  std::string TaskId;  // 32 lower-case hexadecimal digits
  std::string Account;
  int32_t Type = 0;
  std::string Msg;
  int64_t Now = 0;
  int64_t Total = 0;
  int64_t Process = 0;  // per mille
  int64_t SpeedByte = 0;
  int64_t LeftTime = 0;
  std::string NextId;
  std::string Hash;
  int32_t Status = 0;
  std::string Content;  // JSON text of the type's content record
  int64_t CreateTime = 0;
  int64_t UpdateTime = 0;
  static const platform::sql::TableInfo<Task>& Table();
};

// What each account supplied to a completed download: "address:share" entries joined by "-",
// shares per mille summing to 1000.
struct Contribute {
  std::string DataHash;
  std::string ContributeList;
  static const platform::sql::TableInfo<Contribute>& Table();
};

// Creates or extends the client's eleven tables; drops and changes nothing that exists.
platform::Result<void> SyncTables(platform::sql::Database& db);

}  // namespace client::db::user

// The torrent-source table `source_info` in `.p2` (one title row per torrent and one row per
// file, keyed by the torrent's hash), its look-ups and sensitive-word marks, and the paged
// search helpers that run a caller's statement on a caller's file. Statements are built from
// literals with every request value bound. Any thread may call these.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/sql/orm.h"

namespace chain::db::dht {

struct SourceInfor {
  int64_t Uid = 0;
  std::string Hash;
  int64_t IsTitle = 0;
  std::string IsDelete;
  std::string Name;
  std::string Price;
  int64_t CreateTime = 0;
  std::string Creator;
  int64_t Size = 0;
  int64_t TotalSize = 0;
  int64_t SellTimes = 0;
  std::string FileType;
  int64_t TorrentNum = 0;
  int64_t Status = 0;
  int64_t SysSensiStatus = 0;
  int64_t PersonSensiStatus = 0;
  static const platform::sql::TableInfo<SourceInfor>& Table();
};

platform::Result<void> SyncTables(platform::sql::Database& db);

// A search result row; every field text, filled by the snake-case column names.
struct SearchByNameRes {
  std::string AuthorId, ChargeRate, CreateTime, DataHash, DownloadNum, Name, Size, Sort, Files,
      Ext;
  static const platform::sql::TableInfo<SearchByNameRes>& Table();
};
// The chain module's search record.
struct Resources {
  std::string AuthorId, CreateTime, DownloadNum, Description, ChargeRate, DataHash, Types, Title,
      Files, Size, Ext;
  static const platform::sql::TableInfo<Resources>& Table();
};

using TextRow = std::map<std::string, std::string>;

struct TitleInfo {
  std::string name;
  int64_t size = 0;
};
// The title row of the torrent; a hash without one fails with "no row found".
platform::Result<TitleInfo> SearchByHash(platform::sql::Database& p2, std::string_view hash);
// The file rows of the torrent, {"name", "size"}.
platform::Result<std::vector<TextRow>> SearchSourceListByHash(platform::sql::Database& p2,
                                                              std::string_view hash);

platform::Result<int64_t> SearchCountBySensitive(platform::sql::Database& p2);
// Rows not yet examined, newest first, {"uid", "name"}.
platform::Result<std::vector<TextRow>> SearchSourceByLimit(platform::sql::Database& p2,
                                                           int64_t start, int64_t pageSize);
platform::Result<void> ClearSensitiveStatus(platform::sql::Database& p2);
// Marks the rows `uids` as matching the personal word list.
platform::Result<void> BatUpdateStatus(platform::sql::Database& p2, const std::vector<int64_t>& uids);

// `stmt` ends with " limit ?,?" and carries its own bound values; start and page size are
// bound after them.
platform::Result<std::vector<SearchByNameRes>> SearchSourceNameStruct(
    platform::sql::Database& db, const platform::sql::SqlText& stmt, int64_t start,
    int64_t pageSize);
inline platform::Result<std::vector<SearchByNameRes>> SearchSourceNameAndFile(
    platform::sql::Database& db, const platform::sql::SqlText& stmt, int64_t start,
    int64_t pageSize) {
  return SearchSourceNameStruct(db, stmt, start, pageSize);
}
platform::Result<std::vector<Resources>> SearchResource(platform::sql::Database& db,
                                                        const platform::sql::SqlText& stmt,
                                                        int64_t start, int64_t pageSize);
// The one number that `stmt` (a count) answers.
platform::Result<int64_t> SearchCountName(platform::sql::Database& db,
                                          const platform::sql::SqlText& stmt);
inline platform::Result<int64_t> SearchCountNameAndFile(platform::sql::Database& db,
                                                        const platform::sql::SqlText& stmt) {
  return SearchCountName(db, stmt);
}

}  // namespace chain::db::dht

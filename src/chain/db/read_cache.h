// Answers of the chain event index kept while the tables they read stay unchanged.
//
// Some reads of the REST server cost a pass over a whole table (the total of every complaint, of
// every resource on chain, of a search's matches) although the tables change only when a block
// brings events. Every tracked table has a version in `index_table_version` that a trigger raises
// in the same transaction as any row written, changed or removed, by this program or by any other
// writer of the file; an answer is kept with the sum of its tables' versions and handed out
// again only while that sum is unchanged. Versions only grow, so an unchanged sum means none of
// the tables changed, and the kept answer is exactly what the read would give now.
//
// Any thread may use one cache; copies of `IndexDbs` share theirs. At most `kMaxEntries` answers
// of `kMaxBytes` together are kept (past that the cache starts again empty), none longer than
// `kMaxAnswerBytes`.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/error.h"
#include "platform/sql/database.h"

namespace chain::db {

// The tables whose changes are counted, and the statements that create the version table and its
// triggers (each may run again: nothing exists twice, and existing versions are kept).
inline constexpr std::string_view kVersionedTables[] = {"bindinfo",         "copyright",        "copyright_complain",
                                                        "delegation",       "delegation_reward", "delegation_slash",
                                                        "undelegation"};
platform::Result<void> SyncTableVersions(platform::sql::Database& db);

// The sum of the versions of `tables` as `db` sees them now.
platform::Result<int64_t> TableVersions(platform::sql::Database& db, std::initializer_list<std::string_view> tables);

class ReadCache {
 public:
  static constexpr size_t kMaxEntries = 4096;
  static constexpr size_t kMaxBytes = size_t{64} << 20;
  static constexpr size_t kMaxAnswerBytes = size_t{1} << 20;

  // A key naming a statement fully: its text and its bound values, each with its kind and length,
  // so that two different reads never share a key.
  static std::string KeyOf(const platform::sql::SqlText& stmt);

  // The answer of `compute(db)` for the read named by `key` (see KeyOf), which reads only
  // `tables`: the kept one when the tables are unchanged since it was computed, else a new one,
  // kept when no table changed while it was computed.
  platform::Result<std::string> Get(platform::sql::Database& db, std::string key,
                                    std::initializer_list<std::string_view> tables,
                                    const std::function<platform::Result<std::string>(platform::sql::Database&)>& compute);

  // The count of the one-value statement `stmt` (0 for no row or NULL) through Get.
  platform::Result<int64_t> Count(platform::sql::Database& db, const platform::sql::SqlText& stmt,
                                  std::initializer_list<std::string_view> tables);

 private:
  struct Entry {
    int64_t versions;
    std::string answer;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by mu_
  size_t bytes_ = 0;                                 // keys and answers kept, guarded by mu_
};

}  // namespace chain::db

// Raw statement access to the chain event index (`.bl`) and the paths of the chain-side files.
//
// The statements are written in our code (`Sql` literals, or `SqlText` built from them) and
// every value is bound, so nothing from a request can change what a statement does. `RawDb`
// runs them on the shared `.bl` writer; before every call it checks that the file is still
// there, and when it is not it prints "数据库文件不存在" and fails, as the index then cannot be
// trusted. Any thread may call it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/sql/database.h"
#include "platform/sql/read_pool.h"

namespace chain::db {

// The four paths of the chain-side files, joined to the node's data folder.
struct Paths {
  std::string BlockDbPath;   // <data>/.bl: the chain event index
  std::string ClientDbPath;  // <data>/.cl: folders, sequence guards, transaction copies
  std::string P2pDbPath;     // <data>/.p2: torrent sources
  std::string LogfilePath;   // <data>/logs/block.log: the index code's log
};
Paths MakePaths(const std::filesystem::path& dataDir);

// The text of the error that a one-row read answers when nothing matched; callers test it.
inline constexpr std::string_view kNoRowsText = "sql: no rows in result set";
bool IsNoRows(const platform::Error& e);

// A value as text: NULL "", integers in decimal, reals in the shortest plain decimal text that
// reads back as the same number (0.1+0.2 gives "0.30000000000000004", 3.0 gives "3"), text as
// stored, blobs as their bytes.
std::string NumberText(const platform::sql::Value& v);

// The rows of a query as a JSON array of objects, one per row: each column name (the later of
// two equal names wins) maps to its value as text (NULL "", integers in decimal, reals in the
// shortest plain decimal text, blobs as their bytes), keys in byte order, strings escaped as
// the JSON encoder does by default; no rows give "[]".
platform::Result<std::string> FormatRows(const platform::sql::Rows& rows);

class RawDb {
 public:
  // `writer` is the shared connection of the file at `path` (null when it could not be opened).
  // With `readers`, the two query calls read through a connection of that pool; statements
  // run by `ExecuteSql` always go to the writer.
  RawDb(std::string path, std::shared_ptr<platform::sql::Database> writer,
        std::shared_ptr<platform::sql::ReadPool> readers = nullptr);

  // The writer, after checking that the file exists.
  platform::Result<platform::sql::Database*> GetDbConnection() const;
  // The first row of the query; an empty result fails with kNoRowsText.
  platform::Result<std::vector<platform::sql::Value>> QuerySqlRaw(
      const platform::sql::SqlText& stmt) const;
  platform::Result<platform::sql::ExecResult> ExecuteSql(const platform::sql::SqlText& stmt) const;
  // The same operation under the second name its callers use.
  platform::Result<platform::sql::ExecResult> ExecSql(const platform::sql::SqlText& stmt) const {
    return ExecuteSql(stmt);
  }
  // The rows as FormatRows gives them.
  platform::Result<std::string> QuerySqlAndFormat(const platform::sql::SqlText& stmt) const;
  // The connection the queries use, after the same check: a pooled reader when there is a pool,
  // else the writer.
  platform::Result<platform::sql::Reader> QueryConnection() const;

 private:

  std::string path_;
  std::shared_ptr<platform::sql::Database> writer_;
  std::shared_ptr<platform::sql::ReadPool> readers_;
};

}  // namespace chain::db

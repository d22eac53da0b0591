#include "chain/db/db.h"

#include <sys/stat.h>

#include <cstdio>
#include <map>

#include "platform/json/writer.h"
#include "util/decimal/decimal.h"

namespace chain::db {

namespace sql = platform::sql;
using platform::Err;
using platform::Result;

Paths MakePaths(const std::filesystem::path& dataDir) {
  return Paths{(dataDir / ".bl").string(), (dataDir / ".cl").string(), (dataDir / ".p2").string(),
               (dataDir / "logs" / "block.log").string()};
}

bool IsNoRows(const platform::Error& e) {
  return e.Text().find("no rows in result set") != std::string::npos;
}

std::string NumberText(const sql::Value& v) {
  if (const auto* d = std::get_if<double>(&v)) {
    try {
      return ::util::decimal::NewFromFloat(*d).String();
    } catch (const platform::Panic&) {
      return sql::ValueText(v);  // NaN or an infinity, which SQLite does not hand out
    }
  }
  return sql::ValueText(v);
}

Result<std::string> FormatRows(const sql::Rows& rows) {
  platform::json::Writer w;
  w.BeginArray();
  for (const auto& row : rows.rows) {
    std::map<std::string, std::string> obj;  // byte order; a later equal name replaces
    for (size_t i = 0; i < row.size() && i < rows.columns.size(); ++i) {
      obj[rows.columns[i]] = NumberText(row[i]);
    }
    w.BeginObject();
    for (const auto& [k, v] : obj) {
      w.Key(k);
      w.String(v);
    }
    w.EndObject();
  }
  w.EndArray();
  return w.Finish();
}

RawDb::RawDb(std::string path, std::shared_ptr<sql::Database> writer)
    : path_(std::move(path)), writer_(std::move(writer)) {}

Result<sql::Database*> RawDb::GetDbConnection() const {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    std::puts("数据库文件不存在");
    std::fflush(stdout);
    return Err("stat " + path_ + ": no such file or directory");
  }
  if (!writer_) return Err("sql: database " + path_ + " is not open");
  return writer_.get();
}

Result<std::vector<sql::Value>> RawDb::QuerySqlRaw(const sql::SqlText& stmt) const {
  auto db = GetDbConnection();
  if (!db) return Err(db.error());
  auto rows = (*db)->Query(stmt);
  if (!rows) return Err(rows.error());
  if (rows->empty()) return Err(std::string(kNoRowsText));
  return std::move(rows->rows.front());
}

Result<sql::ExecResult> RawDb::ExecuteSql(const sql::SqlText& stmt) const {
  auto db = GetDbConnection();
  if (!db) return Err(db.error());
  return (*db)->Exec(stmt);
}

Result<std::string> RawDb::QuerySqlAndFormat(const sql::SqlText& stmt) const {
  auto db = GetDbConnection();
  if (!db) return Err(db.error());
  auto rows = (*db)->Query(stmt);
  if (!rows) return Err(rows.error());
  return FormatRows(*rows);
}

}  // namespace chain::db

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
  // The object layout is the same for every row: columns in byte order of their names, of two
  // equal names the later one. Work it out once, with the keys already escaped.
  std::map<std::string, size_t> byName;
  for (size_t i = 0; i < rows.columns.size(); ++i) byName[rows.columns[i]] = i;
  std::vector<std::pair<std::string, size_t>> layout;  // escaped key with its colon, column
  layout.reserve(byName.size());
  for (const auto& [name, index] : byName) {
    std::string key;
    platform::json::AppendString(key, name, true);
    key.push_back(':');
    layout.emplace_back(std::move(key), index);
  }
  // One allocation for the whole text in the common case: escapes are rare.
  size_t keys = 0;
  for (const auto& [key, index] : layout) keys += key.size() + 4;
  size_t estimate = 2 + rows.rows.size() * (keys + 2);
  for (const auto& row : rows.rows) {
    for (const auto& v : row) {
      if (const auto* text = std::get_if<std::string>(&v)) estimate += text->size();
      else estimate += 24;
    }
  }
  std::string out;
  out.reserve(estimate + estimate / 8);
  out.push_back('[');
  for (size_t r = 0; r < rows.rows.size(); ++r) {
    const auto& row = rows.rows[r];
    out.append(r == 0 ? "{" : ",{");
    for (size_t k = 0; k < layout.size(); ++k) {
      if (k) out.push_back(',');
      out.append(layout[k].first);
      size_t i = layout[k].second;
      const sql::Value& v = i < row.size() ? row[i] : sql::Value();
      if (const auto* text = std::get_if<std::string>(&v)) {
        platform::json::AppendString(out, *text, true);
      } else {
        platform::json::AppendString(out, NumberText(v), true);
      }
    }
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

RawDb::RawDb(std::string path, std::shared_ptr<sql::Database> writer, std::shared_ptr<sql::ReadPool> readers)
    : path_(std::move(path)), writer_(std::move(writer)), readers_(std::move(readers)) {}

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

Result<sql::Reader> RawDb::QueryConnection() const {
  auto db = GetDbConnection();
  if (!db) return Err(db.error());
  if (!readers_) return sql::Reader::Unpooled(**db);
  return readers_->Get();
}

Result<std::vector<sql::Value>> RawDb::QuerySqlRaw(const sql::SqlText& stmt) const {
  auto db = QueryConnection();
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
  auto db = QueryConnection();
  if (!db) return Err(db.error());
  auto rows = (*db)->Query(stmt);
  if (!rows) return Err(rows.error());
  return FormatRows(*rows);
}

}  // namespace chain::db

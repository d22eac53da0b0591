#include "chain/db/read_cache.h"

#include <charconv>
#include <string>
#include <vector>

namespace chain::db {

namespace sql = platform::sql;
using platform::Err;
using platform::Result;

Result<void> SyncTableVersions(sql::Database& db) {
  if (auto r = db.Exec(
          "CREATE TABLE IF NOT EXISTS index_table_version (name TEXT PRIMARY KEY NOT NULL, "
          "version INTEGER NOT NULL DEFAULT 0)");
      !r) {
    return Err(r.error());
  }
  for (std::string_view table : kVersionedTables) {
    const std::string t(table);
    std::vector<std::string> stmts = {
        "INSERT OR IGNORE INTO index_table_version (name, version) VALUES ('" + t + "', 0)"};
    for (std::string_view op : {"INSERT", "UPDATE", "DELETE"}) {
      std::string name = "index_version_" + t + "_";
      for (char c : op) name.push_back(char(c - 'A' + 'a'));
      stmts.push_back("CREATE TRIGGER IF NOT EXISTS " + name + " AFTER " + std::string(op) + " ON " + t +
                      " BEGIN UPDATE index_table_version SET version = version + 1 WHERE name = '" + t + "'; END");
    }
    // The names are this file's constants, never outside input.
    for (auto& s : stmts) {
      if (auto r = db.Exec(sql::detail::TrustedSql(std::move(s))); !r) return Err(r.error());
    }
  }
  return {};
}

Result<int64_t> TableVersions(sql::Database& db, std::initializer_list<std::string_view> tables) {
  std::vector<std::string> names(tables.begin(), tables.end());
  sql::SqlText q("SELECT coalesce(sum(version), 0), count(1) FROM index_table_version WHERE name IN ");
  q.AppendList(names);
  auto rows = db.Query(q);
  if (!rows) return Err(rows.error());
  if (rows->rows.size() != 1) return Err("sql: table versions unreadable");
  auto found = sql::detail::ReadInt64(rows->rows[0][1]);
  if (!found) return Err(found.error());
  // A table without a version row is not tracked in this file: nothing read from it may be kept.
  if (*found != int64_t(names.size())) return Err("sql: a table has no version");
  return sql::detail::ReadInt64(rows->rows[0][0]);
}

std::string ReadCache::KeyOf(const sql::SqlText& stmt) {
  std::string key = stmt.text();
  for (const auto& v : stmt.params()) {
    const std::string text = sql::ValueText(v);
    key.push_back('\0');
    key.push_back(char('0' + v.index()));
    key += std::to_string(text.size());
    key.push_back(':');
    key += text;
  }
  return key;
}

Result<std::string> ReadCache::Get(sql::Database& db, std::string key,
                                   std::initializer_list<std::string_view> tables,
                                   const std::function<Result<std::string>(sql::Database&)>& compute) {
  auto before = TableVersions(db, tables);
  if (!before) return compute(db);  // untracked file: read every time
  std::string& k = key;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(k);
    if (it != entries_.end() && it->second.versions == *before) return it->second.answer;
  }
  auto answer = compute(db);
  if (!answer) return answer;
  // Kept only when no table changed during the read, so the answer belongs to `before`.
  auto after = TableVersions(db, tables);
  const size_t size = k.size() + answer->size();
  if (after && *after == *before && answer->size() <= kMaxAnswerBytes) {
    std::lock_guard lock(mu_);
    if (auto old = entries_.find(k); old != entries_.end()) {
      bytes_ -= old->first.size() + old->second.answer.size();
      entries_.erase(old);
    }
    if (entries_.size() >= kMaxEntries || bytes_ + size > kMaxBytes) {
      entries_.clear();
      bytes_ = 0;
    }
    entries_.emplace(std::move(k), Entry{*before, *answer});
    bytes_ += size;
  }
  return answer;
}

Result<int64_t> ReadCache::Count(sql::Database& db, const sql::SqlText& stmt,
                                 std::initializer_list<std::string_view> tables) {
  auto text = Get(db, KeyOf(stmt), tables, [&](sql::Database& d) -> Result<std::string> {
    auto rows = d.Query(stmt);
    if (!rows) return Err(rows.error());
    if (rows->rows.empty() || rows->rows[0].empty() || sql::IsNull(rows->rows[0][0])) return std::string("0");
    auto n = sql::detail::ReadInt64(rows->rows[0][0]);
    if (!n) return Err(n.error());
    return std::to_string(*n);
  });
  if (!text) return Err(text.error());
  int64_t n = 0;
  auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  if (ec != std::errc() || p != text->data() + text->size()) return Err("sql: kept count unreadable");
  return n;
}

}  // namespace chain::db

// Record operations that the index's callers need beyond the platform mapper's own, built on it.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "platform/sql/orm.h"

namespace chain::db {

// Reads the row matching `cond` or, when there is none, inserts `rec`; answers whether it was
// created and the row's uid (also written into `rec` when created). One step on the writer, so
// two callers cannot both create.
template <class T>
platform::Result<std::pair<bool, int64_t>> ReadOrCreate(platform::sql::Database& db, T& rec,
                                                        const platform::sql::Cond& cond) {
  std::pair<bool, int64_t> out{false, 0};
  auto r = db.Transaction([&]() -> platform::Result<void> {
    auto row = platform::sql::Get<T>(db, cond, {platform::sql::Asc("uid")});
    if (!row) return platform::Err(row.error());
    if (*row) {
      out = {false, (*row)->Uid};
      return {};
    }
    auto id = platform::sql::Insert(db, rec);
    if (!id) return platform::Err(id.error());
    out = {true, *id};
    return {};
  });
  if (!r) return platform::Err(r.error());
  return out;
}

// An ordering written as the index's callers write it: a column name, descending when it starts
// with "-". The column is checked against the table when the query runs.
inline platform::sql::Order OrderBy(std::string_view text) {
  if (!text.empty() && text.front() == '-') return platform::sql::Desc(std::string(text.substr(1)));
  return platform::sql::Asc(std::string(text));
}

}  // namespace chain::db

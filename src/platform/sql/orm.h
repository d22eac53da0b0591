// A small object mapper over `Database`: a record type describes its table once, and every
// statement on that table is generated from the description.
//
//   struct Account {
//     int64_t Id = 0;
//     std::string Address;
//     static const sql::TableInfo<Account>& Table() {
//       static const auto t = sql::TableInfo<Account>("account")
//           .Col("id", &Account::Id, {.primary_key = true, .autoincrement = true})
//           .Col("account", &Account::Address, {.unique = true});
//       return t;
//     }
//   };
//   sql::Sync<Account>(db);                       // create / extend the table
//   sql::Insert(db, acc);                         // acc.Id is set
//   sql::Find<Account>(db, sql::Where("account = ?", addr), {.order = {sql::Desc("id")}});
//
// Conditions are literal SQL text (`Sql`) with bound values. Column names given at run time
// (ordering, update lists) are checked against the description, so outside input never
// becomes SQL text. Table and column names are checked to be plain identifiers when the
// description is built; a bad description is a programming error and raises a Panic.
//
// The functions keep no state; their thread safety is that of the `Database`.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sql/database.h"

namespace platform::sql {

struct ColumnOptions {
  bool primary_key = false;
  bool autoincrement = false;  // primary key of type INTEGER assigned by the database
  bool not_null = false;
  bool unique = false;             // a unique index on this column alone
  bool index = false;              // an index on this column alone
  std::string_view unique_group;   // a unique index over every column naming this group
  std::string_view index_group;    // an index over every column naming this group
  std::optional<Value> default_value;
  std::string_view sql_type;  // overrides the type that follows from the member type
};

namespace detail {

struct ColumnDef {
  std::string name;
  std::string sql_type;
  ColumnOptions options;
};

struct TableDef {
  std::string name;
  std::vector<ColumnDef> columns;
  int primary_key = -1;  // index into columns, or -1

  // Index of the column `name` (case-insensitive), or -1.
  int Find(std::string_view name) const;
  // The column list "a","b",... in table order.
  std::string ColumnList() const;
  std::string Quoted() const;
};

// Raises a Panic unless `name` is a plain identifier ([A-Za-z_][A-Za-z0-9_]*).
void CheckIdentifier(std::string_view name);
void CheckColumn(TableDef& def, ColumnDef col);
std::string Quote(std::string_view identifier);

Result<void> SyncTable(Database& db, const TableDef& def);
Result<std::vector<int>> ResolveColumns(const TableDef& def,
                                        const std::vector<std::string_view>& names);
Error NoPrimaryKey(const TableDef& def);

}  // namespace detail

// The description of the table that stores records of type T.
template <class T>
class TableInfo {
 public:
  explicit TableInfo(std::string name) {
    detail::CheckIdentifier(name);
    def_.name = std::move(name);
  }

  // Adds the column `name` stored in `member`; its SQL type follows from the member's codec.
  template <class M>
  TableInfo& Col(std::string name, M T::*member, ColumnOptions options = {}) {
    detail::ColumnDef col{std::move(name),
                          std::string(options.sql_type.empty() ? ValueCodec<M>::kSqlType
                                                               : options.sql_type),
                          std::move(options)};
    detail::CheckColumn(def_, std::move(col));
    getters_.push_back([member](const T& rec) { return ValueCodec<M>::ToValue(rec.*member); });
    setters_.push_back([member](T& rec, const Value& v) -> Result<void> {
      auto m = ValueCodec<M>::FromValue(v);
      if (!m) return Err(m.error());
      rec.*member = std::move(*m);
      return {};
    });
    return *this;
  }

  const detail::TableDef& Def() const { return def_; }
  const std::string& Name() const { return def_.name; }
  Value Read(const T& rec, size_t column) const { return getters_[column](rec); }
  Result<void> Write(T& rec, size_t column, const Value& v) const {
    auto r = setters_[column](rec, v);
    if (!r) return Err(Error::Wrap(r.error(), "column " + def_.name + "." +
                                                  def_.columns[column].name));
    return r;
  }

 private:
  detail::TableDef def_;
  std::vector<std::function<Value(const T&)>> getters_;
  std::vector<std::function<Result<void>(T&, const Value&)>> setters_;
};

// A WHERE condition: literal SQL pieces joined with AND / OR, each parenthesised, with their
// bound values. An empty condition matches every row.
class Cond {
 public:
  Cond() = default;
  template <class... A>
  explicit Cond(Sql text, const A&... args) : sql_(text, args...) {}

  template <class... A>
  Cond& And(Sql text, const A&... args) {
    return And(Cond(text, args...));
  }
  template <class... A>
  Cond& Or(Sql text, const A&... args) {
    return Or(Cond(text, args...));
  }
  Cond& And(const Cond& other) { return Join(" AND ", other); }
  Cond& Or(const Cond& other) { return Join(" OR ", other); }

  bool empty() const { return sql_.empty(); }
  const SqlText& sql() const { return sql_; }

 private:
  template <class Range>
  friend Cond In(Sql column, const Range& values);
  explicit Cond(SqlText sql) : sql_(std::move(sql)) {}
  Cond& Join(std::string_view op, const Cond& other);
  SqlText sql_;
};

template <class... A>
Cond Where(Sql text, const A&... args) {
  return Cond(text, args...);
}

// `column IN (values...)` for a list of run-time length; an empty list matches nothing.
template <class Range>
Cond In(Sql column, const Range& values) {
  SqlText t(column);
  t.Append(" IN ").AppendList(values);
  return Cond(std::move(t));
}

struct Order {
  std::string column;  // checked against the table description
  bool descending = false;
};
inline Order Asc(std::string column) { return Order{std::move(column), false}; }
inline Order Desc(std::string column) { return Order{std::move(column), true}; }

struct FindOptions {
  std::vector<Order> order;
  int64_t limit = -1;  // -1: no limit
  int64_t offset = 0;
};

namespace detail {

std::string SelectPrefix(const TableDef& def);  // SELECT "a","b" FROM "t"
Result<SqlText> SelectSql(const TableDef& def, const Cond& cond, const FindOptions& opts);
SqlText PrimaryKeyCond(const TableDef& def, Value id);

template <class T>
Result<T> RowToRecord(const TableInfo<T>& table, const std::vector<Value>& row) {
  T rec{};
  for (size_t i = 0; i < row.size(); ++i) {
    if (auto w = table.Write(rec, i, row[i]); !w) return Err(w.error());
  }
  return rec;
}

template <class T>
Result<std::vector<T>> RowsToRecords(const TableInfo<T>& table, const Rows& rows) {
  std::vector<T> out;
  out.reserve(rows.rows.size());
  for (const auto& row : rows.rows) {
    auto rec = RowToRecord(table, row);
    if (!rec) return Err(rec.error());
    out.push_back(std::move(*rec));
  }
  return out;
}

template <class T>
Result<int64_t> UpdateImpl(Database& db, const T& rec, const std::vector<std::string_view>& cols,
                           SqlText where) {
  const TableInfo<T>& table = T::Table();
  const TableDef& def = table.Def();
  std::vector<int> idx;
  if (cols.empty()) {
    for (int i = 0; i < int(def.columns.size()); ++i) {
      if (i != def.primary_key) idx.push_back(i);
    }
  } else {
    auto r = ResolveColumns(def, cols);
    if (!r) return Err(r.error());
    idx = std::move(*r);
  }
  std::string text = "UPDATE " + def.Quoted() + " SET ";
  SqlText set;
  for (size_t k = 0; k < idx.size(); ++k) {
    text += (k ? "," : "") + Quote(def.columns[size_t(idx[k])].name) + "=?";
    set.Bind(table.Read(rec, size_t(idx[k])));
  }
  SqlText stmt = TrustedSql(text + " WHERE ");
  stmt.Append(set).Append(where);
  auto r = db.Exec(stmt);
  if (!r) return Err(r.error());
  return r->rows_affected;
}

}  // namespace detail

// Creates the table when missing, adds missing columns and missing indexes. Never drops or
// changes anything that exists. Runs in one transaction.
template <class T>
Result<void> Sync(Database& db) {
  return detail::SyncTable(db, T::Table().Def());
}

// Inserts `rec` and returns its row id. An autoincrement key left at 0 is assigned by the
// database and written back into `rec`.
template <class T>
Result<int64_t> Insert(Database& db, T& rec) {
  const TableInfo<T>& table = T::Table();
  const detail::TableDef& def = table.Def();
  std::string names;
  std::string marks;
  SqlText values;
  for (size_t i = 0; i < def.columns.size(); ++i) {
    Value v = table.Read(rec, i);
    if (int(i) == def.primary_key && def.columns[i].options.autoincrement) {
      if (const auto* n = std::get_if<int64_t>(&v); n && *n == 0) continue;
    }
    names += (names.empty() ? "" : ",") + detail::Quote(def.columns[i].name);
    marks += marks.empty() ? "?" : ",?";
    values.Bind(std::move(v));
  }
  SqlText stmt = detail::TrustedSql(names.empty()
                                        ? "INSERT INTO " + def.Quoted() + " DEFAULT VALUES"
                                        : "INSERT INTO " + def.Quoted() + " (" + names +
                                              ") VALUES (" + marks + ")");
  stmt.Append(values);
  auto r = db.Exec(stmt);
  if (!r) return Err(r.error());
  if (def.primary_key >= 0 && def.columns[size_t(def.primary_key)].options.autoincrement) {
    if (auto w = table.Write(rec, size_t(def.primary_key), r->last_insert_id); !w) {
      return Err(w.error());
    }
  }
  return r->last_insert_id;
}

// The rows matching `cond`, in the given order (the table's stored order when none).
template <class T>
Result<std::vector<T>> Find(Database& db, const Cond& cond = {}, const FindOptions& opts = {}) {
  const TableInfo<T>& table = T::Table();
  auto stmt = detail::SelectSql(table.Def(), cond, opts);
  if (!stmt) return Err(stmt.error());
  auto rows = db.Query(*stmt);
  if (!rows) return Err(rows.error());
  return detail::RowsToRecords(table, *rows);
}

// The first row matching `cond` (in the given order), or no value.
template <class T>
Result<std::optional<T>> Get(Database& db, const Cond& cond, std::vector<Order> order = {}) {
  auto found = Find<T>(db, cond, FindOptions{std::move(order), 1, 0});
  if (!found) return Err(found.error());
  if (found->empty()) return std::optional<T>();
  return std::optional<T>(std::move(found->front()));
}

// The row whose primary key is `id`, or no value.
template <class T, class V>
Result<std::optional<T>> GetById(Database& db, const V& id) {
  const detail::TableDef& def = T::Table().Def();
  if (def.primary_key < 0) return Err(detail::NoPrimaryKey(def));
  auto stmt = detail::TrustedSql(detail::SelectPrefix(def) + " WHERE ");
  stmt.Append(detail::PrimaryKeyCond(def, ToValue(id))).Append(Sql(" LIMIT 1"));
  auto rows = db.Query(stmt);
  if (!rows) return Err(rows.error());
  if (rows->empty()) return std::optional<T>();
  auto rec = detail::RowToRecord(T::Table(), rows->rows.front());
  if (!rec) return Err(rec.error());
  return std::optional<T>(std::move(*rec));
}

template <class T>
Result<int64_t> Count(Database& db, const Cond& cond = {}) {
  const detail::TableDef& def = T::Table().Def();
  SqlText stmt = detail::TrustedSql("SELECT COUNT(*) FROM " + def.Quoted());
  if (!cond.empty()) stmt.Append(Sql(" WHERE ")).Append(cond.sql());
  auto rows = db.Query(stmt);
  if (!rows) return Err(rows.error());
  return detail::ReadInt64(rows->rows.at(0).at(0));
}

// Writes the named columns of `rec` (every column but the key when none are named) to the row
// with the record's primary key. Returns the number of rows changed.
template <class T>
Result<int64_t> Update(Database& db, const T& rec, const std::vector<std::string_view>& cols = {}) {
  const TableInfo<T>& table = T::Table();
  const detail::TableDef& def = table.Def();
  if (def.primary_key < 0) return Err(detail::NoPrimaryKey(def));
  return detail::UpdateImpl(db, rec, cols,
                            detail::PrimaryKeyCond(def, table.Read(rec, size_t(def.primary_key))));
}

// Writes the named columns of `rec` to every row matching `cond`, which must not be empty (to
// write every row, say so: `Where("1")`).
template <class T>
Result<int64_t> UpdateWhere(Database& db, const T& rec, const std::vector<std::string_view>& cols,
                            const Cond& cond) {
  if (cond.empty()) return Err("sql: update of " + T::Table().Name() + " without a condition");
  return detail::UpdateImpl(db, rec, cols, cond.sql());
}

// Deletes the rows matching `cond`, which must not be empty (to delete every row, say so:
// `Where("1")`). Returns the number deleted.
template <class T>
Result<int64_t> Delete(Database& db, const Cond& cond) {
  const detail::TableDef& def = T::Table().Def();
  if (cond.empty()) return Err("sql: delete from " + def.name + " without a condition");
  SqlText stmt = detail::TrustedSql("DELETE FROM " + def.Quoted() + " WHERE ");
  stmt.Append(cond.sql());
  auto r = db.Exec(stmt);
  if (!r) return Err(r.error());
  return r->rows_affected;
}

template <class T, class V>
Result<int64_t> DeleteById(Database& db, const V& id) {
  const detail::TableDef& def = T::Table().Def();
  if (def.primary_key < 0) return Err(detail::NoPrimaryKey(def));
  SqlText stmt = detail::TrustedSql("DELETE FROM " + def.Quoted() + " WHERE ");
  stmt.Append(detail::PrimaryKeyCond(def, ToValue(id)));
  auto r = db.Exec(stmt);
  if (!r) return Err(r.error());
  return r->rows_affected;
}

// Runs a raw query and reads its rows into records of T, matching result columns to the
// description's columns by name (case-insensitive); other columns are ignored and columns the
// result lacks keep their zero value.
template <class T>
Result<std::vector<T>> QueryAs(Database& db, const SqlText& query) {
  const TableInfo<T>& table = T::Table();
  auto rows = db.Query(query);
  if (!rows) return Err(rows.error());
  std::vector<int> map(rows->columns.size(), -1);
  for (size_t i = 0; i < rows->columns.size(); ++i) map[i] = table.Def().Find(rows->columns[i]);
  std::vector<T> out;
  out.reserve(rows->rows.size());
  for (const auto& row : rows->rows) {
    T rec{};
    for (size_t i = 0; i < row.size(); ++i) {
      if (map[i] < 0) continue;
      if (auto w = table.Write(rec, size_t(map[i]), row[i]); !w) return Err(w.error());
    }
    out.push_back(std::move(rec));
  }
  return out;
}

}  // namespace platform::sql

#include "platform/sql/orm.h"

#include <cctype>
#include <cstdio>
#include <set>

namespace platform::sql {

namespace detail {

namespace {

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// A default value written as an SQL literal. Values come from table descriptions in our code,
// and are still escaped so that no value can end the literal early.
std::string Literal(const Value& v) {
  switch (v.index()) {
    case 0: return "NULL";
    case 1: return std::to_string(std::get<int64_t>(v));
    case 2: return ValueText(v);
    case 3: {
      std::string out = "'";
      for (char c : std::get<std::string>(v)) {
        if (c == '\'') out.push_back('\'');
        out.push_back(c);
      }
      return out + "'";
    }
    default: {
      std::string out = "X'";
      char buf[3];
      for (uint8_t b : std::get<Bytes>(v)) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        out += buf;
      }
      return out + "'";
    }
  }
}

// The zero value of a column type, for a NOT NULL column added to a table that has rows.
std::string ZeroLiteral(std::string_view sql_type) {
  std::string t = Upper(sql_type);
  if (t.find("INT") != std::string::npos) return "0";
  if (t.find("REAL") != std::string::npos || t.find("FLOA") != std::string::npos ||
      t.find("DOUB") != std::string::npos || t.find("NUM") != std::string::npos) {
    return "0";
  }
  if (t.find("BLOB") != std::string::npos) return "X''";
  return "''";
}

std::string ColumnSql(const ColumnDef& c, bool with_key, bool adding) {
  std::string s = Quote(c.name) + " " + c.sql_type;
  if (with_key && c.options.primary_key) {
    s += " PRIMARY KEY";
    if (c.options.autoincrement) s += " AUTOINCREMENT";
  }
  if (c.options.not_null) s += " NOT NULL";
  if (c.options.default_value) {
    s += " DEFAULT " + Literal(*c.options.default_value);
  } else if (adding && c.options.not_null) {
    s += " DEFAULT " + ZeroLiteral(c.sql_type);
  }
  return s;
}

struct IndexDef {
  std::string name;
  bool unique;
  std::vector<std::string> columns;
};

std::vector<IndexDef> Indexes(const TableDef& def) {
  std::vector<IndexDef> out;
  auto group = [&](const std::string& name, bool unique, const std::string& column) {
    for (auto& idx : out) {
      if (idx.name == name) {
        idx.columns.push_back(column);
        return;
      }
    }
    out.push_back(IndexDef{name, unique, {column}});
  };
  for (const auto& c : def.columns) {
    const ColumnOptions& o = c.options;
    if (o.unique) group("UQE_" + def.name + "_" + c.name, true, c.name);
    if (o.index) group("IDX_" + def.name + "_" + c.name, false, c.name);
    if (!o.unique_group.empty()) {
      group("UQE_" + def.name + "_" + std::string(o.unique_group), true, c.name);
    }
    if (!o.index_group.empty()) {
      group("IDX_" + def.name + "_" + std::string(o.index_group), false, c.name);
    }
  }
  return out;
}

Result<void> SyncLocked(Database& db, const TableDef& def) {
  auto exists = db.Query(Sql("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?"),
                         def.name);
  if (!exists) return Err(exists.error());
  if (ValueText(exists->rows.at(0).at(0)) == "0") {
    std::string text = "CREATE TABLE " + def.Quoted() + " (";
    for (size_t i = 0; i < def.columns.size(); ++i) {
      text += (i ? ", " : "") + ColumnSql(def.columns[i], true, false);
    }
    text += ")";
    if (auto r = db.Exec(TrustedSql(text)); !r) return Err(r.error());
  } else {
    auto info = db.Query(TrustedSql("PRAGMA table_info(" + def.Quoted() + ")"));
    if (!info) return Err(info.error());
    int name_col = info->ColumnIndex("name");
    std::vector<std::string> have;
    for (const auto& row : info->rows) have.push_back(ValueText(row.at(size_t(name_col))));
    for (const auto& c : def.columns) {
      bool present = false;
      for (const auto& h : have) present = present || SameName(h, c.name);
      if (present) continue;
      // A key cannot be added to an existing table; the column is added as a plain one.
      auto r = db.Exec(TrustedSql("ALTER TABLE " + def.Quoted() + " ADD COLUMN " +
                                  ColumnSql(c, false, true)));
      if (!r) return Err(r.error());
    }
  }
  for (const auto& idx : Indexes(def)) {
    std::string cols;
    for (const auto& c : idx.columns) cols += (cols.empty() ? "" : ",") + Quote(c);
    std::string text = std::string(idx.unique ? "CREATE UNIQUE INDEX" : "CREATE INDEX") +
                       " IF NOT EXISTS " + Quote(idx.name) + " ON " + def.Quoted() + " (" +
                       cols + ")";
    if (auto r = db.Exec(TrustedSql(text)); !r) return Err(r.error());
  }
  return {};
}

}  // namespace

int TableDef::Find(std::string_view name) const {
  for (size_t i = 0; i < columns.size(); ++i) {
    if (SameName(columns[i].name, name)) return int(i);
  }
  return -1;
}

std::string TableDef::ColumnList() const {
  std::string out;
  for (const auto& c : columns) out += (out.empty() ? "" : ",") + Quote(c.name);
  return out;
}

std::string TableDef::Quoted() const { return Quote(name); }

void CheckIdentifier(std::string_view name) {
  bool ok = !name.empty() && (std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_');
  for (char c : name) ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
  if (!ok) throw Panic("sql: \"" + std::string(name) + "\" is not a plain SQL identifier");
}

void CheckColumn(TableDef& def, ColumnDef col) {
  CheckIdentifier(col.name);
  if (!col.options.unique_group.empty()) CheckIdentifier(col.options.unique_group);
  if (!col.options.index_group.empty()) CheckIdentifier(col.options.index_group);
  for (char c : col.sql_type) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != ' ' && c != '(' && c != ')' &&
        c != ',') {
      throw Panic("sql: bad column type \"" + col.sql_type + "\"");
    }
  }
  if (def.Find(col.name) >= 0) {
    throw Panic("sql: column " + col.name + " declared twice in table " + def.name);
  }
  if (col.options.primary_key) {
    if (def.primary_key >= 0) throw Panic("sql: table " + def.name + " has two primary keys");
    def.primary_key = int(def.columns.size());
  }
  if (col.options.autoincrement &&
      (!col.options.primary_key || Upper(col.sql_type) != "INTEGER")) {
    throw Panic("sql: autoincrement column " + col.name + " must be an INTEGER primary key");
  }
  def.columns.push_back(std::move(col));
}

std::string Quote(std::string_view identifier) {
  // Identifiers are checked to be plain words, so quoting needs no escaping.
  return "\"" + std::string(identifier) + "\"";
}

Result<void> SyncTable(Database& db, const TableDef& def) {
  auto r = db.Transaction([&] { return SyncLocked(db, def); });
  if (!r) return Err(Error::Wrap(r.error(), "sync table " + def.name));
  return r;
}

Result<std::vector<int>> ResolveColumns(const TableDef& def,
                                        const std::vector<std::string_view>& names) {
  std::vector<int> out;
  std::set<int> seen;
  for (std::string_view n : names) {
    int i = def.Find(n);
    if (i < 0) return Err("sql: table " + def.name + " has no column \"" + std::string(n) + "\"");
    if (seen.insert(i).second) out.push_back(i);
  }
  return out;
}

Error NoPrimaryKey(const TableDef& def) {
  return Error("sql: table " + def.name + " has no primary key");
}

std::string SelectPrefix(const TableDef& def) {
  return "SELECT " + def.ColumnList() + " FROM " + def.Quoted();
}

Result<SqlText> SelectSql(const TableDef& def, const Cond& cond, const FindOptions& opts) {
  std::string order;
  for (const Order& o : opts.order) {
    int i = def.Find(o.column);
    if (i < 0) {
      return Err("sql: table " + def.name + " has no column \"" + o.column + "\" to order by");
    }
    order += (order.empty() ? " ORDER BY " : ",") + Quote(def.columns[size_t(i)].name) +
             (o.descending ? " DESC" : " ASC");
  }
  SqlText stmt = TrustedSql(SelectPrefix(def));
  if (!cond.empty()) stmt.Append(Sql(" WHERE ")).Append(cond.sql());
  stmt.Append(TrustedSql(order));
  if (opts.limit >= 0 || opts.offset > 0) {
    stmt.Append(Sql(" LIMIT ? OFFSET ?"), opts.limit, opts.offset);
  }
  return stmt;
}

SqlText PrimaryKeyCond(const TableDef& def, Value id) {
  SqlText t = TrustedSql(Quote(def.columns[size_t(def.primary_key)].name) + "=?");
  t.Bind(std::move(id));
  return t;
}

}  // namespace detail

Cond& Cond::Join(std::string_view op, const Cond& other) {
  if (other.empty()) return *this;
  if (empty()) {
    sql_ = detail::TrustedSql("(");
    sql_.Append(other.sql_).Append(Sql(")"));
    return *this;
  }
  // Wrap what came before, so that A.Or(B).And(C) means (A OR B) AND C, in the order written.
  SqlText joined = detail::TrustedSql("(");
  joined.Append(sql_).Append(detail::TrustedSql(")" + std::string(op) + "("));
  joined.Append(other.sql_).Append(Sql(")"));
  sql_ = std::move(joined);
  return *this;
}

}  // namespace platform::sql

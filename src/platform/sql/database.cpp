#include "platform/sql/database.h"

#include <sqlite3.h>

#include <cctype>
#include <utility>

namespace platform::sql {

namespace {

Error SqliteError(int rc, const char* message) {
  return Error(std::string(kErrorCodespace), uint32_t(rc & 0xff),
               message ? message : sqlite3_errstr(rc));
}

bool OnlySpaceOrSemicolons(const char* p) {
  for (; p && *p; ++p) {
    if (!std::isspace(static_cast<unsigned char>(*p)) && *p != ';') return false;
  }
  return true;
}

// Resets a statement when leaving a scope, so that a cached statement never stays busy and
// never keeps the values bound to it (which may be secrets) beyond its run.
struct StatementReset {
  sqlite3_stmt* stmt;
  ~StatementReset() {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
};

Value ReadColumn(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER: return int64_t(sqlite3_column_int64(stmt, i));
    case SQLITE_FLOAT: return sqlite3_column_double(stmt, i);
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      int n = sqlite3_column_bytes(stmt, i);
      return std::string(p ? p : "", size_t(n));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt, i));
      int n = sqlite3_column_bytes(stmt, i);
      return p ? Bytes(p, p + n) : Bytes();
    }
    default: return Null{};
  }
}

}  // namespace

int ResultCode(const Error& e) {
  for (const Error* c = &e; c; c = c->Cause()) {
    if (c->Codespace() == kErrorCodespace) return int(c->Code());
  }
  return 0;
}

namespace detail {
SqlText TrustedSql(std::string text) {
  SqlText t;
  t.text_ = std::move(text);
  return t;
}
}  // namespace detail

SqlText& SqlText::Append(const SqlText& other) {
  text_.append(other.text_);
  params_.insert(params_.end(), other.params_.begin(), other.params_.end());
  return *this;
}

void SqlText::AppendPlaceholders(size_t n) {
  if (n == 0) {
    text_.append("(SELECT NULL WHERE 0)");
    return;
  }
  text_.push_back('(');
  for (size_t i = 0; i < n; ++i) text_.append(i == 0 ? "?" : ",?");
  text_.push_back(')');
}

int Rows::ColumnIndex(std::string_view name) const {
  for (size_t i = 0; i < columns.size(); ++i) {
    const std::string& c = columns[i];
    if (c.size() != name.size()) continue;
    bool same = true;
    for (size_t k = 0; k < c.size() && same; ++k) {
      same = std::tolower(static_cast<unsigned char>(c[k])) ==
             std::tolower(static_cast<unsigned char>(name[k]));
    }
    if (same) return int(i);
  }
  return -1;
}

Database::Database(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}

Database::~Database() {
  for (auto& [text, stmt] : cache_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

namespace {

// A connection with a five-second busy timeout, or the error of opening it.
Result<sqlite3*> OpenConnection(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error e = SqliteError(rc, db ? sqlite3_errmsg(db) : nullptr);
    sqlite3_close_v2(db);
    return Err(Error::Wrap(e, "open " + path));
  }
  sqlite3_busy_timeout(db, 5000);
  return db;
}

}  // namespace

Result<std::unique_ptr<Database>> Database::Open(const std::string& path) {
  auto db = OpenConnection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!db) return Err(db.error());
  std::unique_ptr<Database> out(new Database(*db, path));
  auto mode = out->Query(Sql("PRAGMA journal_mode=WAL"));
  if (!mode) return Err(Error::Wrap(mode.error(), "open " + path));
  // A memory database answers "memory": it has no journal file to switch.
  std::string got = mode->empty() ? "" : ValueText(mode->rows[0][0]);
  if (got != "wal" && got != "memory") {
    return Err("open " + path + ": cannot switch the journal to WAL (got \"" + got + "\")");
  }
  return out;
}

Result<std::unique_ptr<Database>> Database::OpenReadOnly(const std::string& path) {
  auto db = OpenConnection(path, SQLITE_OPEN_READONLY);
  if (!db) return Err(db.error());
  std::unique_ptr<Database> out(new Database(*db, path));
  if (auto q = out->Exec(Sql("PRAGMA query_only = 1")); !q) return Err(Error::Wrap(q.error(), "open " + path));
  return out;
}

Error Database::LastError() const {
  return SqliteError(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_));
}

Result<sqlite3_stmt*> Database::Prepare(const std::string& text) {
  auto it = cache_.find(text);
  if (it != cache_.end()) return it->second;
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, text.c_str(), int(text.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return Err(LastError());
  if (!stmt) return Err("sql: empty statement");
  if (!OnlySpaceOrSemicolons(tail)) {
    sqlite3_finalize(stmt);
    return Err("sql: the text holds more than one statement");
  }
  int n = sqlite3_bind_parameter_count(stmt);
  for (int i = 1; i <= n; ++i) {
    if (sqlite3_bind_parameter_name(stmt, i) != nullptr) {
      sqlite3_finalize(stmt);
      return Err("sql: only positional parameters (?) are allowed");
    }
  }
  if (cache_.size() >= kMaxCachedStatements) {
    for (auto& [t, s] : cache_) sqlite3_finalize(s);
    cache_.clear();
  }
  cache_.emplace(text, stmt);
  return stmt;
}

Result<void> Database::BindAll(sqlite3_stmt* stmt, const std::vector<Value>& params) {
  int want = sqlite3_bind_parameter_count(stmt);
  if (want != int(params.size())) {
    return Err("sql: expected " + std::to_string(want) + " arguments, got " +
               std::to_string(params.size()));
  }
  for (int i = 0; i < want; ++i) {
    const Value& v = params[size_t(i)];
    int rc = SQLITE_OK;
    switch (v.index()) {
      case 0: rc = sqlite3_bind_null(stmt, i + 1); break;
      case 1: rc = sqlite3_bind_int64(stmt, i + 1, std::get<int64_t>(v)); break;
      case 2: rc = sqlite3_bind_double(stmt, i + 1, std::get<double>(v)); break;
      case 3: {
        const std::string& s = std::get<std::string>(v);
        rc = sqlite3_bind_text64(stmt, i + 1, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      }
      default: {
        const Bytes& b = std::get<Bytes>(v);
        // A zero-length blob must still be a blob, not NULL: give SQLite a valid pointer.
        static const uint8_t kEmpty = 0;
        rc = sqlite3_bind_blob64(stmt, i + 1, b.empty() ? &kEmpty : b.data(), b.size(),
                                 SQLITE_TRANSIENT);
        break;
      }
    }
    if (rc != SQLITE_OK) return Err(LastError());
  }
  return {};
}

bool Database::InTransaction() {
  std::lock_guard lock(mu_);
  return sqlite3_get_autocommit(db_) == 0;
}

void Database::NoteCommit() {
  if (sqlite3_get_autocommit(db_) == 0) return;
  const int64_t changes = sqlite3_total_changes64(db_);
  if (changes == changes_noted_) return;
  changes_noted_ = changes;
  commits_.fetch_add(1, std::memory_order_release);
}

Result<ExecResult> Database::ExecLocked(const SqlText& q) {
  auto stmt = Prepare(q.text());
  if (!stmt) return Err(stmt.error());
  StatementReset reset{*stmt};
  if (auto b = BindAll(*stmt, q.params()); !b) return Err(b.error());
  int rc;
  while ((rc = sqlite3_step(*stmt)) == SQLITE_ROW) {
  }
  // The statement has halted: an implicit transaction of its own has ended with it.
  NoteCommit();
  if (rc != SQLITE_DONE) return Err(LastError());
  return ExecResult{sqlite3_last_insert_rowid(db_), sqlite3_changes64(db_)};
}

Result<ExecResult> Database::Exec(const SqlText& q) {
  std::lock_guard lock(mu_);
  return ExecLocked(q);
}

Result<Rows> Database::Query(const SqlText& q) {
  std::lock_guard lock(mu_);
  auto stmt = Prepare(q.text());
  if (!stmt) return Err(stmt.error());
  StatementReset reset{*stmt};
  if (auto b = BindAll(*stmt, q.params()); !b) return Err(b.error());
  Rows out;
  int n = sqlite3_column_count(*stmt);
  out.columns.reserve(size_t(n));
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(*stmt, i);
    out.columns.emplace_back(name ? name : "");
  }
  int rc;
  while ((rc = sqlite3_step(*stmt)) == SQLITE_ROW) {
    std::vector<Value> row;
    row.reserve(size_t(n));
    for (int i = 0; i < n; ++i) row.push_back(ReadColumn(*stmt, i));
    out.rows.push_back(std::move(row));
  }
  NoteCommit();
  if (rc != SQLITE_DONE) return Err(LastError());
  return out;
}

Result<void> Database::Transaction(const std::function<Result<void>()>& fn) {
  std::lock_guard lock(mu_);
  if (tx_depth_ > 0) {
    ++tx_depth_;
    struct Depth {
      int& d;
      ~Depth() { --d; }
    } depth{tx_depth_};
    return fn();
  }
  if (auto b = ExecLocked(detail::TrustedSql("BEGIN IMMEDIATE")); !b) return Err(b.error());
  ++tx_depth_;
  auto rollback = [this] {
    tx_depth_ = 0;
    (void)ExecLocked(detail::TrustedSql("ROLLBACK"));
  };
  Result<void> r;
  try {
    r = fn();
  } catch (...) {
    rollback();
    throw;
  }
  if (!r) {
    rollback();
    return r;
  }
  tx_depth_ = 0;
  if (auto c = ExecLocked(detail::TrustedSql("COMMIT")); !c) {
    (void)ExecLocked(detail::TrustedSql("ROLLBACK"));
    return Err(c.error());
  }
  return {};
}

}  // namespace platform::sql

#include "platform/sql/database.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace platform::sql {
namespace {

namespace fs = std::filesystem;

// Only literals become SQL text: run-time strings do not convert.
static_assert(!std::is_constructible_v<Sql, std::string>);
static_assert(!std::is_constructible_v<Sql, std::string_view>);
static_assert(!std::is_convertible_v<const char*, Sql>);
static_assert(!std::is_convertible_v<std::string, SqlText>);

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() /
           ("zuln_sql_test_" + std::to_string(rd()) + "_" + std::to_string(rd()));
    fs::create_directories(dir_);
    path_ = (dir_ / "test.db").string();
    auto db = Database::Open(path_);
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    db_ = std::move(*db);
  }
  void TearDown() override {
    db_.reset();
    fs::remove_all(dir_);
  }

  fs::path dir_;
  std::string path_;
  std::unique_ptr<Database> db_;
};

TEST_F(DatabaseTest, OpensWithWalAndBusyTimeout) {
  auto mode = db_->Query(Sql("PRAGMA journal_mode"));
  ASSERT_TRUE(mode.has_value());
  EXPECT_EQ(ValueText(mode->rows.at(0).at(0)), "wal");
  auto timeout = db_->Query(Sql("PRAGMA busy_timeout"));
  ASSERT_TRUE(timeout.has_value());
  EXPECT_EQ(ValueText(timeout->rows.at(0).at(0)), "5000");

  auto missing = Database::Open((dir_ / "no" / "such" / "folder" / "x.db").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(ResultCode(missing.error()), 14);  // cannot open
}

TEST_F(DatabaseTest, TypedValuesRoundTrip) {
  ASSERT_TRUE(db_->Exec(Sql("CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB, n TEXT)")));
  const std::string with_nul("a\0b", 3);
  const Bytes blob = {0x00, 0xFF, 0x10};
  ASSERT_TRUE(db_->Exec(Sql("INSERT INTO t VALUES (?,?,?,?,?)"), int64_t(-9007199254740993),
                        0.1, with_nul, blob, nullptr));
  ASSERT_TRUE(db_->Exec(Sql("INSERT INTO t VALUES (?,?,?,?,?)"), INT64_MAX, 1e300, "",
                        Bytes(), std::nullopt));

  auto rows = db_->Query(Sql("SELECT i, r, s, b, n, typeof(b) AS tb FROM t ORDER BY rowid"));
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  ASSERT_EQ(rows->rows.size(), 2u);
  EXPECT_EQ(rows->columns, (std::vector<std::string>{"i", "r", "s", "b", "n", "tb"}));
  const auto& a = rows->rows[0];
  EXPECT_EQ(std::get<int64_t>(a[0]), -9007199254740993);
  EXPECT_EQ(std::get<double>(a[1]), 0.1);
  EXPECT_EQ(std::get<std::string>(a[2]), with_nul);  // text is length-delimited
  EXPECT_EQ(std::get<Bytes>(a[3]), blob);
  EXPECT_TRUE(IsNull(a[4]));
  const auto& b = rows->rows[1];
  EXPECT_EQ(std::get<int64_t>(b[0]), INT64_MAX);
  EXPECT_EQ(std::get<double>(b[1]), 1e300);
  EXPECT_EQ(std::get<std::string>(b[2]), "");
  EXPECT_EQ(std::get<std::string>(b[5]), "blob");  // an empty blob stays a blob, not NULL
  EXPECT_EQ(rows->ColumnIndex("TB"), 5);
  EXPECT_EQ(rows->ColumnIndex("zz"), -1);
}

TEST_F(DatabaseTest, ExecReportsInsertIdAndChanges) {
  ASSERT_TRUE(db_->Exec(Sql("CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT)")));
  for (int64_t want = 1; want <= 3; ++want) {
    auto r = db_->Exec(Sql("INSERT INTO t (v) VALUES (?)"), "x");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->last_insert_id, want);
    EXPECT_EQ(r->rows_affected, 1);
  }
  auto up = db_->Exec(Sql("UPDATE t SET v = ? WHERE id >= ?"), "y", 2);
  ASSERT_TRUE(up.has_value());
  EXPECT_EQ(up->rows_affected, 2);
  auto none = db_->Exec(Sql("DELETE FROM t WHERE id = ?"), 99);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->rows_affected, 0);
}

TEST_F(DatabaseTest, ErrorsCarryPrimaryResultCode) {
  ASSERT_TRUE(db_->Exec(Sql("CREATE TABLE account (id INTEGER PRIMARY KEY, account TEXT UNIQUE, "
                            "n INTEGER NOT NULL)")));
  ASSERT_TRUE(db_->Exec(Sql("INSERT INTO account (account, n) VALUES (?, 1)"), "zuln1"));

  struct Case {
    const char* name;
    Result<ExecResult> result;
    int code;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({"unique", db_->Exec(Sql("INSERT INTO account (account, n) VALUES (?, 1)"),
                                       "zuln1"),
                   kConstraint, "UNIQUE constraint failed: account.account"});
  cases.push_back({"not null",
                   db_->Exec(Sql("INSERT INTO account (account, n) VALUES (?, ?)"), "z2",
                             nullptr),
                   kConstraint, "NOT NULL constraint failed: account.n"});
  cases.push_back({"syntax", db_->Exec(Sql("INSERT INTO")), 1, ""});
  cases.push_back({"no table", db_->Exec(Sql("SELECT * FROM missing_table")), 1,
                   "no such table: missing_table"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result.has_value());
    EXPECT_EQ(ResultCode(c.result.error()), c.code);
    EXPECT_EQ(c.result.error().Codespace(), "sqlite");
    if (!c.text.empty()) {
      EXPECT_EQ(c.result.error().Text(), c.text);
    }
  }
  // A wrapped error still tells its code.
  EXPECT_EQ(ResultCode(Error::Wrap(cases[0].result.error(), "insert account")), kConstraint);
  EXPECT_EQ(ResultCode(Error("other")), 0);
}

TEST_F(DatabaseTest, OnlyPositionalParametersAndOneStatement) {
  ASSERT_TRUE(db_->Exec(Sql("CREATE TABLE t (v TEXT)")));
  struct Case {
    const char* name;
    Result<ExecResult> result;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({"named", db_->Exec(Sql("INSERT INTO t VALUES (:v)"), "x"),
                   "sql: only positional parameters (?) are allowed"});
  cases.push_back({"numbered", db_->Exec(Sql("INSERT INTO t VALUES (?1)"), "x"),
                   "sql: only positional parameters (?) are allowed"});
  cases.push_back({"dollar", db_->Exec(Sql("INSERT INTO t VALUES ($v)"), "x"),
                   "sql: only positional parameters (?) are allowed"});
  cases.push_back({"too few", db_->Exec(Sql("INSERT INTO t VALUES (?), (?)"), "x"),
                   "sql: expected 2 arguments, got 1"});
  cases.push_back({"too many", db_->Exec(Sql("INSERT INTO t VALUES (?)"), "x", "y"),
                   "sql: expected 1 arguments, got 2"});
  cases.push_back({"two statements",
                   db_->Exec(Sql("INSERT INTO t VALUES ('a'); DELETE FROM t")),
                   "sql: the text holds more than one statement"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result.has_value());
    EXPECT_EQ(c.result.error().Text(), c.text);
  }
  EXPECT_TRUE(db_->Exec(Sql("INSERT INTO t VALUES ('a');  ")).has_value());

  // A hostile value is only ever data.
  const std::string hostile = "x'); DROP TABLE t; --";
  ASSERT_TRUE(db_->Exec(Sql("INSERT INTO t VALUES (?)"), hostile));
  auto rows = db_->Query(Sql("SELECT v FROM t WHERE v = ?"), hostile);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->rows.size(), 1u);
  EXPECT_EQ(ValueText(rows->rows[0][0]), hostile);
}

TEST_F(DatabaseTest, ListsOfRunTimeLength) {
  ASSERT_TRUE(db_->Exec(Sql("CREATE TABLE t (v INTEGER)")));
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(db_->Exec(Sql("INSERT INTO t VALUES (?)"), i));
  auto count = [&](const SqlText& q) {
    auto r = db_->Query(q);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
    return r ? ValueText(r->rows.at(0).at(0)) : "";
  };
  SqlText in(Sql("SELECT COUNT(*) FROM t WHERE v IN "));
  in.AppendList(std::vector<int>{2, 4, 9});
  EXPECT_EQ(count(in), "2");
  SqlText none(Sql("SELECT COUNT(*) FROM t WHERE v IN "));
  none.AppendList(std::vector<int>{});
  EXPECT_EQ(count(none), "0");
  SqlText all(Sql("SELECT COUNT(*) FROM t WHERE v NOT IN "));
  all.AppendList(std::vector<int>{});
  EXPECT_EQ(count(all), "5");
  SqlText mixed(Sql("SELECT COUNT(*) FROM t WHERE v > ? AND v IN "), 1);
  mixed.AppendList(std::vector<int64_t>{1, 2, 3}).Append(Sql(" AND v < ?"), 3);
  EXPECT_EQ(count(mixed), "1");
}

TEST_F(DatabaseTest, TransactionCommitsOrRollsBack) {
  ASSERT_TRUE(db_->Exec(Sql("CREATE TABLE t (v INTEGER UNIQUE)")));
  auto count = [&] {
    return ValueText(db_->Query(Sql("SELECT COUNT(*) FROM t"))->rows.at(0).at(0));
  };
  ASSERT_TRUE(db_->Transaction([&]() -> Result<void> {
    if (auto r = db_->Exec(Sql("INSERT INTO t VALUES (1)")); !r) return Err(r.error());
    // A nested call joins the outer transaction.
    return db_->Transaction([&]() -> Result<void> {
      if (auto r = db_->Exec(Sql("INSERT INTO t VALUES (2)")); !r) return Err(r.error());
      return {};
    });
  }));
  EXPECT_EQ(count(), "2");

  auto failed = db_->Transaction([&]() -> Result<void> {
    if (auto r = db_->Exec(Sql("INSERT INTO t VALUES (3)")); !r) return Err(r.error());
    if (auto r = db_->Exec(Sql("INSERT INTO t VALUES (1)")); !r) return Err(r.error());
    return {};
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(ResultCode(failed.error()), kConstraint);
  EXPECT_EQ(count(), "2");

  EXPECT_THROW((void)db_->Transaction([&]() -> Result<void> {
    (void)db_->Exec(Sql("INSERT INTO t VALUES (4)"));
    throw Panic("boom");
  }),
               Panic);
  EXPECT_EQ(count(), "2");
  // The connection is usable again afterwards.
  ASSERT_TRUE(db_->Exec(Sql("INSERT INTO t VALUES (5)")));
  EXPECT_EQ(count(), "3");
}

// The count of commits moves once a change of rows is visible to other connections, and only
// then: not for reads, statements that change nothing, or a transaction still open.
TEST_F(DatabaseTest, CommitsCountChangesOnceTheyAreCommitted) {
  ASSERT_TRUE(db_->Exec(Sql("CREATE TABLE t (v INTEGER UNIQUE)")));
  auto other = Database::OpenReadOnly(path_);
  ASSERT_TRUE(other) << other.error().Text();
  auto seen = [&] { return ValueText((*other)->Query(Sql("SELECT COUNT(*) FROM t"))->rows.at(0).at(0)); };
  struct Step {
    const char* what;
    std::function<void()> run;
    uint64_t moves;
    const char* rows;  // what the other connection reads afterwards
  };
  const std::vector<Step> steps = {
      {"an insert on its own", [&] { ASSERT_TRUE(db_->Exec(Sql("INSERT INTO t VALUES (1)"))); }, 1, "1"},
      {"a read", [&] { ASSERT_TRUE(db_->Query(Sql("SELECT * FROM t"))); }, 0, "1"},
      {"an update of no row", [&] { ASSERT_TRUE(db_->Exec(Sql("UPDATE t SET v = 9 WHERE v = 7"))); }, 0, "1"},
      {"a refused insert", [&] { ASSERT_FALSE(db_->Exec(Sql("INSERT INTO t VALUES (1)"))); }, 0, "1"},
      {"a transaction of two inserts, one nested", [&] {
         ASSERT_TRUE(db_->Transaction([&]() -> Result<void> {
           if (auto r = db_->Exec(Sql("INSERT INTO t VALUES (2)")); !r) return Err(r.error());
           EXPECT_EQ(seen(), "1");
           return db_->Transaction([&]() -> Result<void> {
             if (auto r = db_->Exec(Sql("INSERT INTO t VALUES (3)")); !r) return Err(r.error());
             return {};
           });
         }));
       }, 1, "3"},
      {"a transaction begun and committed by statements", [&] {
         const uint64_t before = db_->Commits();
         ASSERT_TRUE(db_->Exec(Sql("BEGIN")));
         ASSERT_TRUE(db_->Exec(Sql("DELETE FROM t WHERE v = 3")));
         ASSERT_TRUE(db_->Query(Sql("SELECT * FROM t")));
         EXPECT_EQ(db_->Commits(), before);  // open still
         EXPECT_EQ(seen(), "3");
         ASSERT_TRUE(db_->Exec(Sql("COMMIT")));
       }, 1, "2"},
      {"a transaction that fails", [&] {
         EXPECT_FALSE(db_->Transaction([&]() -> Result<void> {
           if (auto r = db_->Exec(Sql("INSERT INTO t VALUES (4)")); !r) return Err(r.error());
           if (auto r = db_->Exec(Sql("INSERT INTO t VALUES (1)")); !r) return Err(r.error());
           return {};
         }));
       }, 1, "2"},  // rolled back: a move that changed nothing costs a reader one read, no more
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    const uint64_t before = db_->Commits();
    s.run();
    EXPECT_EQ(db_->Commits() - before, s.moves);
    EXPECT_EQ(seen(), s.rows);
  }
  EXPECT_EQ((*other)->Commits(), 0u);
}

// Several threads write through the one writer connection while other connections to the same
// file read; a second writing connection waits on the busy timeout instead of failing. Every
// insert id must be the caller's own row. The one connection's writers stay at most a few rows
// ahead of the second connection: with back-to-back commits on a disk whose syncs are slow (a
// loaded machine), the second connection's tries could otherwise all land while the lock is held
// and give up after its five seconds, which says nothing about waiting.
TEST_F(DatabaseTest, ConcurrentWritersAndReadersOnOneFile) {
  ASSERT_TRUE(db_->Exec(Sql("CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                            "writer INTEGER, seq INTEGER)")));
  constexpr int kWriters = 4;
  constexpr int kRows = 150;
  constexpr int kAhead = 2;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::atomic<int> other_rows{0};  // rows the second connection has tried so far
  std::atomic<bool> other_ended{false};

  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      auto reader = Database::Open(path_);
      if (!reader) {
        ++failures;
        return;
      }
      int64_t last = 0;
      while (!done.load()) {
        auto rows = (*reader)->Query(Sql("SELECT COUNT(*) FROM t"));
        if (!rows) {
          ++failures;
          return;
        }
        int64_t n = std::get<int64_t>(rows->rows.at(0).at(0));
        if (n < last) ++failures;  // committed rows never disappear
        last = n;
      }
    });
  }

  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kRows; ++i) {
        while (i > other_rows.load() + kAhead && !other_ended.load()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        auto r = db_->Exec(Sql("INSERT INTO t (writer, seq) VALUES (?, ?)"), w, i);
        if (!r) {
          ++failures;
          return;
        }
        auto row = db_->Query(Sql("SELECT writer, seq FROM t WHERE id = ?"), r->last_insert_id);
        if (!row || row->rows.size() != 1 || std::get<int64_t>(row->rows[0][0]) != w ||
            std::get<int64_t>(row->rows[0][1]) != i) {
          ++failures;
        }
      }
    });
  }
  // A second writing connection: its statements wait for the lock rather than fail busy.
  writers.emplace_back([&] {
    struct Ended {
      std::atomic<bool>& ended;
      ~Ended() { ended = true; }
    } ended{other_ended};
    auto other = Database::Open(path_);
    if (!other) {
      ++failures;
      return;
    }
    for (int i = 0; i < kRows; ++i) {
      if (!(*other)->Exec(Sql("INSERT INTO t (writer, seq) VALUES (?, ?)"), 99, i)) ++failures;
      ++other_rows;
    }
  });
  for (auto& t : writers) t.join();
  done = true;
  for (auto& t : readers) t.join();

  EXPECT_EQ(failures.load(), 0);
  auto total = db_->Query(Sql("SELECT COUNT(*), COUNT(DISTINCT id) FROM t"));
  ASSERT_TRUE(total.has_value());
  EXPECT_EQ(std::get<int64_t>(total->rows[0][0]), (kWriters + 1) * kRows);
  EXPECT_EQ(std::get<int64_t>(total->rows[0][1]), (kWriters + 1) * kRows);
}

}  // namespace
}  // namespace platform::sql

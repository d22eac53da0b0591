#include "platform/sql/orm.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

namespace platform::sql {
namespace {

namespace fs = std::filesystem;

struct Account {
  int64_t Id = 0;
  std::string Address;
  std::string Name;
  std::string NickName;
  std::vector<std::string> Tokens;
  bool IsSelected = false;

  static const TableInfo<Account>& Table() {
    static const auto t = TableInfo<Account>("account")
                              .Col("id", &Account::Id, {.primary_key = true, .autoincrement = true})
                              .Col("account", &Account::Address, {.unique = true})
                              .Col("name", &Account::Name)
                              .Col("nick_name", &Account::NickName)
                              .Col("tokens", &Account::Tokens)
                              .Col("is_selected", &Account::IsSelected);
    return t;
  }
};

struct Config {
  std::string Key;
  std::string Value;
  static const TableInfo<Config>& Table() {
    static const auto t = TableInfo<Config>("config")
                              .Col("key", &Config::Key, {.primary_key = true})
                              .Col("value", &Config::Value);
    return t;
  }
};

struct Task {
  std::string TaskId;
  std::string Account;
  int32_t Type = 0;
  int32_t Status = 0;
  int64_t CreateTime = 0;
  Bytes Meta;
  static const TableInfo<Task>& Table() {
    static const auto t = TableInfo<Task>("task")
                              .Col("task_id", &Task::TaskId, {.primary_key = true})
                              .Col("account", &Task::Account, {.index_group = "acc_type"})
                              .Col("type", &Task::Type, {.index_group = "acc_type"})
                              .Col("status", &Task::Status, {.not_null = true})
                              .Col("create_time", &Task::CreateTime, {.index = true})
                              .Col("meta", &Task::Meta);
    return t;
  }
};

// A folder tree row whose identity is several columns together.
struct Classify {
  int64_t Uid = 0;
  std::string Account;
  std::string Name;
  int64_t ParentId = 0;
  int64_t IsBuy = 0;
  static const TableInfo<Classify>& Table() {
    static const auto t =
        TableInfo<Classify>("copyright_classify")
            .Col("uid", &Classify::Uid, {.primary_key = true, .autoincrement = true})
            .Col("account", &Classify::Account, {.unique_group = "tree"})
            .Col("classify_name", &Classify::Name, {.unique_group = "tree"})
            .Col("parent_id", &Classify::ParentId, {.unique_group = "tree"})
            .Col("is_buy", &Classify::IsBuy,
                 {.unique_group = "tree", .default_value = Value(int64_t(0))});
    return t;
  }
};

// A record read from raw queries only: text members take numbers as their decimal text.
struct Summary {
  std::string Creator;
  std::string Total;
  std::string Average;
  std::string Missing;
  static const TableInfo<Summary>& Table() {
    static const auto t = TableInfo<Summary>("summary")
                              .Col("creator", &Summary::Creator)
                              .Col("total", &Summary::Total)
                              .Col("average", &Summary::Average)
                              .Col("missing", &Summary::Missing);
    return t;
  }
};

class OrmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() /
           ("zuln_orm_test_" + std::to_string(rd()) + "_" + std::to_string(rd()));
    fs::create_directories(dir_);
    auto db = Database::Open((dir_ / "client.db").string());
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    db_ = std::move(*db);
  }
  void TearDown() override {
    db_.reset();
    fs::remove_all(dir_);
  }
  std::set<std::string> Names(Sql query, std::string_view table) {
    std::set<std::string> out;
    auto rows = db_->Query(query, table);
    EXPECT_TRUE(rows.has_value());
    if (rows) {
      for (const auto& r : rows->rows) out.insert(ValueText(r.at(0)));
    }
    return out;
  }
  std::set<std::string> Columns(std::string_view table) {
    return Names(Sql("SELECT name FROM pragma_table_info(?)"), table);
  }
  std::set<std::string> IndexNames(std::string_view table) {
    return Names(Sql("SELECT name FROM sqlite_master WHERE type='index' AND tbl_name=? "
                     "AND sql IS NOT NULL"),
                 table);
  }

  fs::path dir_;
  std::unique_ptr<Database> db_;
};

TEST_F(OrmTest, SyncCreatesThenExtendsAndNeverDrops) {
  ASSERT_TRUE(Sync<Task>(*db_));
  EXPECT_EQ(Columns("task"), (std::set<std::string>{"task_id", "account", "type", "status",
                                                    "create_time", "meta"}));
  EXPECT_EQ(IndexNames("task"),
            (std::set<std::string>{"IDX_task_acc_type", "IDX_task_create_time"}));
  ASSERT_TRUE(Sync<Task>(*db_));  // idempotent

  // An older table: a column the description no longer has, one it lacks, and a row.
  ASSERT_TRUE(db_->Exec(Sql("CREATE TABLE account (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                            "account TEXT, legacy TEXT)")));
  ASSERT_TRUE(db_->Exec(Sql("INSERT INTO account (account, legacy) VALUES ('zuln1', 'keep')")));
  ASSERT_TRUE(Sync<Account>(*db_));
  std::set<std::string> cols = Columns("account");
  EXPECT_TRUE(cols.count("legacy"));
  EXPECT_TRUE(cols.count("tokens"));
  EXPECT_TRUE(cols.count("is_selected"));
  EXPECT_TRUE(IndexNames("account").count("UQE_account_account"));
  auto legacy = db_->Query(Sql("SELECT legacy FROM account"));
  EXPECT_EQ(ValueText(legacy->rows.at(0).at(0)), "keep");
  auto old = GetById<Account>(*db_, 1);
  ASSERT_TRUE(old.has_value() && old->has_value());
  EXPECT_EQ((*old)->Address, "zuln1");
  EXPECT_TRUE((*old)->Tokens.empty());  // added column reads NULL as the zero value
  EXPECT_FALSE((*old)->IsSelected);

  // A NOT NULL column added to a table that holds rows gets the type's zero as default.
  ASSERT_TRUE(db_->Exec(Sql("DROP TABLE task")));
  ASSERT_TRUE(db_->Exec(Sql("CREATE TABLE task (task_id TEXT PRIMARY KEY, account TEXT)")));
  ASSERT_TRUE(db_->Exec(Sql("INSERT INTO task (task_id, account) VALUES ('t1', 'a')")));
  ASSERT_TRUE(Sync<Task>(*db_));
  auto t1 = GetById<Task>(*db_, "t1");
  ASSERT_TRUE(t1.has_value() && t1->has_value());
  EXPECT_EQ((*t1)->Status, 0);
}

TEST_F(OrmTest, FailedSyncLeavesTableUnchanged) {
  // Duplicate rows make the unique index impossible: nothing of the sync may remain.
  ASSERT_TRUE(db_->Exec(Sql("CREATE TABLE account (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                            "account TEXT)")));
  ASSERT_TRUE(db_->Exec(Sql("INSERT INTO account (account) VALUES ('dup'), ('dup')")));
  auto r = Sync<Account>(*db_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(ResultCode(r.error()), kConstraint);
  EXPECT_EQ(Columns("account"), (std::set<std::string>{"id", "account"}));
  EXPECT_EQ(Count<Account>(*db_).value(), 2);
}

TEST_F(OrmTest, InsertGetAndUniqueViolation) {
  ASSERT_TRUE(Sync<Account>(*db_));
  Account a{.Address = "zuln1abc", .Name = "key1", .Tokens = {"kqz", "中文"}, .IsSelected = true};
  auto id = Insert(*db_, a);
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  EXPECT_EQ(*id, 1);
  EXPECT_EQ(a.Id, 1);  // written back into the record

  Account dup{.Address = "zuln1abc", .Name = "key2"};
  auto again = Insert(*db_, dup);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(ResultCode(again.error()), kConstraint);
  EXPECT_EQ(dup.Id, 0);

  auto got = GetById<Account>(*db_, a.Id);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->Address, "zuln1abc");
  EXPECT_EQ((*got)->Tokens, (std::vector<std::string>{"kqz", "中文"}));
  EXPECT_TRUE((*got)->IsSelected);

  auto by_cond = Get<Account>(*db_, Where("name = ?", "key1"));
  ASSERT_TRUE(by_cond.has_value() && by_cond->has_value());
  EXPECT_EQ((*by_cond)->Id, 1);
  auto missing = Get<Account>(*db_, Where("name = ?", "nobody"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  auto missing_id = GetById<Account>(*db_, 42);
  ASSERT_TRUE(missing_id.has_value());
  EXPECT_FALSE(missing_id->has_value());

  // Text keys are inserted as given.
  ASSERT_TRUE(Sync<Config>(*db_));
  Config c{"download_path", "/tmp/d"};
  ASSERT_TRUE(Insert(*db_, c).has_value());
  EXPECT_EQ(ResultCode(Insert(*db_, c).error()), kConstraint);
  EXPECT_EQ(GetById<Config>(*db_, "download_path").value()->Value, "/tmp/d");
}

TEST_F(OrmTest, FindCountWithConditionsOrderAndPaging) {
  ASSERT_TRUE(Sync<Task>(*db_));
  for (int i = 0; i < 10; ++i) {
    Task t{.TaskId = "t" + std::to_string(i),
           .Account = i % 2 ? "alice" : "bob",
           .Type = i % 3 == 0 ? 1 : (i % 3 == 1 ? 2 : 5),
           .Status = i < 5 ? 5 : 3,
           .CreateTime = 1000 + i,
           .Meta = Bytes{uint8_t(i)}};
    ASSERT_TRUE(Insert(*db_, t).has_value());
  }
  Cond downloads = Where("account = ?", "alice").And(In("type", std::vector<int>{2, 5}));
  auto all = Find<Task>(*db_, downloads, {.order = {Desc("create_time")}});
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  std::vector<std::string> ids;
  for (const auto& t : *all) ids.push_back(t.TaskId);
  // alice: 1,3,5,7,9; types: 1->2, 3->1, 5->5, 7->2, 9->1
  EXPECT_EQ(ids, (std::vector<std::string>{"t7", "t5", "t1"}));
  EXPECT_EQ(Count<Task>(*db_, downloads).value(), 3);
  EXPECT_EQ(Count<Task>(*db_).value(), 10);

  auto page = Find<Task>(*db_, downloads, {.order = {Desc("create_time")}, .limit = 2, .offset = 1});
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0].TaskId, "t5");
  EXPECT_EQ((*page)[1].Meta, Bytes{1});

  // OR joins keep the order written: (status = 5 OR type = 5) AND account = bob.
  Cond c = Where("status = ?", 5).Or("type = ?", 5).And("account = ?", "bob");
  EXPECT_EQ(Count<Task>(*db_, c).value(), 4);  // bob: 0,2,4 (status 5) and 8 (type 5)

  auto empty_in = Count<Task>(*db_, In("task_id", std::vector<std::string>{}));
  EXPECT_EQ(empty_in.value(), 0);

  // Ordering names from outside are checked against the table, never pasted.
  for (const char* bad : {"nope", "create_time; DROP TABLE task", "create_time DESC"}) {
    SCOPED_TRACE(bad);
    auto r = Find<Task>(*db_, {}, {.order = {Asc(bad)}});
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Text().find("has no column"), std::string::npos);
  }
  EXPECT_EQ(Count<Task>(*db_).value(), 10);
  // Column names are matched as SQL does, without regard to case.
  EXPECT_TRUE(Find<Task>(*db_, {}, {.order = {Asc("CREATE_TIME")}}).has_value());
}

TEST_F(OrmTest, UpdateAndDelete) {
  ASSERT_TRUE(Sync<Account>(*db_));
  Account a{.Address = "a1", .Name = "n1", .NickName = "old"};
  Account b{.Address = "b1", .Name = "n2", .NickName = "old"};
  ASSERT_TRUE(Insert(*db_, a).has_value());
  ASSERT_TRUE(Insert(*db_, b).has_value());

  // Only the named columns are written.
  Account change = a;
  change.NickName = "new";
  change.Name = "not written";
  EXPECT_EQ(Update(*db_, change, {"nick_name"}).value(), 1);
  auto got = GetById<Account>(*db_, a.Id).value().value();
  EXPECT_EQ(got.NickName, "new");
  EXPECT_EQ(got.Name, "n1");

  // No names: every column but the key.
  change.Name = "written";
  EXPECT_EQ(Update(*db_, change).value(), 1);
  EXPECT_EQ(GetById<Account>(*db_, a.Id).value()->Name, "written");

  auto bad = Update(*db_, change, {"nick_name", "evil = 1 --"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "sql: table account has no column \"evil = 1 --\"");

  // By a condition: clear the flag everywhere, then set it on one row found by address.
  Account flags{.IsSelected = true};
  EXPECT_EQ(UpdateWhere(*db_, flags, {"is_selected"}, Where("account = ?", "b1")).value(), 1);
  EXPECT_TRUE(GetById<Account>(*db_, b.Id).value()->IsSelected);
  EXPECT_FALSE(UpdateWhere(*db_, flags, {"is_selected"}, Cond()).has_value());

  // An update that makes two rows collide on a unique column is refused with code 19.
  Account clash = b;
  clash.Address = "a1";
  EXPECT_EQ(ResultCode(Update(*db_, clash, {"account"}).error()), kConstraint);

  EXPECT_FALSE(Delete<Account>(*db_, Cond()).has_value());  // never everything by accident
  EXPECT_EQ(Count<Account>(*db_).value(), 2);
  EXPECT_EQ(Delete<Account>(*db_, Where("account = ?", "a1")).value(), 1);
  EXPECT_EQ(DeleteById<Account>(*db_, b.Id).value(), 1);
  EXPECT_EQ(DeleteById<Account>(*db_, b.Id).value(), 0);
  EXPECT_EQ(Count<Account>(*db_).value(), 0);
}

TEST_F(OrmTest, CompositeUniqueAndDefaults) {
  ASSERT_TRUE(Sync<Classify>(*db_));
  EXPECT_TRUE(IndexNames("copyright_classify").count("UQE_copyright_classify_tree"));
  Classify dir{.Account = "acc", .Name = "films", .ParentId = 0};
  ASSERT_TRUE(Insert(*db_, dir).has_value());
  Classify other_parent{.Account = "acc", .Name = "films", .ParentId = dir.Uid};
  ASSERT_TRUE(Insert(*db_, other_parent).has_value());
  Classify same{.Account = "acc", .Name = "films", .ParentId = 0};
  EXPECT_EQ(ResultCode(Insert(*db_, same).error()), kConstraint);

  // The declared default applies to rows written without the column.
  ASSERT_TRUE(db_->Exec(Sql("INSERT INTO copyright_classify (account, classify_name, parent_id) "
                            "VALUES ('x', 'y', 0)")));
  auto row = Get<Classify>(*db_, Where("account = ?", "x")).value();
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->IsBuy, 0);
}

TEST_F(OrmTest, RawQueriesReadIntoRecordsByName) {
  ASSERT_TRUE(db_->Exec(Sql("CREATE TABLE copyright (creator TEXT, size INTEGER, price REAL)")));
  ASSERT_TRUE(db_->Exec(Sql("INSERT INTO copyright VALUES ('a', 10, 1.5), ('a', 20, 2.5), "
                            "('b', 7, NULL)")));
  SqlText q(Sql("SELECT creator, SUM(size) AS total, AVG(price) AS Average, 1 AS extra "
                "FROM copyright WHERE size > ? GROUP BY creator ORDER BY creator"),
            0);
  auto rows = QueryAs<Summary>(*db_, q);
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Creator, "a");
  EXPECT_EQ((*rows)[0].Total, "30");
  EXPECT_EQ((*rows)[0].Average, "2");
  EXPECT_EQ((*rows)[1].Total, "7");
  EXPECT_EQ((*rows)[1].Average, "");  // NULL reads as empty text
  EXPECT_EQ((*rows)[1].Missing, "");
}

TEST(TableInfo, BadDescriptionsRaise) {
  struct R {
    int64_t A = 0;
    std::string B;
  };
  EXPECT_THROW(TableInfo<R>("bad name"), Panic);
  EXPECT_THROW(TableInfo<R>("t").Col("a;drop", &R::A), Panic);
  EXPECT_THROW(TableInfo<R>("t").Col("a", &R::A).Col("A", &R::A), Panic);
  EXPECT_THROW(TableInfo<R>("t")
                   .Col("a", &R::A, {.primary_key = true})
                   .Col("b", &R::B, {.primary_key = true}),
               Panic);
  EXPECT_THROW(TableInfo<R>("t").Col("b", &R::B, {.primary_key = true, .autoincrement = true}),
               Panic);
  EXPECT_THROW(TableInfo<R>("t").Col("b", &R::B, {.sql_type = "TEXT; DROP"}), Panic);
  EXPECT_NO_THROW(TableInfo<R>("t").Col("a", &R::A, {.sql_type = "VARCHAR(255)"}));
}

TEST(ValueCodec, ReadsLenientlyButNeverTruncates) {
  EXPECT_EQ(ValueCodec<int32_t>::FromValue(Value(std::string("12"))).value(), 12);
  EXPECT_EQ(ValueCodec<int32_t>::FromValue(Value(Null{})).value(), 0);
  EXPECT_EQ(ValueCodec<int64_t>::FromValue(Value(3.0)).value(), 3);
  EXPECT_FALSE(ValueCodec<int64_t>::FromValue(Value(3.5)).has_value());
  EXPECT_FALSE(ValueCodec<int32_t>::FromValue(Value(int64_t(1) << 40)).has_value());
  EXPECT_FALSE(ValueCodec<int64_t>::FromValue(Value(std::string("12abc"))).has_value());
  EXPECT_FALSE(ValueCodec<uint32_t>::FromValue(Value(int64_t(-1))).has_value());
  // Unsigned values above the signed range survive a round trip.
  const uint64_t big = UINT64_MAX;
  EXPECT_EQ(ValueCodec<uint64_t>::FromValue(ValueCodec<uint64_t>::ToValue(big)).value(), big);
  EXPECT_EQ(ValueCodec<uint64_t>::FromValue(ValueCodec<uint64_t>::ToValue(7)).value(), 7u);
  EXPECT_EQ(ValueCodec<std::string>::FromValue(Value(int64_t(-5))).value(), "-5");
  EXPECT_EQ(ValueCodec<std::string>::FromValue(Value(0.1)).value(), "0.1");
  EXPECT_TRUE(ValueCodec<bool>::FromValue(Value(int64_t(1))).value());
  EXPECT_FALSE(ValueCodec<std::vector<std::string>>::FromValue(Value(std::string("{"))).has_value());
  EXPECT_FALSE(ValueCodec<std::optional<int64_t>>::FromValue(Value(Null{})).value().has_value());
  EXPECT_EQ(ValueCodec<std::optional<int64_t>>::FromValue(Value(int64_t(4))).value(), 4);
}

}  // namespace
}  // namespace platform::sql

#include "chain/db/db.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include "chain/db/blockchain/queries.h"
#include "chain/db/blockchain/tables.h"
#include "chain/db/index_dbs.h"
#include "chain/db/orm_ext.h"
#include "platform/sql/orm.h"
#include "platform/testing/temp_dir.h"

namespace chain::db {
namespace {

namespace fs = std::filesystem;
namespace sql = platform::sql;
using platform::testing::TempDir;

// The sqlite3 command's answer to `command` on the file at `path`.
std::string Sqlite3(const std::string& path, const std::string& command) {
  std::string cmd = "sqlite3 '" + path + "' \"" + command + "\" 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\t') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

bool Has(const std::vector<std::string>& words, const std::string& w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

TEST(IndexDbsTest, FreshFolderGetsEveryTableInWalMode) {
  TempDir dir;
  Paths paths = MakePaths(dir.path);
  EXPECT_EQ(paths.BlockDbPath, (fs::path(dir.path) / ".bl").string());
  EXPECT_EQ(paths.ClientDbPath, (fs::path(dir.path) / ".cl").string());
  EXPECT_EQ(paths.P2pDbPath, (fs::path(dir.path) / ".p2").string());
  EXPECT_EQ(paths.LogfilePath, (fs::path(dir.path) / "logs" / "block.log").string());

  IndexDbs dbs = IndexDbs::initDb(paths, false);
  ASSERT_TRUE(dbs.Bl());
  ASSERT_TRUE(dbs.Cl());
  ASSERT_TRUE(dbs.P2());

  auto bl = Words(Sqlite3(paths.BlockDbPath, ".tables"));
  for (const char* t : {"bindinfo", "block_events", "complain_vote", "copyright",
                        "copyright_complain", "data_buy_list", "delegation", "delegation_reward",
                        "delegation_slash", "mortg_for_copyright", "mortg_redeem", "account_share",
                        "trade_infor", "txhash_infor", "undelegation"}) {
    EXPECT_TRUE(Has(bl, t)) << t;
  }
  auto cl = Words(Sqlite3(paths.ClientDbPath, ".tables"));
  for (const char* t : {"copyright_classify", "user_sequence", "tx_retry"}) EXPECT_TRUE(Has(cl, t)) << t;
  EXPECT_TRUE(Has(Words(Sqlite3(paths.P2pDbPath, ".tables")), "source_info"));
  for (const auto& p : {paths.BlockDbPath, paths.ClientDbPath, paths.P2pDbPath}) {
    EXPECT_EQ(Sqlite3(p, "PRAGMA journal_mode"), "wal\n") << p;
  }
  // Mixed-case names, declared types and keys exactly as the index has them.
  EXPECT_NE(Sqlite3(paths.BlockDbPath, ".schema copyright")
                .find("\"uid\" integer PRIMARY KEY AUTOINCREMENT NOT NULL"),
            std::string::npos);
  EXPECT_NE(Sqlite3(paths.BlockDbPath, ".schema copyright").find("\"blockNum\" bigint"),
            std::string::npos);
  EXPECT_NE(Sqlite3(paths.BlockDbPath, ".schema trade_infor")
                .find("\"toBalance\" varchar(255) NOT NULL DEFAULT '0'"),
            std::string::npos);
}

TEST(IndexDbsTest, ConstraintsAndDefaultsHoldForOutsideWritersToo) {
  TempDir dir;
  Paths paths = MakePaths(dir.path);
  IndexDbs dbs = IndexDbs::initDb(paths, false);
  ASSERT_TRUE(dbs.Bl());
  const std::string& bl = paths.BlockDbPath;

  // Defaults of the required columns.
  Sqlite3(bl, "insert into trade_infor(txhash,status,createTimeStamp) values('T',1,5)");
  EXPECT_EQ(Sqlite3(bl, "select fee||','||toBalance||','||fromBalance||','||amount from trade_infor"),
            "0,0,0,0\n");
  Sqlite3(bl, "insert into bindinfo(creator) values('c')");
  EXPECT_EQ(Sqlite3(bl, "select rateAverage||','||downloadNum||','||status from bindinfo"), "0,0,0\n");

  // (datahash, creator) is unique; the same hash under another creator is not.
  EXPECT_EQ(Sqlite3(bl, "insert into copyright(datahash,creator) values('Qm1','a')"), "");
  EXPECT_NE(Sqlite3(bl, "insert into copyright(datahash,creator) values('Qm1','a')")
                .find("UNIQUE constraint failed"),
            std::string::npos);
  EXPECT_EQ(Sqlite3(bl, "insert into copyright(datahash,creator) values('Qm1','b')"), "");
  blockchain::Copyright again;
  again.DataHash = "Qm1";
  again.Creator = "a";
  auto dup = sql::Insert(**dbs.Bl(), again);
  ASSERT_FALSE(dup);
  EXPECT_EQ(sql::ResultCode(dup.error()), sql::kConstraint);

  // One block_events row per height, one txhash_infor row per hash.
  blockchain::BlockEvents ev;
  ev.BlockNum = 7;
  ASSERT_TRUE(sql::Insert(**dbs.Bl(), ev));
  ev.Uid = 0;
  EXPECT_FALSE(sql::Insert(**dbs.Bl(), ev));
  blockchain::TxhashInfor tx;
  tx.Txhash = "AB";
  ASSERT_TRUE(sql::Insert(**dbs.Bl(), tx));
  tx.Uid = 0;
  EXPECT_FALSE(sql::Insert(**dbs.Bl(), tx));
  auto idx = Sqlite3(bl, "select name from sqlite_master where type='index' and tbl_name in "
                         "('block_events','txhash_infor') order by name");
  EXPECT_NE(idx.find("UQE_block_events_blocknum"), std::string::npos);
  EXPECT_NE(idx.find("IDX_txhash_infor_txhash"), std::string::npos);
}

TEST(IndexDbsTest, OlderFileGainsMissingColumnAndKeepsRows) {
  TempDir dir;
  Paths paths = MakePaths(dir.path);
  // A `.bl` from an older build: `copyright` without publish_price.
  Sqlite3(paths.BlockDbPath,
          "create table copyright (uid integer NOT NULL PRIMARY KEY AUTOINCREMENT, datahash "
          "varchar(255), creator varchar(255), title varchar(255)); insert into copyright"
          "(datahash,creator,title) values('Qm9','z','old row')");
  IndexDbs dbs = IndexDbs::initDb(paths, false);
  ASSERT_TRUE(dbs.Bl());
  EXPECT_EQ(Sqlite3(paths.BlockDbPath,
                    "select title||'|'||publish_price||'|'||downloadNum from copyright"),
            "old row||0\n");
  // A second start changes nothing.
  IndexDbs again = IndexDbs::initDb(paths, false);
  EXPECT_EQ(Sqlite3(paths.BlockDbPath, "select count(*) from copyright"), "1\n");
}

// A `.bl` whose resources an earlier client registered with the type "video" (kept as text in the
// integer column) reads again after the next open: the type becomes the 1 the client registers,
// and every other row keeps its own. The repair is a one-time step of the file's schema version:
// once done, a start reads only that version, so a row written afterwards is left as it is.
TEST(IndexDbsTest, UnreadableResourceTypesOfOlderRowsAreRepairedOnce) {
  TempDir dir;
  Paths paths = MakePaths(dir.path);
  {
    IndexDbs first = IndexDbs::initDb(paths, false);
    ASSERT_TRUE(first.Bl());
  }
  EXPECT_EQ(Sqlite3(paths.BlockDbPath, "pragma user_version"), "1\n") << "a new file starts migrated";
  // The file as an older build left it: such rows, and no schema version.
  Sqlite3(paths.BlockDbPath,
          "insert into copyright (datahash, creator, resourceType, status, author, ext, publish_price) values "
          "('QmOld', 'z', 'video', 1, 'a', '', '1'), ('QmNew', 'z', '2', 1, 'a', '', '1'); pragma user_version = 0");
  {
    IndexDbs dbs = IndexDbs::initDb(paths, false);
    auto bl = dbs.Bl();
    ASSERT_TRUE(bl);
    for (const auto& [hash, type] : std::vector<std::pair<std::string, int64_t>>{{"QmOld", 1}, {"QmNew", 2}}) {
      auto row = blockchain::QueryCopyrightByDataHash(**bl, hash);
      ASSERT_TRUE(row) << hash << ": " << row.error().Text();
      EXPECT_EQ(row->ResourceType, type) << hash;
    }
  }
  EXPECT_EQ(Sqlite3(paths.BlockDbPath, "pragma user_version"), "1\n");
  // After the migration no start scans the table again.
  Sqlite3(paths.BlockDbPath,
          "insert into copyright (datahash, creator, resourceType, status, author, ext, publish_price) values "
          "('QmLate', 'z', 'video', 1, 'a', '', '1')");
  IndexDbs again = IndexDbs::initDb(paths, false);
  EXPECT_EQ(Sqlite3(paths.BlockDbPath, "select typeof(resourceType) from copyright where datahash = 'QmLate'"),
            "text\n");
}

// A `.bl` made by the build before the list indexes and the table versions gets both on its next
// open, and its existing rows are counted from the first read on.
TEST(IndexDbsTest, OlderFileGainsListIndexesAndTableVersions) {
  TempDir dir;
  Paths paths = MakePaths(dir.path);
  { IndexDbs first = IndexDbs::initDb(paths, false); }
  Sqlite3(paths.BlockDbPath,
          "drop index IDX_copyright_complain_complainAddress_status_uid; "
          "drop index IDX_copyright_complain_accusedAddress_status_uid; drop index IDX_delegation_account_status_uid; "
          "drop table index_table_version; drop trigger index_version_copyright_insert; "
          "drop trigger index_version_copyright_update; drop trigger index_version_copyright_delete; "
          "insert into copyright (datahash, creator, status) values ('Qm1', 'a', 1), ('Qm2', 'b', 1)");
  ASSERT_EQ(Sqlite3(paths.BlockDbPath, "select count(*) from sqlite_master where name like '%status_uid'"), "0\n");

  IndexDbs dbs = IndexDbs::initDb(paths, false);
  ASSERT_TRUE(dbs.Bl());
  EXPECT_EQ(Sqlite3(paths.BlockDbPath,
                    "select group_concat(name, ' ') from (select name from sqlite_master where name like "
                    "'%status_uid' or name like 'index_version_copyright_%' order by name)"),
            "IDX_copyright_complain_accusedAddress_status_uid IDX_copyright_complain_complainAddress_status_uid "
            "IDX_delegation_account_status_uid index_version_copyright_complain_delete "
            "index_version_copyright_complain_insert index_version_copyright_complain_update "
            "index_version_copyright_delete index_version_copyright_insert index_version_copyright_update\n");
  auto reader = dbs.ReadBl();
  ASSERT_TRUE(reader);
  const sql::SqlText count("select count(*) from copyright where status = 1");
  auto n = dbs.BlCache().Count(**reader, count, {"copyright"});
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 2);
  Sqlite3(paths.BlockDbPath, "insert into copyright (datahash, creator, status) values ('Qm3', 'c', 1)");
  EXPECT_EQ(dbs.BlCache().Count(**reader, count, {"copyright"}).value_or(-1), 3);
  // Opening again keeps the versions reached.
  const std::string versions = Sqlite3(paths.BlockDbPath, "select version from index_table_version where name = 'copyright'");
  IndexDbs again = IndexDbs::initDb(paths, false);
  EXPECT_EQ(Sqlite3(paths.BlockDbPath, "select version from index_table_version where name = 'copyright'"), versions);
}

// An answer is computed again after any change of a table it reads, by this program's writer or by
// another program, and kept while only other tables change.
TEST(ReadCacheTest, KeepsAnAnswerUntilItsTablesChange) {
  TempDir dir;
  Paths paths = MakePaths(dir.path);
  IndexDbs dbs = IndexDbs::initDb(paths, false);
  ASSERT_TRUE(dbs.Bl());
  auto reader = dbs.ReadBl();
  ASSERT_TRUE(reader);
  int computed = 0;
  const sql::SqlText stmt("select count(*) || '/' || (select count(*) from bindinfo) from copyright where status = ?",
                          int64_t(1));
  auto read = [&] {
    auto r = dbs.BlCache().Get(**reader, ReadCache::KeyOf(stmt), {"copyright", "bindinfo"}, [&](sql::Database& db) -> platform::Result<std::string> {
      ++computed;
      auto rows = db.Query(stmt);
      if (!rows) return std::unexpected(rows.error());
      return sql::ValueText(rows->rows.at(0).at(0));
    });
    return r ? *r : "error: " + r.error().Text();
  };
  EXPECT_EQ(read(), "0/0");
  EXPECT_EQ(computed, 1);
  struct Step {
    std::string what;
    std::string change;
    bool byTool;  // the sqlite3 program writes it, else this program's writer
    std::string answer;
    bool again;  // computed again
  };
  for (const auto& step : std::vector<Step>{
           {"nothing", "", false, "0/0", false},
           {"insert", "insert into copyright (datahash, creator, status) values ('Qm1', 'a', 1)", false, "1/0", true},
           {"insert elsewhere", "insert into copyright (datahash, creator, status) values ('Qm2', 'a', 1)", true, "2/0",
            true},
           {"update", "update copyright set status = 0 where datahash = 'Qm1'", false, "1/0", true},
           {"second table", "insert into bindinfo (creator) values ('a')", true, "1/1", true},
           {"untracked table", "insert into block_events (blocknum, status, events, createTimeStamp) values (1, '', '', 1)",
            false, "1/1", false},
           {"rolled back",
            "begin; insert into copyright (datahash, creator, status) values ('Qm3', 'a', 1); rollback", true, "1/1",
            false},
           {"delete", "delete from copyright where datahash = 'Qm2'", true, "0/1", true},
       }) {
    if (!step.change.empty()) {
      if (step.byTool) {
        EXPECT_EQ(Sqlite3(paths.BlockDbPath, step.change), "") << step.what;
      } else {
        ASSERT_TRUE((*dbs.Bl())->Exec(sql::detail::TrustedSql(step.change))) << step.what;
      }
    }
    const int before = computed;
    EXPECT_EQ(read(), step.answer) << step.what;
    EXPECT_EQ(computed - before, step.again ? 1 : 0) << step.what;
  }
  // A different bound value is a different read.
  const int before = computed;
  auto other = dbs.BlCache().Count(**reader, sql::SqlText("select count(*) from copyright where status = ?", int64_t(0)),
                                   {"copyright"});
  EXPECT_EQ(other.value_or(-1), 1);
  EXPECT_EQ(computed, before);
  // A table the file does not track is read every time.
  EXPECT_FALSE(TableVersions(**reader, {"copyright", "block_events"}));
}

TEST(IndexDbsTest, OpenFailuresArePrintedForClientFilesOnlyAndStartGoesOn) {
  TempDir dir;
  Paths paths = MakePaths(dir.path);
  // Folders where the files should be: none of them can be opened.
  for (const auto& p : {paths.BlockDbPath, paths.ClientDbPath, paths.P2pDbPath}) fs::create_directory(p);
  testing::internal::CaptureStdout();
  IndexDbs dbs = IndexDbs::initDb(paths, false);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(Words(out).size() >= 2, true) << out;
  EXPECT_EQ(out.find("注册数据库失败 "), 0u) << out;
  // Two lines, for .cl and .p2; nothing for .bl.
  size_t lines = std::count(out.begin(), out.end(), '\n');
  EXPECT_EQ(lines, 2u) << out;
  EXPECT_FALSE(dbs.Bl());
  EXPECT_FALSE(dbs.Cl());
  EXPECT_FALSE(dbs.P2());
  testing::internal::CaptureStdout();
  auto r = dbs.Raw().ExecSql(sql::SqlText("select 1"));
  (void)testing::internal::GetCapturedStdout();
  EXPECT_FALSE(r);
}

// Reads through the pools: each file's reader sees what its own writer committed (not another
// file's), a read through `ReadRaw` answers the same text as through the writer, a write through a
// reader fails, and a file that did not open gives an error rather than a handle.
TEST(IndexDbsTest, ReadPoolsServeEachFileReadOnly) {
  TempDir dir;
  Paths paths = MakePaths(dir.path);
  IndexDbs dbs = IndexDbs::initDb(paths, false);
  ASSERT_TRUE((*dbs.Bl())->Exec(sql::Sql("INSERT INTO copyright (datahash, creator, title) VALUES ('Qb', 'c', 'bl')")));
  ASSERT_TRUE((*dbs.Cl())->Exec(sql::Sql("INSERT INTO copyright (datahash, creator, title) VALUES ('Qc', 'c', 'cl')")));
  const sql::SqlText titles(sql::Sql("SELECT datahash, title FROM copyright ORDER BY uid"));
  struct Case {
    const char* name;
    platform::Result<sql::Reader> reader;
    const char* want;
  };
  Case cases[] = {{"bl", dbs.ReadBl(), "Qb"}, {"cl", dbs.ReadCl(), "Qc"}, {"p2", dbs.ReadP2(), nullptr}};
  for (auto& c : cases) {
    ASSERT_TRUE(c.reader) << c.name << ": " << c.reader.error().Text();
    auto rows = (*c.reader)->Query(titles);
    ASSERT_TRUE(rows) << c.name;
    if (c.want) {
      ASSERT_EQ(rows->rows.size(), 1u) << c.name;
      EXPECT_EQ(std::get<std::string>(rows->rows[0][0]), c.want) << c.name;
    } else {
      EXPECT_TRUE(rows->empty()) << c.name;
    }
    EXPECT_FALSE((*c.reader)->Exec(sql::Sql("DELETE FROM copyright"))) << c.name;
  }
  auto viaWriter = dbs.Raw().QuerySqlAndFormat(titles);
  auto viaPool = dbs.ReadRaw().QuerySqlAndFormat(titles);
  ASSERT_TRUE(viaWriter && viaPool);
  EXPECT_EQ(*viaPool, *viaWriter);
  EXPECT_EQ(*viaPool, R"([{"datahash":"Qb","title":"bl"}])");
  EXPECT_TRUE(IsNoRows(dbs.ReadRaw().QuerySqlRaw(sql::SqlText(sql::Sql("SELECT 1 WHERE 0"))).error()));
  // ExecSql through a reading RawDb still writes, on the writer.
  ASSERT_TRUE(dbs.ReadRaw().ExecSql(sql::SqlText(sql::Sql("DELETE FROM copyright"))));
  EXPECT_EQ(*dbs.ReadRaw().QuerySqlAndFormat(titles), "[]");

  EXPECT_FALSE(IndexDbs().ReadBl());
  testing::internal::CaptureStdout();
  fs::remove(paths.BlockDbPath);
  auto gone = dbs.ReadRaw().QuerySqlAndFormat(titles);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(gone);
  EXPECT_NE(out.find("数据库文件不存在"), std::string::npos);
}

// A file that opens but whose schema cannot be synchronised (rows that break a uniqueness the
// schema adds): `.cl` and `.p2` print the second text, `.bl` prints nothing; every file stays
// open and start goes on.
TEST(IndexDbsTest, SyncFailuresArePrintedForClientFilesOnly) {
  TempDir dir;
  Paths paths = MakePaths(dir.path);
  for (const auto& p : {paths.BlockDbPath, paths.ClientDbPath, paths.P2pDbPath}) {
    Sqlite3(p, "create table copyright_classify (uid integer PRIMARY KEY AUTOINCREMENT, "
               "account varchar(255), classify_name varchar(255), parent_id bigint, "
               "copyright_uid bigint, is_buy integer); insert into copyright_classify(account,"
               "classify_name,parent_id,copyright_uid,is_buy) values('a','n',0,0,0),"
               "('a','n',0,0,0)");
  }
  testing::internal::CaptureStdout();
  IndexDbs dbs = IndexDbs::initDb(paths, false);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
  EXPECT_EQ(out.find("注册数据库失败111 "), 0u) << out;
  EXPECT_NE(out.find("\n注册数据库失败111 "), std::string::npos) << out;
  EXPECT_TRUE(dbs.Bl());
  EXPECT_TRUE(dbs.Cl());
  EXPECT_TRUE(dbs.P2());
  EXPECT_EQ(Sqlite3(paths.ClientDbPath, "select count(*) from copyright_classify"), "2\n");
}

TEST(IndexDbsTest, RecordOperations) {
  TempDir dir;
  IndexDbs dbs = IndexDbs::initDb(MakePaths(dir.path), false);
  sql::Database& bl = **dbs.Bl();
  blockchain::BlockEvents ev;
  ev.BlockNum = 9;
  ev.Events = "[]";
  auto first = ReadOrCreate(bl, ev, sql::Where("blocknum = ?", 9));
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->first);
  EXPECT_EQ(ev.Uid, first->second);
  blockchain::BlockEvents again;
  again.BlockNum = 9;
  again.Events = "changed";
  auto second = ReadOrCreate(bl, again, sql::Where("blocknum = ?", 9));
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->first);
  EXPECT_EQ(second->second, first->second);
  EXPECT_EQ((*sql::Get<blockchain::BlockEvents>(bl, sql::Where("uid = ?", ev.Uid)))->Events, "[]");

  for (int64_t n : {3, 1, 2}) {
    blockchain::TradeInfor t;
    t.BlockNum = n;
    t.Tacc = "x";
    ASSERT_TRUE(sql::Insert(bl, t));
  }
  auto page = sql::Find<blockchain::TradeInfor>(bl, sql::Where("tacc = ?", "x"),
                                                {.order = {OrderBy("-blocknum")}, .limit = 2, .offset = 1});
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0].BlockNum, 2);
  EXPECT_EQ((*page)[1].BlockNum, 1);
  EXPECT_FALSE(sql::Find<blockchain::TradeInfor>(bl, {}, {.order = {OrderBy("-nope")}}));
  blockchain::TradeInfor u = (*page)[0];
  u.Remark = "named";
  u.Fee = "9";
  ASSERT_TRUE(sql::Update(bl, u, {"remark"}));
  auto back = sql::GetById<blockchain::TradeInfor>(bl, u.Uid);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->Remark, "named");
  EXPECT_EQ((*back)->Fee, "0");
  EXPECT_EQ(*sql::Count<blockchain::TradeInfor>(bl, sql::Where("tacc = ?", "x")), 3);
}

class RawDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths = MakePaths(dir.path);
    dbs = IndexDbs::initDb(paths, false);
    ASSERT_TRUE(dbs.Bl());
  }
  std::string Format(const sql::SqlText& q) {
    auto r = dbs.Raw().QuerySqlAndFormat(q);
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    return r ? *r : "";
  }
  TempDir dir;
  Paths paths;
  IndexDbs dbs;
};

TEST_F(RawDbTest, QuerySqlAndFormatTexts) {
  ASSERT_TRUE(dbs.Raw().ExecSql(sql::SqlText(
      "insert into copyright(title,size,errmsg,datahash,blockNum) values(?,?,NULL,?,?)",
      "a<b>&c", 1600, "Qm\xff", -3)));
  struct Case {
    sql::SqlText query;
    std::string want;
  };
  const Case cases[] = {
      {sql::SqlText("select uid from copyright where uid = -1"), "[]"},
      {sql::SqlText("select errmsg from copyright"), R"([{"errmsg":""}])"},
      {sql::SqlText("select uid, datahash as data_hash, blockNum as blocknum from copyright"),
       R"([{"blocknum":"-3","data_hash":"Qm\ufffd","uid":"1"}])"},
      {sql::SqlText("select title from copyright"), R"([{"title":"a\u003cb\u003e\u0026c"}])"},
      {sql::SqlText("select size from copyright"), R"([{"size":"1600"}])"},
      {sql::SqlText("select 0.1 + 0.2 as s"), R"([{"s":"0.30000000000000004"}])"},
      {sql::SqlText("select sum(x) as s from (select '12.5' as x union all select '3')"),
       R"([{"s":"15.5"}])"},
      {sql::SqlText("select 3.0 as s"), R"([{"s":"3"}])"},
      {sql::SqlText("select 1 as a, 2 as a"), R"([{"a":"2"}])"},
      {sql::SqlText("select ? as s", "x\u2028y"), R"([{"s":"x\u2028y"}])"},
      {sql::SqlText("select ? as s", "x\u2029y"), R"([{"s":"x\u2029y"}])"},
      {sql::SqlText("select x'3c41ff' as b"), R"([{"b":"\u003cA\ufffd"}])"},
      {sql::SqlText("select 1e21 as r, 1e-7 as s"), R"([{"r":"1000000000000000000000","s":"0.0000001"}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(Format(c.query), c.want) << c.query.text();
}

TEST_F(RawDbTest, RawRowsExecAndMissingFile) {
  auto none = dbs.Raw().QuerySqlRaw(sql::SqlText("select uid from copyright where datahash = ?", "x"));
  ASSERT_FALSE(none);
  EXPECT_TRUE(IsNoRows(none.error()));
  EXPECT_NE(none.error().Text().find("no rows in result set"), std::string::npos);

  auto a = dbs.Raw().ExecuteSql(sql::SqlText("insert into data_buy_list(datahash) values(?)", "h"));
  auto b = dbs.Raw().ExecSql(sql::SqlText("insert into data_buy_list(datahash) values(?)", "h"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->rows_affected, b->rows_affected);
  EXPECT_EQ(b->last_insert_id, a->last_insert_id + 1);
  auto row = dbs.Raw().QuerySqlRaw(sql::SqlText("select count(*) from data_buy_list"));
  ASSERT_TRUE(row);
  EXPECT_EQ(sql::ValueText(row->at(0)), "2");

  // The file goes away while the process runs: every call prints and fails, though a
  // connection was kept.
  fs::remove(paths.BlockDbPath);
  for (int i = 0; i < 2; ++i) {
    testing::internal::CaptureStdout();
    auto r = dbs.Raw().QuerySqlAndFormat(sql::SqlText("select 1"));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(r);
    EXPECT_EQ(out, "数据库文件不存在\n");
  }
}

// REST threads insert pending rows while the consensus thread writes whole blocks in
// transactions on the same writer: nobody sees "database is locked" and nothing is lost.
TEST(IndexDbsConcurrencyTest, SharedWriterServesThreadsAndTransactions) {
  TempDir dir;
  Paths paths = MakePaths(dir.path);
  IndexDbs dbs = IndexDbs::initDb(paths, false);
  ASSERT_TRUE(dbs.Bl());
  sql::Database& bl = **dbs.Bl();
  constexpr int kThreads = 8, kPerThread = 200, kTx = 200, kPerTx = 50;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        blockchain::TradeInfor row;
        row.Txhash = "P" + std::to_string(t) + "-" + std::to_string(i);
        if (!sql::Insert(bl, row)) ++failures;
      }
    });
  }
  threads.emplace_back([&] {
    for (int b = 0; b < kTx; ++b) {
      auto r = bl.Transaction([&]() -> platform::Result<void> {
        for (int i = 0; i < kPerTx; ++i) {
          blockchain::TradeInfor row;
          row.Txhash = "B" + std::to_string(b) + "-" + std::to_string(i);
          row.Status = 1;
          if (auto id = sql::Insert(bl, row); !id) return platform::Err(id.error());
        }
        return {};
      });
      if (!r) ++failures;
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Sqlite3(paths.BlockDbPath, "select count(*) from trade_infor where status = 0"),
            std::to_string(kThreads * kPerThread) + "\n");
  EXPECT_EQ(Sqlite3(paths.BlockDbPath, "select count(*) from trade_infor where status = 1"),
            std::to_string(kTx * kPerTx) + "\n");
}

}  // namespace
}  // namespace chain::db

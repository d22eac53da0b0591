#include <gtest/gtest.h>

#include "chain/db/dht/search.h"
#include "chain/db/dht/source.h"
#include "chain/db/index_dbs.h"
#include "platform/sql/orm.h"
#include "platform/testing/temp_dir.h"

namespace chain::db::dht {
namespace {

namespace sql = platform::sql;
using platform::testing::TempDir;

class SourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dbs = IndexDbs::initDb(MakePaths(dir.path), false);
    ASSERT_TRUE(dbs.P2());
    p2 = *dbs.P2();
  }
  void Add(const std::string& hash, int64_t title, const std::string& name, int64_t size,
           int64_t total = 0) {
    SourceInfor s;
    s.Hash = hash;
    s.IsTitle = title;
    s.Name = name;
    s.Size = size;
    s.TotalSize = total;
    ASSERT_TRUE(sql::Insert(*p2, s));
  }
  TempDir dir;
  IndexDbs dbs;
  sql::Database* p2 = nullptr;
};

TEST_F(SourceTest, LookUpsByHash) {
  EXPECT_EQ(*SearchCountBySensitive(*p2), 0);
  Add("h1", 1, "movie", 0, 900);
  Add("h1", 0, "a.mkv", 500);
  Add("h1", 0, "b.srt", 300);
  Add("h1", 0, "c.nfo", 100);
  Add("h2", 0, "x", 1);
  auto title = SearchByHash(*p2, "h1");
  ASSERT_TRUE(title);
  EXPECT_EQ(title->name, "movie");
  EXPECT_EQ(title->size, 900);
  auto none = SearchByHash(*p2, "h2");
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().Text().find("no row found"), std::string::npos);
  auto files = SearchSourceListByHash(*p2, "h1");
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 3u);
  EXPECT_EQ((*files)[0], (TextRow{{"name", "a.mkv"}, {"size", "500"}}));
  EXPECT_TRUE(SearchSourceListByHash(*p2, "h9")->empty());
}

TEST_F(SourceTest, SensitiveMarks) {
  for (int i = 1; i <= 8; ++i) Add("h", 0, "n" + std::to_string(i), i);
  ASSERT_TRUE(p2->Exec("update source_info set sys_sensi_status = 1 where uid > 5"));
  EXPECT_EQ(*SearchCountBySensitive(*p2), 5);
  auto page = SearchSourceByLimit(*p2, 0, 200);
  ASSERT_TRUE(page);
  std::vector<std::string> uids;
  for (const auto& r : *page) uids.push_back(r.at("uid"));
  EXPECT_EQ(uids, (std::vector<std::string>{"5", "4", "3", "2", "1"}));
  EXPECT_EQ((*page)[0].at("name"), "n5");

  ASSERT_TRUE(p2->Exec("update source_info set person_sensi_status = 1"));
  ASSERT_TRUE(ClearSensitiveStatus(*p2));
  ASSERT_TRUE(BatUpdateStatus(*p2, {3, 7}));
  ASSERT_TRUE(BatUpdateStatus(*p2, {}));  // marks nothing
  auto marked = p2->Query("select uid from source_info where person_sensi_status = 1 order by uid");
  ASSERT_TRUE(marked);
  ASSERT_EQ(marked->rows.size(), 2u);
  EXPECT_EQ(sql::ValueText(marked->rows[0][0]), "3");
  EXPECT_EQ(sql::ValueText(marked->rows[1][0]), "7");
}

TEST_F(SourceTest, SearchWordsAreBoundAndChangeNothing) {
  sql::Database& bl = **dbs.Bl();
  ASSERT_TRUE(bl.Exec(
      "insert into copyright(datahash,title,creator,status,downloadNum) values"
      "('Q1','it''s a \"film\"','a',1,3),('Q2','other','a',1,1)"));
  for (std::string word : {"it's a \"film\"", "'; drop table copyright; --", "%", "other"}) {
    sql::SqlText q(
        "select datahash as data_hash, title, creator as author_id, downloadNum as download_num "
        "from copyright where status = 1 and title like '%' || ? || '%' order by uid limit ?,?",
        word);
    auto rows = SearchResource(bl, q, 0, 10);
    ASSERT_TRUE(rows) << word;
    sql::SqlText c("select count(*) from copyright where status = 1 and title like '%' || ? || '%'",
                   word);
    auto n = SearchCountName(bl, c);
    ASSERT_TRUE(n);
    EXPECT_EQ(int64_t(rows->size()), *n);
    if (word.starts_with("it")) {
      ASSERT_EQ(rows->size(), 1u);
      EXPECT_EQ((*rows)[0].DataHash, "Q1");
      EXPECT_EQ((*rows)[0].DownloadNum, "3");
      EXPECT_EQ((*rows)[0].AuthorId, "a");
    }
  }
  EXPECT_EQ(*sql::Count<SourceInfor>(*p2), 0);
  auto names = SearchSourceNameAndFile(
      bl, sql::SqlText("select title as name, datahash as data_hash from copyright limit ?,?"), 1, 5);
  ASSERT_TRUE(names);
  ASSERT_EQ(names->size(), 1u);
  EXPECT_EQ((*names)[0].Name, "other");
  EXPECT_EQ(*SearchCountName(bl, sql::SqlText("select count(*) from copyright")), 2);
}

TEST(HashSearchTest, NoCrawlerMeansNoPeers) {
  SeachHash({"aa", "bb", "aa"});
  auto got = QueryHashSearchInfor({"aa", "cc"});
  EXPECT_EQ(got, (std::map<std::string, int64_t>{{"aa", 0}, {"cc", 0}}));
  EXPECT_EQ(QueryHashSearchInfor({"aa", "aa"}).size(), 1u);
  EXPECT_TRUE(QueryHashSearchInfor({}).empty());
}

}  // namespace
}  // namespace chain::db::dht

#include "chain/db/blockchain/queries.h"

#include <gtest/gtest.h>

#include "chain/db/index_dbs.h"
#include "chain/util/times.h"
#include "platform/gotext/time.h"
#include "platform/sql/orm.h"
#include "platform/testing/temp_dir.h"
#include "util/decimal/decimal.h"

namespace chain::db::blockchain {
namespace {

namespace sql = platform::sql;
using platform::testing::TempDir;

class QueriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dbs = IndexDbs::initDb(MakePaths(dir.path), false);
    ASSERT_TRUE(dbs.Bl());
    bl = *dbs.Bl();
  }
  int64_t AddCopyright(const std::string& hash, const std::string& creator, int64_t status,
                       int64_t downloads = 0, int64_t size = 0, const std::string& price = "1") {
    Copyright c;
    c.DataHash = hash;
    c.Creator = creator;
    c.Status = status;
    c.DownloadNum = downloads;
    c.Size = size;
    c.Price = price;
    auto id = sql::Insert(*bl, c);
    EXPECT_TRUE(id);
    return id ? *id : 0;
  }
  void Bind(const std::string& creator, const std::string& id) {
    BindInfor b;
    b.Creator = creator;
    b.Id = id;
    ASSERT_TRUE(sql::Insert(*bl, b));
  }
  void Trade(const std::string& tacc, const std::string& type, const std::string& amount,
             int64_t stamp, int64_t status = 1) {
    TradeInfor t;
    t.Tacc = tacc;
    t.TradeType = type;
    t.Amount = amount;
    t.CreateTimeStamp = stamp;
    t.Status = status;
    ASSERT_TRUE(sql::Insert(*bl, t));
  }
  static std::vector<std::string> Hashes(const std::vector<CopyrightRequest>& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r.DataHash);
    return out;
  }
  TempDir dir;
  IndexDbs dbs;
  sql::Database* bl = nullptr;
};

TEST_F(QueriesTest, ResourceListsBindTheirUidListsAndOrderings) {
  int64_t a = AddCopyright("A", "alice", 1, 5, 300, "2.5");
  int64_t b = AddCopyright("B", "alice", 1, 9, 100, "10");
  int64_t c = AddCopyright("C", "alice", 1, 1, 200, "3");
  AddCopyright("D", "alice", 3);     // deleted: never listed
  AddCopyright("E", "carol", 1, 7);  // creator without binding: counted, never listed
  AddCopyright("F", "bob", 1, 2);
  Bind("alice", "pub-alice");
  Bind("bob", "pub-bob");

  auto empty = QueryCopyrightList(*bl, {}, ResourceOrder::kDownloadNum, "alice", {0, 10});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());  // an empty list after "in" matches nothing

  auto two = QueryCopyrightList(*bl, {a, c}, ResourceOrder::kDownloadNum, "alice", {0, 10});
  ASSERT_TRUE(two);
  EXPECT_EQ(Hashes(*two), (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(two->front().PublishId, "pub-alice");
  EXPECT_EQ(two->front().Uid, a);

  struct OrderCase {
    ResourceOrder order;
    std::vector<std::string> want;
  };
  for (const auto& oc : {OrderCase{ResourceOrder::kDownloadNum, {"B", "A", "C"}},
                         OrderCase{ResourceOrder::kSize, {"A", "C", "B"}},
                         OrderCase{ResourceOrder::kPrice, {"B", "C", "A"}},
                         OrderCase{ResourceOrder::kCreateTime, {"A", "B", "C"}}}) {
    auto l = QueryCopyrightListFromBuy(*bl, {a, b, c}, oc.order, {0, 10});
    ASSERT_TRUE(l);
    if (oc.order == ResourceOrder::kCreateTime) {
      EXPECT_EQ(l->size(), 3u);  // all stamps equal: any order
    } else {
      EXPECT_EQ(Hashes(*l), oc.want);
    }
  }
  EXPECT_EQ(ResourceOrderFromSortType("2"), ResourceOrder::kSize);
  EXPECT_EQ(ResourceOrderFromSortType("9; drop table copyright"), ResourceOrder::kDownloadNum);

  // "not in" an empty list excludes nothing; the total ignores the binding join.
  auto all = QueryCopyrightListByPage(*bl, "alice", {}, ResourceOrder::kDownloadNum, {0, 10});
  ASSERT_TRUE(all);
  EXPECT_EQ(Hashes(all->list), (std::vector<std::string>{"B", "A", "C"}));
  EXPECT_EQ(all->total, 3);
  auto outside = QueryCopyrightListByPage(*bl, "alice", {b}, ResourceOrder::kDownloadNum, {1, 1});
  ASSERT_TRUE(outside);
  EXPECT_EQ(Hashes(outside->list), (std::vector<std::string>{"C"}));
  EXPECT_EQ(outside->total, 2);
  auto carol = QueryCopyrightListByPage(*bl, "carol", {}, ResourceOrder::kDownloadNum, {0, 10});
  ASSERT_TRUE(carol);
  EXPECT_TRUE(carol->list.empty());
  EXPECT_EQ(carol->total, 1);

  // Bought resources.
  ASSERT_TRUE(bl->Exec("insert into data_buy_list(datahash,purchaser) values('F','zed'),('A','zed')"));
  auto bought = QueryBuyCopyrightListByPage(*bl, "zed", {a}, ResourceOrder::kDownloadNum, {0, 10});
  ASSERT_TRUE(bought);
  EXPECT_EQ(Hashes(bought->list), (std::vector<std::string>{"F"}));
  EXPECT_EQ(bought->list[0].PublishId, "pub-bob");
  EXPECT_EQ(bought->total, 1);

  auto top = QueryTopCopyright(*bl, {0, 2});
  ASSERT_TRUE(top);
  ASSERT_EQ(top->size(), 2u);
  EXPECT_EQ((*top)[0].DataHash, "B");
  EXPECT_EQ((*top)[1].DownloadNum, 7);
  EXPECT_EQ(*QueryCopyrightCount(*bl), 5);
  auto share = QueryCopyrightAndShareCountByAccount(*bl, "alice");
  ASSERT_TRUE(share);
  EXPECT_EQ(share->CopyrightNum, 3);
  EXPECT_EQ(share->ShareNum, 15);
  auto nobody = QueryCopyrightAndShareCountByAccount(*bl, "nobody");
  ASSERT_TRUE(nobody);
  EXPECT_EQ(nobody->CopyrightNum, 0);
  EXPECT_EQ(nobody->ShareNum, 0);

  ASSERT_TRUE(UpdateDownLoadNum(*bl, "alice"));
  EXPECT_EQ(QueryBindInforByAccount(*bl, "alice")->DownloadNum, 15);
}

TEST_F(QueriesTest, LookUpsAnswerNoRowFound) {
  AddCopyright("H", "alice", 3);
  Copyright origin;
  origin.DataHash = "J";
  origin.Creator = "bob";
  origin.OriginDataHash = "H";
  origin.Status = 0;
  ASSERT_TRUE(sql::Insert(*bl, origin));
  auto deleted = QueryCopyrightByDataHash(*bl, "H");
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(IsNoRowFound(deleted.error()));
  EXPECT_EQ(QueryCopyrightByDataHashAndCreator(*bl, "H", "alice")->Status, 3);
  EXPECT_EQ(QueryCopyrightByOriginDataHash(*bl, "H")->DataHash, "J");
  EXPECT_TRUE(IsNoRowFound(QueryCopyrightByUid(*bl, 99).error()));
  EXPECT_TRUE(IsNoRowFound(QueryComplainByTxhash(*bl, "X").error()));
  EXPECT_TRUE(IsNoRowFound(QueryBindInforByAccount(*bl, "alice").error()));
  Bind("alice", "old");
  Bind("alice", "new");
  EXPECT_EQ(QueryBindInforByAccount(*bl, "alice")->Id, "new");
  EXPECT_EQ(*QueryTotalShareSizeByAccount(*bl, "alice"), 0);
  ASSERT_TRUE(bl->Exec("insert into account_share(account,share_size) values('alice',5),('alice',7)"));
  EXPECT_EQ(*QueryTotalShareSizeByAccount(*bl, "alice"), 12);
}

// Sunday 2021-01-03 12:00 in the UTC+8 zone, and its neighbours.
constexpr int64_t kSun20210103 = 1609646400;
constexpr int64_t kDay = 86400;

TEST_F(QueriesTest, IncomePeriodsUseTheFixedZoneAndIsoWeeks) {
  struct WeekCase {
    int64_t stamp;
    const char* week;
  };
  for (const auto& wc : {WeekCase{kSun20210103, "2020-53"}, WeekCase{kSun20210103 - 3 * kDay, "2020-53"},
                         WeekCase{kSun20210103 + kDay, "2021-01"},
                         WeekCase{1704067200 /*Mon 2024-01-01 08:00 CST*/, "2024-01"},
                         WeekCase{1735574400 /*Tue 2024-12-31 00:00 CST*/, "2025-01"}}) {
    EXPECT_EQ(IsoWeekKey(wc.stamp), wc.week) << wc.stamp;
  }
  // The week's Monday agrees with FirstDayOfISOWeek.
  EXPECT_EQ(IsoWeekKey(chain::util::FirstDayOfISOWeek(2020, 53)), "2020-53");
  EXPECT_EQ(IsoWeekKey(chain::util::FirstDayOfISOWeek(2020, 53) - 1), "2020-52");

  // 20:00 UTC on Saturday is already Sunday in the zone.
  Trade("me", "copyright-share", "1.5", kSun20210103 - 8 * 3600);
  Trade("me", "copyright-share", "2", kSun20210103);
  Trade("me", "copyright-share", "0.25", kSun20210103 - 3 * kDay);  // Thursday 2020-12-31
  Trade("me", "copyright-share", "0.5", kSun20210103 + kDay);      // Monday 2021-01-04
  Trade("me", "copyright-share", "100", kSun20210103, 0);          // pending: not income
  Trade("me", "bonus", "7", kSun20210103);

  auto days = QueryIncomeByDay(*bl, "me", "copyright-share", {0, 10});
  ASSERT_TRUE(days);
  ASSERT_EQ(days->size(), 3u);
  EXPECT_EQ((*days)[0].YearMonth, "2021-01-04");
  EXPECT_EQ((*days)[1].YearMonth, "2021-01-03");
  EXPECT_EQ((*days)[1].ShareNum, "3.5");
  EXPECT_EQ((*days)[2].YearMonth, "2020-12-31");

  auto weeks = QueryIncomeByWeek(*bl, "me", "copyright-share", {0, 10});
  ASSERT_TRUE(weeks);
  ASSERT_EQ(weeks->size(), 2u);
  EXPECT_EQ((*weeks)[0].YearMonth, "2021-01");
  EXPECT_EQ((*weeks)[0].ShareNum, "0.5");
  EXPECT_EQ((*weeks)[1].YearMonth, "2020-53");
  EXPECT_EQ((*weeks)[1].ShareNum, "3.75");  // 0.25 + 3.5, the sum of its days
  auto page2 = QueryIncomeByWeek(*bl, "me", "copyright-share", {1, 1});
  ASSERT_TRUE(page2);
  ASSERT_EQ(page2->size(), 1u);
  EXPECT_EQ((*page2)[0].YearMonth, "2020-53");

  auto months = QueryIncomeByMonth(*bl, "me", "copyright-share", {0, 10});
  ASSERT_TRUE(months);
  ASSERT_EQ(months->size(), 2u);
  EXPECT_EQ((*months)[0].YearMonth, "2021-01");
  EXPECT_EQ((*months)[0].ShareNum, "4");
  EXPECT_EQ((*months)[1].YearMonth, "2020-12");

  auto income = QueryCopyrightIncomeByAccount(*bl, "me");
  ASSERT_TRUE(income);
  ASSERT_EQ(income->size(), 2u);
  EXPECT_EQ((*income)[0].at("tradeType"), "bonus");
  EXPECT_EQ((*income)[1].at("amount"), "104.25");  // every status counts here
}

TEST_F(QueriesTest, RecentIncomeAndOpenComplaints) {
  int64_t now = platform::gotext::Time::Now(platform::gotext::Zone::UTC()).UnixSeconds();
  Trade("v", "delegate-reward", "1.25", now - 100, 0);
  Trade("v", "delegate-reward", "2", now - 2 * kDay);
  Trade("v", "bonus", "4", now - 10);
  EXPECT_EQ(*QueryCopyrightByAccount(*bl, "v", "pos", kDay), "1.25");
  EXPECT_EQ(*QueryCopyrightByAccount(*bl, "v", "share", kDay), "4");
  EXPECT_EQ(*QueryCopyrightByAccount(*bl, "w", "pos", kDay), "0");

  for (const auto& [acc, status, cs, as] :
       std::vector<std::tuple<std::string, int, std::string, std::string>>{
           {"x", 1, "0", "0"}, {"x", 1, "0", "0"}, {"x", 0, "0", "0"}, {"x", 1, "4", "2"},
           {"y", 1, "1", "1"}, {"z'); drop table copyright; --", 1, "0", "0"}}) {
    CopyrightComplain c;
    c.AccusedAddress = acc;
    c.Status = status;
    c.ComplainStatus = cs;
    c.AccusedStatus = as;
    ASSERT_TRUE(sql::Insert(*bl, c));
  }
  auto open = QueryUnResponseComplain(*bl, {"x", "y"});
  ASSERT_TRUE(open);
  EXPECT_EQ(*open, (std::map<std::string, std::string>{{"x", "2"}}));
  EXPECT_TRUE(QueryUnResponseComplain(*bl, {})->empty());
  auto quoted = QueryUnResponseComplain(*bl, {"z'); drop table copyright; --"});
  ASSERT_TRUE(quoted);
  EXPECT_EQ(quoted->size(), 1u);
  EXPECT_TRUE(QueryCopyrightCount(*bl));  // the table is still there

  UpdateComplainCopyrightAccount(*bl, "newholder", "");
  EXPECT_EQ(*sql::Count<CopyrightComplain>(*bl, sql::Where("copyright_address = 'newholder'")), 6);
}

}  // namespace
}  // namespace chain::db::blockchain

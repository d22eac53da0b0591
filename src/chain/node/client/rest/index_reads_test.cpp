// The index-reading copyright routes driven through the router over real index files (SQLite in
// a temporary folder, seeded with fixture rows); no engine behind the client context.
#include "chain/node/client/rest/index_reads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "chain/node/app.h"
#include "chain/node/client/rest/common.h"
#include "chain/sensitive/sensitive.h"
#include "chain/testutil/init.h"
#include "platform/encoding/base64.h"
#include "platform/http/body_reader.h"
#include "platform/http/recorder.h"
#include "platform/testing/temp_dir.h"

namespace chain::node::client::rest {
namespace {

using nlohmann::json;
using platform::sql::SqlText;

struct Reply {
  int code = 0;
  std::string body;
  json j() const { return json::parse(body, nullptr, false); }
  // The record inside a refusal's "error" text.
  json record() const {
    auto e = j();
    if (!e.is_object() || !e.contains("error")) return {};
    return json::parse(e["error"].get<std::string>(), nullptr, false);
  }
  // The parsed "data" text of a success record.
  json rows() const { return json::parse(j()["data"].get<std::string>(), nullptr, false); }
};

// A small dictionary: enough to cut the fixture titles into several words.
constexpr const char* kDictionary =
    "流浪 100 n\n地球 100 n\n流浪地球 50 n\n电影 100 n\n高清 80 a\n纪录片 60 n\n音乐 90 n\n";

class IndexReadsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitApp(); }

  IndexReadsTest() {
    chain::sensitive::ResetForTest();
    cdc = MakeCodec();
    ctx.Codec = cdc.get();
    auto s = std::make_shared<Services>();
    s->dbs = chain::db::IndexDbs::initDb(chain::db::MakePaths(dir.path), false);
    s->segmenter = std::make_shared<chain::util::Segmenter>(*chain::util::Segmenter::FromText(kDictionary));
    services = s;
    RegisterRoutesWith(ctx, router, "copyright", services);
  }
  ~IndexReadsTest() override {
    services.reset();
    chain::sensitive::ResetForTest();
  }

  Reply Post(const std::string& target, const std::string& body = "") { return Serve("POST", target, body); }
  Reply Serve(const std::string& method, const std::string& target, const std::string& body = "") {
    platform::http::Request req;
    req.method = method;
    EXPECT_TRUE(req.SetTarget(target));
    req.SetBody(std::make_unique<platform::http::StringBodyReader>(body));
    platform::http::ResponseRecorder w;
    router.ServeHTTP(req, w);
    return {w.Code(), w.Body()};
  }

  void Exec(platform::sql::Database& db, const SqlText& stmt) {
    auto r = db.Exec(stmt);
    ASSERT_TRUE(r) << r.error().Text();
  }
  platform::sql::Database& bl() { return *services->dbs.bl(); }
  platform::sql::Database& cl() { return *services->dbs.cl(); }

  // One resource row.
  void Resource(const std::string& hash, const std::string& creator, int status, const std::string& title = "",
                int64_t downloads = 0, const std::string& files = "", int64_t size = 0) {
    Exec(bl(), SqlText("INSERT INTO copyright (datahash, creator, status, title, downloadNum, files, size, createTime, "
                       "createTimeStamp, chargeRate, price) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, '0.1', '1.500000kqz')",
                       hash, creator, status, title, downloads, files, size,
                       "2026-01-01 00:00:" + std::to_string(10 + seq % 50), int64_t(1000 + seq)));
    ++seq;
  }
  void Purchase(const std::string& hash, const std::string& purchaser, const std::string& creator) {
    Exec(bl(), SqlText("INSERT INTO data_buy_list (datahash, purchaser, creator, price, token, createTime, "
                       "createTimeStamp) VALUES (?, ?, ?, '1', 'kqz', 't', ?)",
                       hash, purchaser, creator, int64_t(2000 + seq)));
    ++seq;
  }
  void Binding(const std::string& id, const std::string& creator, int status, const std::string& intro = "",
               int64_t downloads = 0) {
    Exec(bl(), SqlText("INSERT INTO bindinfo (id, creator, status, intro, downloadNum, time, createTimeStamp) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?)",
                       id, creator, status, intro, downloads, "2026-01-0" + std::to_string(1 + seq % 9),
                       int64_t(3000 + seq)));
    ++seq;
  }

  int seq = 0;
  platform::testing::TempDir dir{"zuln-index-reads"};
  std::unique_ptr<platform::amino::Codec> cdc;
  CLIContext ctx;
  std::shared_ptr<Services> services;
  platform::http::Router router;
};

std::vector<std::string> Column(const json& rows, const std::string& key) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r[key].get<std::string>());
  return out;
}

TEST(IndexReadsPaging, BoundsEveryPageAndSize) {
  struct Case {
    int64_t page, size, def, start, limit;
  };
  for (const auto& c : std::vector<Case>{{0, 0, 10, 0, 10},
                                         {-5, -3, 10, 0, 10},  // a negative size never means "every row"
                                         {3, 2, 10, 4, 2},
                                         {2, 5000, 10, 1000, 1000},
                                         {INT64_MAX, 1000, 10, INT64_MAX, 1000},  // saturates
                                         {1, 0, 0, 0, 0}}) {
    auto p = BoundedPage(c.page, c.size, c.def);
    EXPECT_EQ(p.start, c.start) << c.page << "/" << c.size;
    EXPECT_EQ(p.size, c.limit) << c.page << "/" << c.size;
  }
  EXPECT_EQ(WholeNumber("-12"), -12);
  EXPECT_EQ(WholeNumber("+7"), 7);
  for (const char* bad : {"", "x", "1.5", "1e3", " 1", "99999999999999999999", "0x10"}) {
    EXPECT_FALSE(WholeNumber(bad).has_value()) << bad;
  }
  EXPECT_FALSE(WholeNumber(std::string(1 << 20, '1')).has_value());
  // Leading zeros keep a long text a whole number.
  EXPECT_EQ(WholeNumber(std::string(40, '0') + "1"), 1);
  EXPECT_EQ(WholeNumber(std::string(1 << 20, '0') + "7"), 7);
}

// A page text of leading zeros is a page, not a refusal (the refusal path logs the parse error,
// which only a failed parse has).
TEST_F(IndexReadsTest, LongPageTextWithLeadingZerosIsAPage) {
  auto r = Post("/copyright/queryCopyrightListById",
                R"({"id":"pub","name":"","page":")" + std::string(40, '0') + R"(1","page_size":"10"})");
  EXPECT_EQ(r.code, 200) << r.body;
}

// Two accounts place one resource at the root; moving it moves the requester's own row only.
TEST_F(IndexReadsTest, MovingAResourceMovesOnlyTheRequestersPlacement) {
  const std::string a = chain::testutil::Addr(0xa).String();
  const std::string b = chain::testutil::Addr(0xb).String();
  Binding("pub", a, 1);
  Resource("QmX", a, 1, "x", 1);
  const int64_t x = std::get<int64_t>(
      bl().Query(SqlText("SELECT uid FROM copyright WHERE datahash = ?", std::string("QmX")))->rows[0][0]);
  auto dir = [&](const std::string& account, const std::string& name) {
    auto r = Post("/copyright/classify/createDir", R"({"account":")" + account + R"(","name":")" + name +
                                                       R"(","parent_id":"0","is_buy":"0"})");
    EXPECT_EQ(r.code, 200) << r.body;
    return std::stoll(r.j()["data"].get<std::string>());
  };
  auto move = [&](const std::string& account, int64_t from, int64_t to) {
    auto r = Post("/copyright/classify/moveClassify",
                  R"({"account":")" + account + R"(","classify_id":")" + std::to_string(from) +
                      R"(","to_classify_id":")" + std::to_string(to) + R"(","copyright_id":")" +
                      std::to_string(x) + R"(","is_buy":"0"})");
    EXPECT_EQ(r.code, 200) << r.body;
  };
  auto rows = [&](const std::string& account) {
    auto q = cl().Query(SqlText(
        "SELECT parent_id FROM copyright_classify WHERE account = ? AND copyright_uid = ? ORDER BY uid", account, x));
    std::vector<int64_t> out;
    for (const auto& row : q->rows) out.push_back(std::get<int64_t>(row[0]));
    return out;
  };
  const int64_t fa = dir(a, "fa");
  const int64_t fb = dir(b, "fb");
  move(a, 0, fa);
  move(a, fa, 0);  // a's row is the first at the root
  move(b, 0, fb);
  move(b, fb, 0);  // b's own row at the root
  ASSERT_EQ(rows(a), std::vector<int64_t>{0});
  ASSERT_EQ(rows(b), std::vector<int64_t>{0});
  move(b, 0, fb);
  EXPECT_EQ(rows(b), std::vector<int64_t>{fb});
  EXPECT_EQ(rows(a), std::vector<int64_t>{0});
}

TEST_F(IndexReadsTest, AccountListsPageCountAndFilter) {
  // zuln1a bought its own resource once and QmB once; QmB has seven purchases in all.
  Resource("QmA", "zuln1a", 1, "a");
  Resource("QmB", "zuln1b", 1, "b");
  Purchase("QmA", "zuln1a", "zuln1a");
  Purchase("QmB", "zuln1a", "zuln1b");
  for (int i = 0; i < 6; ++i) Purchase("QmB", "buyer" + std::to_string(i), "zuln1b");

  auto buy = Post("/copyright/buyList", R"({"account":"zuln1a","page":"0","page_size":"0"})");
  ASSERT_EQ(buy.code, 200) << buy.body;
  EXPECT_EQ(buy.j()["total"], "2");
  ASSERT_EQ(buy.rows().size(), 1u);
  EXPECT_EQ(buy.rows()[0]["datahash"], "QmB");
  // Keys in byte order, every value text.
  EXPECT_EQ(buy.j()["data"].get<std::string>().rfind(R"([{"createTime":"t","createTimeStamp":")", 0), 0u);

  auto none = Post("/copyright/buyList", R"({"account":"nobody","page":"1","page_size":"10"})");
  EXPECT_EQ(none.body, R"({"status":"1","message":"","data":"[]","total":"0"})");

  // Seven purchases of QmB, newest first: page 3 of 2 holds the fifth and sixth newest.
  auto sell = Post("/copyright/sellList", R"({"data_hash":"QmB","page":"3","page_size":"2"})");
  ASSERT_EQ(sell.code, 200) << sell.body;
  EXPECT_EQ(sell.j()["total"], "7");
  EXPECT_EQ(Column(sell.rows(), "purchaser"), (std::vector<std::string>{"buyer1", "buyer0"}));
  EXPECT_EQ(sell.rows()[0].size(), 5u);
  // A negative page size reads one bounded page, not every row.
  auto negative = Post("/copyright/sellList", R"({"data_hash":"QmB","page":"1","page_size":"-1"})");
  EXPECT_EQ(negative.rows().size(), 7u);

  struct Refusal {
    std::string path, body, message;
  };
  for (const auto& c : std::vector<Refusal>{
           {"/copyright/buyList", R"({"account":"","page":"1"})", "account can not be empty"},
           {"/copyright/sellList", R"({"data_hash":""})", "datahash is empty"},
           {"/copyright/copyrightList", R"({"account":""})", "account can not be empty"},
           {"/copyright/copyrightAndShareList", R"({"account":"","status":"0"})", "account can not be empty"}}) {
    auto r = Post(c.path, c.body);
    EXPECT_EQ(r.code, 400) << c.path;
    EXPECT_EQ(r.record(), json::parse(R"({"status":"0","message":")" + c.message + R"(","data":"","total":"0"})"));
  }
  // A body that does not decode is answered once, by the decoding step.
  auto bad = Post("/copyright/buyList", R"({"account":"a","page":"x"})");
  EXPECT_EQ(bad.code, 400);
  EXPECT_EQ(bad.j()["error"].get<std::string>().rfind("failed to decode JSON payload: ", 0), 0u);
}

TEST_F(IndexReadsTest, CopyrightListsByStatus) {
  for (int i = 0; i < 12; ++i) Resource("QmOwn" + std::to_string(i), "zuln1a", i % 3, "t");
  Resource("QmDeleted", "zuln1a", 3);
  Resource("QmSold", "zuln1s", 3);  // bought, later deleted
  Resource("QmSold2", "zuln1s", 1);
  Purchase("QmSold", "zuln1a", "zuln1s");
  Purchase("QmSold2", "zuln1a", "zuln1s");
  Purchase("QmGone", "zuln1a", "zuln1nobody");  // its creator never published
  Binding("pub-s", "zuln1s", 1);
  Binding("pub-s2", "zuln1s", 0);

  auto all = Post("/copyright/copyrightList", R"({"account":"zuln1a","page":"5","page_size":"0","status":"3"})");
  ASSERT_EQ(all.code, 200) << all.body;
  EXPECT_EQ(all.j()["total"], "13");  // "3" filters nothing
  EXPECT_EQ(all.rows().size(), 10u);  // size 0: the first ten whatever the page
  EXPECT_EQ(all.rows()[0]["datahash"], "QmDeleted");
  EXPECT_EQ(all.rows()[0].size(), 16u);
  EXPECT_EQ(Post("/copyright/copyrightList", R"({"account":"zuln1a","status":"01"})").j()["total"], "13");
  auto onChain = Post("/copyright/copyrightList", R"({"account":"zuln1a","page":"2","page_size":"3","status":"1"})");
  EXPECT_EQ(onChain.j()["total"], "4");
  EXPECT_EQ(Column(onChain.rows(), "datahash"), (std::vector<std::string>{"QmOwn1"}));

  struct Case {
    std::string status;
    std::vector<std::string> hashes;
    std::string total;
  };
  for (const auto& c : std::vector<Case>{
           // Own on chain, and bought ones whatever their status (one row per binding row).
           {"0", {"QmSold2", "QmSold2", "QmSold", "QmSold", "QmOwn10", "QmOwn7", "QmOwn4", "QmOwn1"}, "6"},
           {"1", {"QmOwn10", "QmOwn7", "QmOwn4", "QmOwn1"}, "4"},
           {"2", {"QmSold2", "QmSold2", "QmSold", "QmSold"}, "2"},
           {"7", {}, "0"},
           {"", {}, "0"}}) {
    auto r = Post("/copyright/copyrightAndShareList",
                  R"({"account":"zuln1a","page":"1","page_size":"20","status":")" + c.status + R"("})");
    ASSERT_EQ(r.code, 200) << r.body;
    EXPECT_EQ(Column(r.rows(), "datahash"), c.hashes) << c.status;
    EXPECT_EQ(r.j()["total"], c.total) << c.status;
  }
  auto withIds = Post("/copyright/copyrightAndShareList", R"({"account":"zuln1a","page_size":"2","status":"2"})");
  EXPECT_EQ(Column(withIds.rows(), "id"), (std::vector<std::string>{"pub-s", "pub-s2"}));
  auto own = Post("/copyright/copyrightAndShareList", R"({"account":"zuln1a","page_size":"1","status":"1"})");
  EXPECT_EQ(own.rows()[0]["id"], "");  // no binding
  EXPECT_EQ(own.rows()[0]["downloadNum"], "0");
}

TEST_F(IndexReadsTest, TopAndPublisherLists) {
  auto empty = Post("/copyright/topcopyright", R"({"page":"1","page_size":"10"})");
  EXPECT_EQ(empty.body, R"({"status":"1","message":"","data":"","total":"0"})");

  Binding("77", "zuln1p", 1);
  Binding("88", "zuln1q", 0);
  Resource("QmP1", "zuln1p", 1, "abc", 5, "", 10);
  Resource("QmP2", "zuln1p", 1, "a_c", 9, "", 20);
  Resource("QmP3", "zuln1p", 1, "ABD", 1, "[x.mp4]", 30);
  Resource("QmP4", "zuln1p", 2, "abc", 50);
  Resource("QmQ1", "zuln1q", 1, "q", 7);
  Resource("QmR1", "zuln1r", 3, "old");
  Resource("QmR1", "zuln1r2", 1, "new");

  auto top = Post("/copyright/topcopyright", R"({"page":"0","page_size":"2"})");
  ASSERT_EQ(top.code, 200) << top.body;
  EXPECT_EQ(top.j()["data"], R"([{"data_hash":"QmP2","download_num":9,"size":20},{"data_hash":"QmQ1","download_num":7,"size":0}])");
  EXPECT_EQ(top.j()["total"], "5");

  // Purchases: QmR1 three times, QmP1 twice, QmQ1 once, QmP3 once.
  for (const char* h : {"QmR1", "QmR1", "QmR1", "QmP1", "QmP1", "QmQ1", "QmP3"}) Purchase(h, "b", "c");
  auto ranked = Serve("GET", "/copyright/queryTopCopyrightList/3");
  ASSERT_EQ(ranked.code, 200) << ranked.body;
  EXPECT_EQ(Column(ranked.rows(), "datahash"), (std::vector<std::string>{"QmP1", "QmQ1", "QmR1", "QmR1"}));
  EXPECT_EQ(ranked.rows()[0].size(), 10u);
  EXPECT_EQ(ranked.j()["total"], "0");
  auto notNumber = Serve("GET", "/copyright/queryTopCopyrightList/3x");
  EXPECT_EQ(notNumber.code, 400);
  EXPECT_EQ(notNumber.record()["message"], "database error");
  EXPECT_EQ(Serve("GET", "/copyright/queryTopCopyrightList/-1").rows(), json::array());

  auto byId = Serve("GET", "/copyright/queryTopCopyrightListById/2/77");
  EXPECT_EQ(Column(byId.rows(), "datahash"), (std::vector<std::string>{"QmP2", "QmP1"}));
  EXPECT_EQ(Serve("GET", "/copyright/queryTopCopyrightListById/abc/77").j()["data"], "[]");
  EXPECT_EQ(Serve("GET", "/copyright/queryTopCopyrightListById/5/88").j()["data"], "[]");  // binding not on chain

  struct Case {
    std::string body;
    std::vector<std::string> hashes;
    std::string total;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"id":"77","page":"1","page_size":"5","name":""})", {"QmP3", "QmP2", "QmP1"}, "3"},
           {R"({"id":"77","page":"1","page_size":"1","name":"a_c"})", {"QmP2", "QmP1"}, "2"},  // "_" is a wildcard
           {R"({"id":"77","page":"1","page_size":"1","name":"ABC"})", {"QmP1"}, "1"},  // letters without case
           {R"({"id":"77","page":"1","page_size":"1","name":"x.mp4"})", {"QmP3"}, "1"},      // file names too
           {R"({"id":"88","page":"1","page_size":"1","name":""})", {"QmQ1"}, "1"},           // any binding status
           {R"({"id":"77","page":"2","page_size":"1","name":""})", {}, "3"}}) {
    auto r = Post("/copyright/queryCopyrightListById", c.body);
    ASSERT_EQ(r.code, 200) << r.body;
    EXPECT_EQ(Column(r.rows(), "datahash"), c.hashes) << c.body;
    EXPECT_EQ(r.j()["total"], c.total) << c.body;
  }
  auto viaPath = Post("/copyright/queryCopyrightListById/9/9/9", R"({"id":"77","page":"1","page_size":"1"})");
  EXPECT_EQ(viaPath.j()["total"], "3");
  struct Refusal {
    std::string body, message;
  };
  for (const auto& c : std::vector<Refusal>{{R"({"id":"","page":"1","page_size":"1"})", "query param empty"},
                                            {R"({"id":"77","page":"x","page_size":"y"})", "query param num invalid"},
                                            {R"({"id":"77","page":"1","page_size":"y"})", "pageSize is invalid"}}) {
    EXPECT_EQ(Post("/copyright/queryCopyrightListById", c.body).record()["message"], c.message) << c.body;
  }

  auto latest = Post("/copyright/queryCopyrightListByIdOrAccount/0/77");
  ASSERT_EQ(latest.rows().size(), 1u);
  EXPECT_EQ(latest.rows()[0]["name"], "ABD");
  EXPECT_EQ(latest.rows()[0].size(), 11u);
  EXPECT_EQ(Column(Post("/copyright/queryCopyrightListByIdOrAccount/9/zuln1p").rows(), "datahash"),
            (std::vector<std::string>{"QmP3", "QmP2", "QmP1"}));
  EXPECT_EQ(Post("/copyright/queryCopyrightListByIdOrAccount/9/zuln1r").rows(), json::array());  // no binding
  EXPECT_EQ(Post("/copyright/queryCopyrightListByIdOrAccount/x/77").record()["message"], "query param num invalid");
  Exec(bl(), SqlText("UPDATE copyright SET person_sensi_status = 1 WHERE datahash = 'QmP3'"));
  chain::sensitive::SetSenSitiveStatus(1);
  EXPECT_EQ(Post("/copyright/queryCopyrightListByIdOrAccount/1/77").rows()[0]["datahash"], "QmP2");
  chain::sensitive::SetSenSitiveStatus(0);
  EXPECT_EQ(Post("/copyright/queryCopyrightListByIdOrAccount/1/77").rows()[0]["datahash"], "QmP3");
}

TEST_F(IndexReadsTest, StatisticsFiguresAndRounding) {
  const std::string acc = chain::testutil::Addr(1).String();
  auto raw = [&](const std::string& account) {
    auto r = Post("/copyright/copyrightData", R"({"account":")" + account + R"(","page_size":"0"})");
    EXPECT_EQ(r.code, 200) << r.body;
    return r.j()["data"].get<std::string>();
  };
  auto figures = [&](const std::string& account) { return json::parse(raw(account), nullptr, false); };
  EXPECT_EQ(raw(acc),
            R"({"copyright_num":0,"copyright_share_num":0,"copyright_income":"0","copyright_share_income":"0",)"
            R"("copyright_percent":"0.00","share_percent":"0.00","share_size":0,"copyright_sum":"0.000000",)"
            R"("copyright_pos_sum":"0.000000"})");
  EXPECT_EQ(figures("")["copyright_num"], 0);  // the empty account passes the address check
  auto bad = Post("/copyright/copyrightData", R"({"account":"zuln1notanaddress"})");
  EXPECT_EQ(bad.code, 400);
  EXPECT_EQ(bad.record(), json::parse(R"({"status":"0","message":"parse account error","data":""})"));

  struct Case {
    std::string share, bonus, income, shareIncome, percent, sharePercent;
  };
  int n = 2;
  for (const auto& c : std::vector<Case>{{"3", "1", "3.000000", "1.000000", "0.75", "0.25"},
                                         {"1", "2", "1.000000", "2.000000", "0.33", "0.67"},
                                         {"1", "1", "1.000000", "1.000000", "0.50", "0.5"},
                                         {"", "2.5", "0", "2.500000", "0.00", "1"},
                                         {"0.0000005", "", "0.000000", "0", "0.00", "0.00"}}) {  // half to even, sum 0
    const std::string a = chain::testutil::Addr(uint8_t(n++)).String();
    if (!c.share.empty()) {
      Exec(bl(), SqlText("INSERT INTO trade_infor (tacc, tradeType, amount, status, createTimeStamp) "
                         "VALUES (?, 'copyright-share', ?, 0, strftime('%s','now'))",
                         a, c.share));
    }
    if (!c.bonus.empty()) {
      Exec(bl(), SqlText("INSERT INTO trade_infor (tacc, tradeType, amount, status, createTimeStamp) "
                         "VALUES (?, 'bonus', ?, 2, strftime('%s','now'))",
                         a, c.bonus));
    }
    auto f = figures(a);
    EXPECT_EQ(f["copyright_income"], c.income) << c.share << "/" << c.bonus;
    EXPECT_EQ(f["copyright_share_income"], c.shareIncome);
    EXPECT_EQ(f["copyright_percent"], c.percent);
    EXPECT_EQ(f["share_percent"], c.sharePercent);
  }

  // A trade older than 30 days counts in the all-time income only; a delegation reward in its
  // own sum; resources, downloads and shared sizes of the account alone.
  Exec(bl(), SqlText("INSERT INTO trade_infor (tacc, tradeType, amount, status, createTimeStamp) VALUES "
                     "(?, 'copyright-share', '4', 1, strftime('%s','now') - 2592100), "
                     "(?, 'bonus', '0.25', 1, strftime('%s','now') - 100), "
                     "(?, 'delegate-reward', '0.0000125', 1, strftime('%s','now') - 100)",
                     acc, acc, acc));
  Resource("QmS1", acc, 1, "", 3);
  Resource("QmS2", acc, 1, "", 4);
  Resource("QmS3", acc, 0, "", 100);
  Exec(bl(), SqlText("INSERT INTO account_share (account, share_size, data_hash, tx_hash) VALUES (?, 7, 'h', 't'), "
                     "(?, 8, 'h', 't'), ('other', 100, 'h', 't')",
                     acc, acc));
  auto f = figures(acc);
  EXPECT_EQ(f["copyright_income"], "4.000000");
  EXPECT_EQ(f["copyright_sum"], "0.250000");
  EXPECT_EQ(f["copyright_pos_sum"], "0.000012");  // ties to even
  EXPECT_EQ(f["copyright_num"], 2);
  EXPECT_EQ(f["copyright_share_num"], 7);
  EXPECT_EQ(f["share_size"], 15);
  EXPECT_EQ(f["copyright_percent"], "0.94");
  EXPECT_EQ(f["share_percent"], "0.06");

  // Without an engine behind the context the chain cannot be asked.
  auto count = Post("/copyright/publishCount");
  EXPECT_EQ(count.code, 404);
  EXPECT_EQ(count.j()["error"], "query chain infor errors");
}

TEST_F(IndexReadsTest, TotalsAndIncomeShares) {
  Resource("QmT1", "zuln1t", 1);
  Resource("QmT2", "zuln1t", 1);
  Resource("QmT3", "zuln1t", 0);
  for (int i = 0; i < 5; ++i) Purchase(i < 3 ? "QmT1" : "QmT2", "b" + std::to_string(i), "zuln1t");
  Purchase("QmX", "zuln1t", "someone");
  EXPECT_EQ(Post("/copyright/queryCopyrightTotalAndShareInfor/zuln1t").body,
            R"({"status":"1","message":"","publish_total":"2","share_total":"5"})");
  EXPECT_EQ(Post("/copyright/queryCopyrightTotalAndShareInfor/not-an-address").body,
            R"({"status":"1","message":"","publish_total":"0","share_total":"0"})");

  struct Case {
    std::vector<std::pair<std::string, std::string>> trades;  // (type, amount), status 1
    std::string body;
  };
  int n = 0;
  for (const auto& c : std::vector<Case>{
           {{{"copyright-share", "3"}, {"bonus", "1"}}, R"("share_total":"3","bonus_total":"1","percentage":"0.75")"},
           {{{"bonus", "1"}}, R"("share_total":"","bonus_total":"1","percentage":"0.00")"},
           {{}, R"("share_total":"","bonus_total":"","percentage":"0")"},
           {{{"copyright-share", "1"}, {"bonus", "7"}}, R"("share_total":"1","bonus_total":"7","percentage":"0.12")"},
           {{{"copyright-share", "3"}, {"bonus", "5"}}, R"("share_total":"3","bonus_total":"5","percentage":"0.38")"},
           // Fractional sums in the shortest text of the number, never with an exponent.
           {{{"copyright-share", "0.1"}, {"copyright-share", "0.2"}, {"bonus", "0.0000001"}},
            R"("share_total":"0.30000000000000004","bonus_total":"0.0000001","percentage":"1.00")"},
           {{{"copyright-share", "1000000000000000000000.5"}},
            R"("share_total":"1000000000000000000000","bonus_total":"","percentage":"1.00")"}}) {
    const std::string a = "acct" + std::to_string(n++);
    for (const auto& [type, amount] : c.trades) {
      Exec(bl(), SqlText("INSERT INTO trade_infor (tacc, tradeType, amount, status) VALUES (?, ?, ?, 1)", a, type,
                         amount));
    }
    // Pending and failed trades, and other types, never count.
    Exec(bl(), SqlText("INSERT INTO trade_infor (tacc, tradeType, amount, status) VALUES (?, 'bonus', '9', 0), "
                       "(?, 'copyright-share', '9', 2), (?, 'delegate-reward', '9', 1)",
                       a, a, a));
    EXPECT_EQ(Post("/copyright/queryCopyrightIncomeInfor/" + a).body,
              R"({"status":"1","message":"",)" + c.body + "}");
  }
}

TEST(IndexReadsFiles, ContentInfoAndDescriptions) {
  const std::vector<file> tree = {{false, 1, "a.mp4", {}},
                                  {true, 0, "extra", {{false, 1, "b.srt", {}}, {false, 1, "c.srt", {}}}},
                                  {true, 0, "x", {}}};
  EXPECT_EQ(contentInfo(tree), "a.mp4,extra,b.srt,c.srt,x,");
  EXPECT_EQ(contentInfo({}), "");

  std::vector<chain::db::dht::Resources> rows(6);
  rows[0].Types = "2";
  rows[0].Description =
      R"({"is_dir":true,"name":"root","content":[{"is_dir":false,"name":"a.mp4","size":3},)"
      R"({"is_dir":true,"name":"extra","content":[{"name":"b.srt"},{"name":"c.srt"}]}]})";
  rows[1].Types = "2";
  rows[1].Description = R"({"is_dir":false,"name":"film.mkv","size":9})";
  rows[2].Types = "2";
  rows[2].Description = "null";
  rows[3].Types = "2";
  rows[3].Description = R"({"is_dir":"yes","name":"x"})";  // no file tree
  rows[4].Types = "1";
  rows[4].Description = "an introduction";
  rows[5].Types = "2";
  desReplace(rows);
  EXPECT_EQ(rows[0].Description, "a.mp4,extra,b.srt,c.srt");
  EXPECT_EQ(rows[1].Description, "film.mkv");
  EXPECT_EQ(rows[2].Description, "");
  EXPECT_EQ(rows[3].Description, "");
  EXPECT_EQ(rows[4].Description, "an introduction");
  EXPECT_EQ(rows[5].Description, "");
}

TEST_F(IndexReadsTest, SearchByWordsWithBoundPatterns) {
  Binding("11", "zuln1m", 1, "流浪电影工作室", 40);
  Binding("12", "zuln1n", 0, "高清音乐 100%", 5);
  Binding("13", "zuln1o", 2, "纪录片", 9);
  const std::string dirFiles =
      R"({"is_dir":true,"name":"r","content":[{"is_dir":false,"name":"流浪地球.mp4"},{"is_dir":false,"name":"b.srt"}]})";
  Resource("QmE1", "zuln1m", 1, "流浪地球 高清", 10, dirFiles, 100);
  Resource("QmE2", "zuln1m", 1, "流浪地球", 10, R"({"is_dir":false,"name":"x.mkv"})", 200);
  Resource("QmE3", "zuln1n", 1, "音乐 100%", 3, R"({"is_dir":false,"name":"m.mp3"})", 50);
  Resource("QmE4", "zuln1n", 1, "音乐 100x", 2, R"({"is_dir":false,"name":"m.mp3"})", 60);
  Resource("QmE5", "zuln1m", 1, "流浪的系统标记", 99);
  Resource("QmE6", "zuln1m", 1, "流浪的个人标记", 98);
  Resource("QmE7", "zuln1nobinding", 1, "流浪无绑定", 97);
  Resource("QmE8", "zuln1m", 0, "流浪待上链", 96);
  chain::sensitive::SetSenSitiveStatus(0);
  Exec(bl(), SqlText("UPDATE copyright SET sys_sensi_status = 1 WHERE datahash = 'QmE5'"));
  Exec(bl(), SqlText("UPDATE copyright SET person_sensi_status = 1 WHERE datahash = 'QmE6'"));

  // Author search.
  auto authors = Post("/copyright/queryCopyrightAuthorList", R"({"name":"流浪电影","page":"1","pagesize":"10"})");
  ASSERT_EQ(authors.code, 200) << authors.body;
  EXPECT_EQ(authors.j()["message"], R"(["流浪","电影"])");
  EXPECT_EQ(authors.j()["total"], "1");
  EXPECT_EQ(authors.rows()[0]["quanzhong"], "2");
  EXPECT_EQ(authors.rows()[0].size(), 6u);
  auto everyone = Post("/copyright/queryCopyrightAuthorList", R"({"name":"","page":"0","pagesize":"3"})");
  EXPECT_EQ(everyone.j()["message"], "");
  EXPECT_EQ(everyone.j()["total"], "3");
  EXPECT_EQ(Column(everyone.rows(), "id"), (std::vector<std::string>{"12", "13", "11"}));  // downloads ascending
  EXPECT_GT(everyone.rows()[0].size(), 10u);  // every column
  // "%" in a word is that character, not a wildcard.
  auto percent = Post("/copyright/queryCopyrightAuthorList", R"({"name":"100%","page":"1","pagesize":"1"})");
  EXPECT_EQ(percent.j()["total"], "1");
  auto dots = Post("/copyright/queryCopyrightAuthorList", R"({"name":". .","page":"1","pagesize":"1"})");
  EXPECT_EQ(dots.body, R"({"status":"1","message":"","data":"","total":"0"})");

  // Resource list search.
  auto list = [&](const std::string& name, const std::string& extype, const std::string& sort = "1",
                  const std::string& page = "1") {
    return Post("/copyright/queryCopyrightListByName", R"({"name":")" + name + R"(","page":")" + page +
                                                          R"(","pagesize":"10","extype":")" + extype +
                                                          R"(","sort_type":")" + sort + R"("})");
  };
  auto both = list("流浪地球", "0");
  ASSERT_EQ(both.code, 200) << both.body;
  // Same downloads: the title weight decides, then the file weight.
  EXPECT_EQ(Column(both.rows(), "datahash"), (std::vector<std::string>{"QmE6", "QmE1", "QmE2"}));
  EXPECT_EQ(both.j()["total"], "3");
  EXPECT_EQ(both.rows()[1]["authorId"], "11");
  EXPECT_EQ(both.rows()[1]["sort"], "1");
  EXPECT_EQ(both.rows()[1]["size"], "100");
  EXPECT_EQ(Column(list("b.srt", "2").rows(), "datahash"), (std::vector<std::string>{"QmE1"}));
  EXPECT_EQ(list("b.srt", "1").j()["total"], "0");
  // "%" in a word is that character, not a wildcard.
  EXPECT_EQ(Column(list("%", "1").rows(), "datahash"), (std::vector<std::string>{"QmE3"}));
  EXPECT_EQ(Column(list("100", "1", "2").rows(), "datahash"), (std::vector<std::string>{"QmE4", "QmE3"}));
  auto beyond = list("流浪地球", "0", "1", "9");
  EXPECT_EQ(beyond.body, R"({"status":"1","message":"[\"流浪\",\"地球\",\"流浪地球\"]","data":"","total":"3"})");
  chain::sensitive::SetSenSitiveStatus(1);
  EXPECT_EQ(Column(list("流浪地球", "0").rows(), "datahash"), (std::vector<std::string>{"QmE1", "QmE2"}));
  chain::sensitive::SetSenSitiveStatus(0);
  for (const auto& [body, message] : std::vector<std::pair<std::string, std::string>>{
           {R"({"name":"a","page":"","pagesize":"x","extype":"0"})", "query param num invalid"},
           {R"({"name":"a","page":"1","pagesize":"10","extype":"3"})", "query extype invalid"},
           {R"({"name":"a","page":"1","pagesize":"10","extype":"01"})", "query extype invalid"},
           {R"({"name":"a","page":"1","pagesize":"x","extype":"0"})", "pageSize is invalid"}}) {
    auto r = Post("/copyright/queryCopyrightListByName", body);
    EXPECT_EQ(r.code, 400);
    EXPECT_EQ(r.record()["message"], message) << body;
  }
  EXPECT_EQ(list("", "0").body, R"({"status":"1","message":"","data":"","total":"0"})");

  // Combined search: publishers and resources in one list.
  auto combined = [&](const std::string& body) {
    auto r = Post("/copyright/queryResource", body);
    EXPECT_EQ(r.code, 200) << r.body;
    auto env = r.j();
    auto data = platform::encoding::Base64Decode(env["data"].get<std::string>());
    return std::make_pair(env, json::parse(std::string(data->begin(), data->end()), nullptr, false));
  };
  auto [env, payload] = combined(R"({"name":"流浪","page":"1","pagesize":"10","sort_type":"1"})");
  EXPECT_EQ(env["status"], "1");
  EXPECT_EQ(env["total"], "4");
  ASSERT_EQ(payload["resources"].size(), 4u);
  EXPECT_EQ(payload["words"], json::parse(R"(["流浪"])"));
  EXPECT_EQ(payload["resources"][0]["datahash"], "QmE6");  // most downloads first
  auto publisher = payload["resources"][1];
  EXPECT_EQ(publisher["types"], "1");
  EXPECT_EQ(publisher["title"], "ipfs://11.kqz");
  EXPECT_EQ(publisher["size"], "0");
  EXPECT_EQ(publisher["description"], "流浪电影工作室");
  EXPECT_EQ(publisher["authorId"], "11");
  EXPECT_EQ(payload["resources"][2]["datahash"], "QmE1");  // title and file list beat title alone
  EXPECT_EQ(payload["resources"][2]["description"], "流浪地球.mp4,b.srt");
  EXPECT_EQ(payload["resources"][3]["description"], "x.mkv");
  auto [bySize, sized] = combined(R"({"name":"流浪","page":"x","pagesize":"2","sort_type":"2"})");
  EXPECT_EQ(bySize["total"], "4");
  EXPECT_EQ(sized["resources"][0]["datahash"], "QmE2");
  auto [none, nonePayload] = combined(R"({"name":"流浪","page":"1","pagesize":"x"})");
  EXPECT_EQ(none["total"], "0");
  EXPECT_TRUE(nonePayload["resources"].is_null());
  // An empty name answers the empty result instead of nothing.
  auto [blank, blankPayload] = combined(R"({"name":"","page":"1","pagesize":"10"})");
  EXPECT_EQ(blank["status"], "1");
  EXPECT_EQ(blank["total"], "0");
  EXPECT_TRUE(blankPayload["resources"].is_null());
  auto [noWords, _] = combined(R"({"name":" . ","page":"1","pagesize":"10"})");
  EXPECT_EQ(noWords["status"], "0");
  EXPECT_EQ(noWords["info"], "分词异常");
  auto [badBody, __] = combined(R"({"name":1})");
  EXPECT_EQ(badBody["info"], "parse param error");

  // A word longer than the database takes as a pattern is refused like any failed read; a name of
  // many words costs a bounded number of them.
  const std::string huge(1 << 20, 'a');
  auto longList = list(huge, "0");
  EXPECT_EQ(longList.code, 400);
  EXPECT_EQ(longList.record()["message"], "database error");
  std::string manyWords;
  for (int i = 0; i < 400; ++i) manyWords += "流浪 ";
  auto [many, manyPayload] = combined(R"({"name":")" + manyWords + R"(","page":"1","pagesize":"10"})");
  EXPECT_EQ(many["status"], "1");
  EXPECT_EQ(manyPayload["words"].size(), kMaxSearchWords);
}

// The searches as a plain scan of the tables gives them, built the way the search has always
// been written (each resource read and looked up among the bindings): the reference the searches'
// answers are compared with.
std::string RefLike(const std::string& w) {
  std::string p = "%";
  for (char c : w) {
    if (c == '%' || c == '_' || c == '\\') p += '\\';
    p += c;
  }
  return p + "%";
}
std::string RefGlob(const std::string& w) {
  std::string p = "*";
  for (char c : w) {
    if (c == '*' || c == '?' || c == '[') {
      p += std::string("[") + c + "]";
    } else {
      p += c;
    }
  }
  return p + "*";
}
struct RefQuery {
  std::string text;
  std::vector<std::string> params;
  void Match(const std::vector<std::string>& words, const std::vector<std::string>& cols) {
    text += "(";
    bool first = true;
    for (const auto& w : words) {
      for (const auto& c : cols) {
        text += std::string(first ? "" : " OR ") + c + " LIKE ? ESCAPE '\\'";
        params.push_back(RefLike(w));
        first = false;
      }
    }
    text += ")";
  }
  void Weight(const std::vector<std::string>& words, const std::string& col) {
    text += "(";
    for (size_t i = 0; i < words.size(); ++i) {
      text += std::string(i ? " + " : "") + "coalesce(" + col + " GLOB ?, 0)";
      params.push_back(RefGlob(words[i]));
    }
    text += ")";
  }
  SqlText Sql() const {
    SqlText q = platform::sql::detail::TrustedSql(text);
    for (const auto& p : params) q.Bind(p);
    return q;
  }
};

RefQuery RefCombined(const std::vector<std::string>& words, bool personFilter) {
  RefQuery q;
  q.text =
      "SELECT b.id AS author_id, b.downloadNum AS k_download, 0 AS k_size, b.createTimeStamp AS k_time, "
      "b.uid AS k_uid, '' AS data_hash, '1' AS types, 'ipfs://' || b.id || '.kqz' AS title, ";
  q.Weight(words, "b.intro");
  q.text += " AS quanzhong FROM bindinfo b WHERE ";
  q.Match(words, {"b.intro"});
  q.text += " UNION ALL SELECT b.id, c.downloadNum, c.size, c.createTimeStamp, c.uid, c.datahash, '2', c.title, ";
  q.Weight(words, "c.title");
  q.text += " + ";
  q.Weight(words, "c.files");
  q.text += " FROM copyright c CROSS JOIN bindinfo b ON b.creator = c.creator WHERE c.status = 1 AND "
            "c.sys_sensi_status = 0";
  if (personFilter) q.text += " AND c.person_sensi_status = 0";
  q.text += " AND ";
  q.Match(words, {"c.title", "c.files"});
  return q;
}

// Resources and publishers found by the searches; titles hold the characters LIKE and GLOB would
// otherwise read as wildcards, and one creator has two bindings.
TEST_F(IndexReadsTest, SearchesAnswerWhatAScanOfTheTablesGives) {
  Binding("p1", "zuln1a", 1, "流浪工作室", 40);
  Binding("p2", "zuln1b", 1, "音乐 100%", 5);
  Binding("p3", "zuln1a", 1, "地球 [影] a_b", 7);
  Binding("p4", "zuln1c", 1, "x*y q?", 40);
  const std::vector<std::string> pieces = {"流浪", "地球", "电影", "音乐", "100%", "a_b", "x*y", "q?", "[影]", "高清"};
  const std::vector<std::string> creators = {"zuln1a", "zuln1b", "zuln1c", "zuln1none"};
  for (int i = 0; i < 80; ++i) {
    const std::string title = pieces[i % pieces.size()] + " " + pieces[(i / 3) % pieces.size()] + " " + std::to_string(i);
    const std::string files = i % 4 == 0 ? R"({"is_dir":true,"name":"d","content":[{"is_dir":false,"name":")" +
                                               pieces[(i / 2) % pieces.size()] + R"(.mp4"}]})"
                                         : R"({"is_dir":false,"name":"f)" + std::to_string(i) + R"(.mkv"})";
    Resource("QmS" + std::to_string(i), creators[i % creators.size()], i % 11 == 5 ? 0 : 1, title, i % 7, files, i % 5);
  }
  Exec(bl(), SqlText("UPDATE copyright SET sys_sensi_status = 1 WHERE uid % 13 = 3"));
  Exec(bl(), SqlText("UPDATE copyright SET person_sensi_status = 1 WHERE uid % 9 = 4"));

  const std::vector<std::string> names = {"流浪", "流浪地球", "100%", "a_b", "x*y", "q?", "[影]", "电影 音乐", "mp4", "name"};
  auto compareAll = [&](const std::string& when) {
    for (int sensitive : {0, 1}) {
      chain::sensitive::SetSenSitiveStatus(sensitive);
      for (const auto& name : names) {
        for (const std::string sort : {"1", "2", "3"}) {
          for (int page = 1; page <= 4; ++page) {
            const std::string what = when + " combined " + name + " sort " + sort + " page " + std::to_string(page) +
                                     " sensitive " + std::to_string(sensitive);
            auto r = Post("/copyright/queryResource", R"({"name":")" + name + R"(","page":")" + std::to_string(page) +
                                                          R"(","pagesize":"3","sort_type":")" + sort + R"("})");
            ASSERT_EQ(r.code, 200) << what;
            auto env = r.j();
            auto data = platform::encoding::Base64Decode(env["data"].get<std::string>());
            ASSERT_TRUE(data) << what;
            auto payload = json::parse(std::string(data->begin(), data->end()));
            std::vector<std::string> words;
            for (const auto& w : payload["words"]) words.push_back(w.get<std::string>());
            const RefQuery all = RefCombined(words, sensitive == 1);
            RefQuery page_q = all;
            page_q.text = "SELECT author_id, data_hash, types, title FROM (" + all.text + ") ORDER BY " +
                          (sort == "2"   ? "k_size"
                           : sort == "3" ? "k_time"
                                         : "k_download") +
                          " DESC, quanzhong DESC, types ASC, k_uid ASC LIMIT " + std::to_string((page - 1) * 3) + ", 3";
            auto want = bl().Query(page_q.Sql());
            ASSERT_TRUE(want) << want.error().Text();
            std::vector<std::string> got, expected;
            if (!payload["resources"].is_null()) {
              for (const auto& row : payload["resources"]) {
                got.push_back(row["authorId"].get<std::string>() + "|" + row["datahash"].get<std::string>() + "|" +
                              row["types"].get<std::string>() + "|" + row["title"].get<std::string>());
              }
            }
            for (const auto& row : want->rows) {
              expected.push_back(platform::sql::ValueText(row[0]) + "|" + platform::sql::ValueText(row[1]) + "|" +
                                 platform::sql::ValueText(row[2]) + "|" + platform::sql::ValueText(row[3]));
            }
            EXPECT_EQ(got, expected) << what;
            RefQuery count_q = all;
            count_q.text = "SELECT count(1) FROM (" + all.text + ") WHERE author_id IS NOT NULL";
            auto n = bl().Query(count_q.Sql());
            ASSERT_TRUE(n);
            EXPECT_EQ(env["total"], expected.empty() ? "0" : platform::sql::ValueText(n->rows[0][0])) << what;
          }
        }
        for (const std::string extype : {"0", "1", "2"}) {
          for (const std::string sort : {"1", "2", "3", "4"}) {
            const std::string what = when + " list " + name + " extype " + extype + " sort " + sort + " sensitive " +
                                     std::to_string(sensitive);
            auto r = Post("/copyright/queryCopyrightListByName",
                          R"({"name":")" + name + R"(","page":"1","pagesize":"10","extype":")" + extype +
                              R"(","sort_type":")" + sort + R"("})");
            ASSERT_EQ(r.code, 200) << what << r.body;
            std::vector<std::string> words;
            for (const auto& w : json::parse(r.j()["message"].get<std::string>())) words.push_back(w.get<std::string>());
            RefQuery q;
            q.text = "SELECT b.id, c.datahash FROM copyright c CROSS JOIN bindinfo b ON b.creator = c.creator WHERE "
                     "c.status = 1 AND c.sys_sensi_status = 0";
            if (sensitive == 1) q.text += " AND c.person_sensi_status = 0";
            q.text += " AND ";
            q.Match(words, extype == "0"   ? std::vector<std::string>{"c.title", "c.files"}
                           : extype == "1" ? std::vector<std::string>{"c.title"}
                                           : std::vector<std::string>{"c.files"});
            RefQuery count_q = q;
            count_q.text = "SELECT count(1) FROM (" + q.text + ")";
            q.text += sort == "2"   ? " ORDER BY c.size DESC"
                      : sort == "3" ? " ORDER BY c.createTimeStamp DESC"
                      : sort == "4" ? " ORDER BY c.chargeRate DESC"
                                    : " ORDER BY c.downloadNum DESC";
            if (extype == "0") {
              q.text += ", ";
              q.Weight(words, "c.title");
              q.text += " DESC, ";
              q.Weight(words, "c.files");
              q.text += " DESC";
            } else {
              q.text += ", c.chargeRate DESC";
            }
            q.text += ", c.uid ASC, b.uid ASC LIMIT 0, 10";
            auto want = bl().Query(q.Sql());
            ASSERT_TRUE(want) << want.error().Text();
            std::vector<std::string> got, expected;
            const std::string data = r.j()["data"].get<std::string>();
            if (!data.empty()) {
              for (const auto& row : json::parse(data)) {
                got.push_back(row["authorId"].get<std::string>() + "|" + row["datahash"].get<std::string>());
              }
            }
            for (const auto& row : want->rows) {
              expected.push_back(platform::sql::ValueText(row[0]) + "|" + platform::sql::ValueText(row[1]));
            }
            EXPECT_EQ(got, expected) << what;
            auto n = bl().Query(count_q.Sql());
            ASSERT_TRUE(n);
            EXPECT_EQ(r.j()["total"], platform::sql::ValueText(n->rows[0][0])) << what;
          }
        }
      }
    }
    chain::sensitive::SetSenSitiveStatus(0);
  };
  compareAll("seeded");
  // Right after the rows change (as a block's replay changes them), the answers follow.
  Resource("QmNew", "zuln1b", 1, "流浪 100% 新", 99, R"({"is_dir":false,"name":"a_b.mp4"})", 9);
  Exec(bl(), SqlText("UPDATE copyright SET downloadNum = 50 WHERE datahash = 'QmS10'"));
  Exec(bl(), SqlText("UPDATE bindinfo SET intro = '流浪 音乐 高清' WHERE id = 'p2'"));
  Binding("p5", "zuln1none", 1, "q? 地球", 1);
  compareAll("changed");
}

TEST_F(IndexReadsTest, FoldersCreateRenameDeleteListAndMove) {
  const std::string a = chain::testutil::Addr(0xa).String();
  const std::string b = chain::testutil::Addr(0xb).String();
  auto create = [&](const std::string& account, const std::string& name, int64_t parent, int isBuy = 0) {
    return Post("/copyright/classify/createDir", R"({"account":")" + account + R"(","name":")" + name +
                                                     R"(","parent_id":")" + std::to_string(parent) +
                                                     R"(","is_buy":")" + std::to_string(isBuy) + R"("})");
  };
  auto uidOf = [](const Reply& r) { return std::stoll(r.j()["data"].get<std::string>()); };
  auto films = create(a, "films", 0);
  ASSERT_EQ(films.code, 200) << films.body;
  const int64_t f1 = uidOf(films);
  struct Refusal {
    Reply reply;
    std::string message;
  };
  for (auto& c : std::vector<Refusal>{{create(a, "films", 0), "dir name has exist"},
                                      {create(a, "", 0), "dir name is empty"},
                                      {create("", "x", 0), "account can not be empty"},
                                      {create("zuln1bad", "x", 0), "parse account error"},
                                      {create(a, "x", 999), "dir not exist"},
                                      {create(a, "x", 0, 2), "dir type illegal"},
                                      {create(b, "x", f1), "dir not exist"}}) {  // another account's folder
    EXPECT_EQ(c.reply.code, 400);
    EXPECT_EQ(c.reply.record()["message"], c.message) << c.reply.body;
  }
  EXPECT_EQ(create(a, "films", 0, 1).code, 200);  // the other tree
  EXPECT_EQ(create(a, "Films", 0).code, 200);     // names compare exactly
  const int64_t f2 = uidOf(create(a, "sub", f1));
  const int64_t f3 = uidOf(create(a, "deep", f2));

  auto rename = [&](const std::string& account, int64_t uid, const std::string& name) {
    return Post("/copyright/classify/modifyDir",
                R"({"account":")" + account + R"(","name":")" + name + R"(","uid":")" + std::to_string(uid) + R"("})");
  };
  auto move = [&](const std::string& account, int64_t from, int64_t to, int64_t resource = 0) {
    return Post("/copyright/classify/moveClassify",
                R"({"account":")" + account + R"(","classify_id":")" + std::to_string(from) + R"(","to_classify_id":")" +
                    std::to_string(to) + R"(","copyright_id":")" + std::to_string(resource) + R"(","is_buy":"0"})");
  };
  auto del = [&](const std::string& account, int64_t uid) {
    return Post("/copyright/classify/deleteDir",
                R"({"account":")" + account + R"(","name":"","uid":")" + std::to_string(uid) + R"("})");
  };
  auto tree = [&] {
    auto rows = cl().Query(SqlText("SELECT uid, account, classify_name, parent_id, is_dir FROM copyright_classify ORDER BY uid"));
    EXPECT_TRUE(rows);
    std::string out;
    for (const auto& r : rows->rows) {
      for (const auto& v : r) out += platform::sql::ValueText(v) + ",";
      out += ";";
    }
    return out;
  };

  // Account B reaches none of A's folders, and nothing of A's tree changes.
  const std::string before = tree();
  for (const auto& r : {rename(b, f1, "mine"), del(b, f1), move(b, f2, 0), move(b, 0, f1, 1), move(b, f3, f1)}) {
    EXPECT_EQ(r.code, 400);
    EXPECT_EQ(r.record()["message"], "dir not exist") << r.body;
  }
  EXPECT_EQ(tree(), before);
  auto peek = Post("/copyright/classify/queryClassifyAndCopyrightList",
                   R"({"account":")" + b + R"(","uid":")" + std::to_string(f1) + R"(","page":"1","page_size":"10"})");
  EXPECT_EQ(peek.body, R"({"status":"1","message":"","classify_list":"","copyright_list":"","total":"0"})");

  EXPECT_EQ(rename(a, f1, "films").code, 200);  // its own name: no check
  EXPECT_EQ(rename(a, f1, "Films").record()["message"], "dir name has exist");
  EXPECT_EQ(rename(a, f1, "").record()["message"], "dir name is empty");
  EXPECT_EQ(rename(a, 12345, "y").record()["message"], "dir not exist");
  EXPECT_EQ(rename(a, f1, "movies").code, 200);

  EXPECT_EQ(move(a, f1, f3).record()["message"], "cannot move to subdirectory");
  EXPECT_EQ(move(a, f1, f1).record()["message"], "failed to parse request");
  EXPECT_EQ(move(a, 0, 0).record()["message"], "failed to parse request");
  EXPECT_EQ(move(a, f2, 0).code, 200);  // to the root
  EXPECT_EQ(move(a, f2, f1).code, 200);

  // Resources: own ones with a binding (one without), placed and moved.
  Binding("pub", a, 1);
  Resource("QmF1", a, 1, "one", 1);
  Resource("QmF2", a, 1, "two", 2);
  Resource("QmF3", a, 1, "three", 3);
  Resource("QmF4", "zuln1other", 1, "four", 4);
  auto uidOfHash = [&](const std::string& hash) {
    auto rows = bl().Query(SqlText("SELECT uid FROM copyright WHERE datahash = ?", hash));
    return std::get<int64_t>(rows->rows[0][0]);
  };
  EXPECT_EQ(move(a, 0, f3, 424242).record()["message"], "copyright not exist");
  EXPECT_EQ(move(a, 0, f2, uidOfHash("QmF1")).code, 200);
  EXPECT_EQ(move(a, f2, f3, uidOfHash("QmF1")).code, 200);  // the same placement row moves on
  EXPECT_EQ(move(a, 0, f3, uidOfHash("QmF2")).code, 200);
  auto placements = cl().Query(SqlText("SELECT count(1) FROM copyright_classify WHERE is_dir = 0"));
  EXPECT_EQ(std::get<int64_t>(placements->rows[0][0]), 2);

  auto listing = [&](int64_t uid, int page) {
    auto r = Post("/copyright/classify/queryClassifyAndCopyrightList",
                  R"({"account":")" + a + R"(","uid":")" + std::to_string(uid) + R"(","page":")" +
                      std::to_string(page) + R"(","page_size":"10","sort_type":"1","is_buy":"0"})");
    EXPECT_EQ(r.code, 200) << r.body;
    return r.j();
  };
  auto inDeep = listing(f3, 1);
  EXPECT_EQ(inDeep["total"], "2");
  auto resources = json::parse(inDeep["copyright_list"].get<std::string>());
  ASSERT_EQ(resources.size(), 2u);
  EXPECT_EQ(resources[0]["data_hash"], "QmF2");
  EXPECT_EQ(resources[0]["price"], "1.5kqz");
  EXPECT_EQ(resources[0]["publish_id"], "pub");
  EXPECT_TRUE(resources[0]["uid"].is_number());
  auto inMovies = listing(f1, 1);
  EXPECT_EQ(json::parse(inMovies["classify_list"].get<std::string>())[0]["classify_name"], "sub");
  EXPECT_EQ(listing(f1, 2)["classify_list"], "");
  auto root = listing(0, 1);
  EXPECT_EQ(root["total"], "1");
  EXPECT_EQ(json::parse(root["copyright_list"].get<std::string>())[0]["data_hash"], "QmF3");

  // Deleting the top folder removes the three levels; the resources return to the root.
  EXPECT_EQ(del(a, f1).code, 200);
  EXPECT_EQ(del(a, f1).record()["message"], "dir not exist");
  auto left = cl().Query(SqlText("SELECT count(1) FROM copyright_classify WHERE account = ? AND is_buy = 0 AND "
                                 "classify_name != 'Films'",
                                 a));
  EXPECT_EQ(std::get<int64_t>(left->rows[0][0]), 0);
  EXPECT_EQ(listing(0, 1)["total"], "3");
}

TEST_F(IndexReadsTest, HashNodeWaitsForTheCrawlerAndCountsEachHashOnce) {
  const auto start = std::chrono::steady_clock::now();
  auto r = Post("/copyright/queryHashNode", R"({"hash_array":["bb","aa","bb"]})");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.body, R"({"status":"1","message":"","data":"{\"aa\":0,\"bb\":0}"})");
  auto bad = Post("/copyright/queryHashNode", R"({"hash_array":"aa"})");
  EXPECT_EQ(bad.code, 400);
}

}  // namespace
}  // namespace chain::node::client::rest

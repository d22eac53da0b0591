// The purchase, deletion and complaint routes driven through the router over real index files
// (SQLite in a temporary folder) seeded with rows. No engine stands behind the client context,
// so these tests cover what a route decides from the request and the index; the paths through
// the chain run in the end-to-end tests of the node.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "chain/db/db.h"
#include "chain/node/app.h"
#include "chain/node/client/rest/common.h"
#include "chain/node/client/rest/complain.h"
#include "chain/node/client/rest/purchase.h"
#include "chain/node/client/rest/rest.h"
#include "chain/sensitive/sensitive.h"
#include "framework/types/address.h"
#include "chain/testutil/rest_router.h"
#include "platform/http/body_reader.h"
#include "platform/http/recorder.h"
#include "platform/testing/temp_dir.h"

namespace chain::node::client::rest {
namespace {

using platform::sql::SqlText;

struct Reply {
  int code = 0;
  std::string body;
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
  // The "error" member: a plain text, or the failure record's JSON text.
  std::string error() const {
    auto j = json();
    return j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>() : "";
  }
  std::string recordMessage() const {
    auto r = nlohmann::json::parse(error(), nullptr, false);
    return r.is_object() && r.contains("message") ? r["message"].get<std::string>() : "";
  }
  // The rows of a success record's data.
  nlohmann::json rows() const {
    auto j = json();
    if (!j.is_object() || !j.contains("data") || !j["data"].is_string()) return {};
    return nlohmann::json::parse(j["data"].get<std::string>(), nullptr, false);
  }
};

std::string Address(uint8_t fill) { return framework::types::AccAddress(platform::Bytes(20, fill)).String(); }

class TradeComplainRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitApp(); }

  TradeComplainRoutes() {
    chain::sensitive::ResetForTest();
    cdc = MakeCodec();
    ctx.Codec = cdc.get();
    ctx.HomeDir = dir.path.string();
    auto s = std::make_shared<Services>();
    s->dbs = chain::db::IndexDbs::initDb(chain::db::MakePaths(dir.path), false);
    services = s;
    RegisterRoutesWith(ctx, router, "copyright", services);
  }
  ~TradeComplainRoutes() override {
    services.reset();
    chain::sensitive::ResetForTest();
  }

  Reply Serve(const std::string& method, const std::string& target, const std::string& body = "") {
    auto [code, text] = testutil::ServeRoute(router, method, target, body);
    return {code, std::move(text)};
  }
  Reply Post(const std::string& target, const nlohmann::json& body) { return Serve("POST", target, body.dump()); }

  void Exec(const SqlText& stmt) {
    auto r = bl().Exec(stmt);
    ASSERT_TRUE(r) << r.error().Text();
  }
  std::string One(const SqlText& q) {
    auto r = bl().Query(q);
    if (!r || r->rows.empty()) return "";
    return platform::sql::ValueText(r->rows[0][0]);
  }
  platform::sql::Database& bl() { return *services->dbs.bl(); }

  void Copyright(const std::string& hash, const std::string& creator, int status, const std::string& publishPrice = "1",
                 const std::string& title = "a title") {
    Exec(SqlText("insert into copyright (datahash, creator, status, title, resourceType, size, createTimeInt, "
                 "createTimeStamp, publish_price) values (?, ?, ?, ?, 1, 1, 1, 1, ?)",
                 hash, creator, status, title, publishPrice));
  }
  void Complaint(const std::string& id, const std::string& hash, const std::string& complainant,
                 const std::string& accused, int status = 1, const std::string& complainStatus = "0",
                 const std::string& accusedStatus = "0", const std::string& owner = "") {
    Exec(SqlText("insert into copyright_complain (complainId, complainHash, complainAddress, accusedAddress, status, "
                 "complainStatus, accusedStatus, createTimeStamp, copyright_address, txhash) "
                 "values (?, ?, ?, ?, ?, ?, ?, 1, ?, ?)",
                 id, hash, complainant, accused, status, complainStatus, accusedStatus,
                 owner.empty() ? accused : owner, "TX" + id));
  }

  // A transaction body: the base request (with `from`), the members and an unknown wallet.
  static nlohmann::json TxBody(nlohmann::json members, const std::string& from = Address(1)) {
    members["base_req"] = {{"from", from}, {"chain_id", "copyright"}, {"account_number", "0"}, {"sequence", "0"}};
    members["wallet"] = {{"from_name", "nobody"}, {"passphrase", "secret-1"}};
    return members;
  }

  platform::testing::TempDir dir{"zuln-rest42"};
  std::unique_ptr<platform::amino::Codec> cdc;
  CLIContext ctx;
  std::shared_ptr<Services> services;
  platform::http::Router router;
};

// --- Parsing helpers.

TEST(ComplainPaging, DecimalIntegersAndBounds) {
  struct Case {
    std::string text;
    std::optional<int64_t> value;
  };
  for (const auto& c : std::vector<Case>{{"0", 0},
                                         {"12", 12},
                                         {"-1", -1},
                                         {"+7", 7},
                                         {"9223372036854775807", INT64_MAX},
                                         {"9223372036854775808", std::nullopt},
                                         {"", std::nullopt},
                                         {"x", std::nullopt},
                                         {"1x", std::nullopt},
                                         {" 1", std::nullopt},
                                         {"+-1", std::nullopt},
                                         {"1.5", std::nullopt},
                                         {std::string(100, '1'), std::nullopt},
                                         // Leading zeros keep a long text a number.
                                         {std::string(70, '0') + "12", 12},
                                         {"-" + std::string(70, '0') + "3", -3},
                                         {"+" + std::string(1 << 16, '0') + "5", 5},
                                         {std::string(70, '0') + "x", std::nullopt}}) {
    EXPECT_EQ(ParseDecimalInt64(c.text), c.value) << c.text;
  }
  struct Bound {
    int64_t page, size, offset, rows;
  };
  for (const auto& b : std::vector<Bound>{{1, 10, 0, 10},
                                          {2, 5, 5, 5},
                                          {0, 10, 0, 10},
                                          {-3, 10, 0, 10},
                                          {1, -1, 0, 10},
                                          {1, 0, 0, 10},
                                          {3, 5000, 2000, 1000},
                                          {INT64_MAX, 1000, INT64_MAX, 1000}}) {
    auto p = BoundPage(b.page, b.size);
    EXPECT_EQ(p.offset, b.offset) << b.page << " " << b.size;
    EXPECT_EQ(p.size, b.rows) << b.page << " " << b.size;
  }
}

TEST(ShareListTest, EntriesSharesAndSum) {
  const std::string a = Address(1), b = Address(2);
  struct Case {
    std::string list;
    bool accounts;
    std::string error;  // empty: accepted
  };
  for (const auto& c : std::vector<Case>{
           {a + ":600-" + b + ":400", false, ""},
           {a + ":600-" + b + ":400", true, ""},
           {a + ":1000", true, ""},
           {a + ":999.5-" + b + ":0.5", true, ""},
           {a + ":600-" + b + ":399", false, "Illegal share account"},
           {a + ":600-" + b + ":abc", false, "parse string to number error"},
           {a + ":600-" + b, false, "Illegal share account"},
           {"", false, "Illegal share account"},
           {"-", false, "Illegal share account"},
           // Accounts are read only when asked for, each before its share.
           {"nobody:600-" + b + ":400", false, ""},
           {"nobody:600-" + b + ":400", true, "parse account error"},
           {a + ":x-nobody:400", true, "parse string to number error"},
           {a + ":1e3", true, ""},
           // A share too large to add exactly is refused, not raised.
           {a + ":1e999600-" + b + ":0", false, "Illegal share account"},
           {a + ":0.5e3-" + b + ":500", false, ""},
       }) {
    auto r = ParseShareList(c.list, c.accounts);
    EXPECT_EQ(r ? "" : r.error().Text(), c.error) << c.list;
    if (r && c.accounts) {
      EXPECT_EQ(r->accounts.front().String(), a);
    }
  }
}

// --- Complaint reads.

TEST_F(TradeComplainRoutes, ComplainListPagesJoinsAndTotals) {
  const std::string a = Address(1), owner = Address(2), other = Address(3);
  Copyright("QmA", owner, 1, "1", "title A");
  // 25 complaints of `a` against `owner`, uids 1..25; the list is newest first.
  for (int i = 1; i <= 25; ++i) Complaint("c" + std::to_string(i), "QmA", a, owner);
  // Not listed: pending and failed rows, and one on a copyright whose owner changed.
  Complaint("pending", "QmA", a, owner, 0);
  Complaint("failed", "QmA", a, owner, 2);
  Complaint("moved", "QmA", a, owner, 1, "0", "0", other);
  // One on a resource without a copyright row: counted by the account list's total only.
  Complaint("orphan", "QmGone", a, owner);

  auto ids = [](const Reply& r) {
    std::vector<std::string> out;
    for (const auto& row : r.rows()) out.push_back(row["complainId"].get<std::string>());
    return out;
  };
  auto range = [](int from, int to) {  // ids newest first
    std::vector<std::string> out;
    for (int i = from; i >= to; --i) out.push_back("c" + std::to_string(i));
    return out;
  };
  struct Case {
    std::string path;
    std::vector<std::string> ids;
  };
  for (const auto& c : std::vector<Case>{
           {"/copyright/queryComplainList/" + a + "/1", range(25, 16)},
           {"/copyright/queryComplainList/" + a + "/1/2", range(15, 6)},
           {"/copyright/queryComplainList/" + a + "/1/" + std::string(70, '0') + "2", range(15, 6)},
           {"/copyright/queryComplainList/" + a + "/1/1/" + std::string(70, '0') + "5", range(25, 21)},
           {"/copyright/queryComplainList/" + a + "/1/2/5", range(20, 16)},
           {"/copyright/queryComplainList/" + a + "/1/0", range(25, 16)},
           {"/copyright/queryComplainList/" + a + "/1/3/10", range(5, 1)},
           {"/copyright/queryComplainList/" + a + "/1/9/10", {}},
           {"/copyright/queryComplainList/" + a + "/1/1/-1", range(25, 16)},
           {"/copyright/queryComplainList/" + owner + "/2/1/3", range(25, 23)},
           {"/copyright/queryComplainList/" + owner + "/1", {}},
           {"/copyright/queryComplainList/anyone/0/1/2", range(25, 24)},
       }) {
    auto r = Serve("POST", c.path);
    ASSERT_EQ(r.code, 200) << c.path << " " << r.body;
    EXPECT_EQ(r.json()["status"], "1");
    EXPECT_EQ(ids(r), c.ids) << c.path;
  }
  // The joined rows carry the copyright's title as "name" and every complaint column.
  auto first = Serve("POST", "/copyright/queryComplainList/" + a + "/1");
  EXPECT_EQ(first.rows()[0]["name"], "title A");
  EXPECT_EQ(first.rows()[0]["complainHash"], "QmA");
  EXPECT_EQ(first.rows()[0]["status"], "1");
  EXPECT_EQ(first.json()["total"], "25");

  // The account list: joined on the hash only (the moved complaint is in), total without join.
  auto byAccount = Serve("POST", "/copyright/queryComplainListByAccount/" + owner + "/1/1/100");
  ASSERT_EQ(byAccount.code, 200) << byAccount.body;
  EXPECT_EQ(byAccount.rows().size(), 26u);
  EXPECT_EQ(byAccount.json()["total"], "27");
  auto outsider = Serve("POST", "/copyright/queryComplainListByAccount/" + other + "/0");
  EXPECT_EQ(outsider.rows().size(), 10u);
  EXPECT_EQ(outsider.json()["total"], "27");
  EXPECT_EQ(Serve("POST", "/copyright/queryComplainListByAccount/" + a + "/0").json()["total"], "0");

  // Refusals: types as records, paging texts as plain errors.
  struct Refusal {
    std::string path, error;
    bool record;
  };
  for (const auto& c : std::vector<Refusal>{
           {"/copyright/queryComplainList/" + a + "/3", "complainType is invalid", true},
           {"/copyright/queryComplainListByAccount/" + a + "/2", "complainType is invalid", true},
           {"/copyright/queryComplainList/" + a + "/1/x", "page is invalid", false},
           {"/copyright/queryComplainList/" + a + "/1/1/y", "pageSize is invalid", false},
           {"/copyright/queryComplainListByAccount/" + a + "/1/1.5", "page is invalid", false},
       }) {
    auto r = Serve("POST", c.path);
    EXPECT_EQ(r.code, 400) << c.path;
    EXPECT_EQ(c.record ? r.recordMessage() : r.error(), c.error) << c.path << " " << r.body;
  }
  // An account text is a bound value, never SQL.
  auto injected = Serve("POST", "/copyright/queryComplainList/x'%20or%20'1'='1/1");
  ASSERT_EQ(injected.code, 200) << injected.body;
  EXPECT_EQ(injected.rows().size(), 0u);
}

TEST_F(TradeComplainRoutes, ComplainListSizeIsBoundedOnALargeTable) {
  Copyright("QmBig", Address(2), 1);
  Exec(SqlText("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 5000) "
               "INSERT INTO copyright_complain (complainId, complainHash, complainAddress, accusedAddress, status, "
               "complainStatus, accusedStatus, createTimeStamp, copyright_address) "
               "SELECT 'big' || x, 'QmBig', ?, ?, 1, '0', '0', x, ? FROM n",
               Address(1), Address(2), Address(2)));
  struct Case {
    std::string suffix;
    size_t rows;
  };
  for (const auto& c : std::vector<Case>{{"/1/-1", 10}, {"/1/0", 10}, {"/1/5000", 1000}, {"/-4/-1", 10}, {"/5/1000", 1000},
                                         {"/6/1000", 0}}) {
    for (const std::string list : {"queryComplainList", "queryComplainListByAccount"}) {
      auto r = Serve("POST", "/copyright/" + list + "/" + Address(1) + "/1" + c.suffix);
      ASSERT_EQ(r.code, 200) << r.body.substr(0, 200);
      EXPECT_EQ(r.rows().size(), c.rows) << list << c.suffix;
      EXPECT_EQ(r.json()["total"], "5000");
    }
  }
}

TEST_F(TradeComplainRoutes, ComplaintsByTxhashAndIdUnansweredCountsAndVotes) {
  const std::string a = Address(1), b = Address(2), c = Address(3);
  Complaint("k1", "QmA", c, a);
  Complaint("k2", "QmB", c, a);
  Complaint("k3", "QmC", c, a, 0);                // pending: not counted
  Complaint("k4", "QmD", c, a, 1, "4", "2");      // answered
  Complaint("k5", "QmE", c, b, 1, "1", "0");      // settled
  // By transaction and by id: every column, pending rows included; no row is an empty list.
  auto byTx = Serve("POST", "/copyright/queryComplainInforByTxhash/TXk3");
  ASSERT_EQ(byTx.code, 200);
  ASSERT_EQ(byTx.rows().size(), 1u);
  EXPECT_EQ(byTx.rows()[0]["complainId"], "k3");
  EXPECT_EQ(byTx.rows()[0]["status"], "0");
  auto byId = Serve("POST", "/copyright/queryComplainInforByComplainId/k4");
  EXPECT_EQ(byId.rows()[0]["accusedStatus"], "2");
  for (const std::string path : {"/copyright/queryComplainInforByTxhash/none", "/copyright/queryComplainInforByComplainId/none"}) {
    auto r = Serve("POST", path);
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.body, R"({"status":"1","message":"","data":"[]","total":"0"})") << path;
  }

  // Unanswered complaints per account: counted ones as text, the others the number 0.
  auto counts = Post("/copyright/queryComplain/unresponse", {{"accounts", {a, b, "<odd>", a}}});
  ASSERT_EQ(counts.code, 200) << counts.body;
  ASSERT_LT(b, a);
  EXPECT_EQ(counts.json()["data"], R"({"\u003codd\u003e":0,")" + b + R"(":0,")" + a + R"(":"2"})");
  auto none = Post("/copyright/queryComplain/unresponse", {{"accounts", nlohmann::json::array()}});
  EXPECT_EQ(none.code, 400);
  EXPECT_EQ(none.recordMessage(), "account can not be empty");
  auto undecodable = Serve("POST", "/copyright/queryComplain/unresponse", R"({"accounts":"a"})");
  EXPECT_EQ(undecodable.code, 400);
  EXPECT_EQ(undecodable.error().rfind("failed to decode JSON payload: ", 0), 0u) << undecodable.body;

  // Votes of a complaint, whatever their status, with their total.
  for (int i = 0; i < 3; ++i) {
    Exec(SqlText("insert into complain_vote (complainId, voteAccount, voteStatus, status, weight, createTime, "
                 "createTimeStamp) values ('k4', ?, ?, ?, '12.5', '2026-12-18 10:00:00', ?)",
                 Address(10 + i), i % 2, i, 100 + i));
  }
  auto votes = Serve("POST", "/copyright/complainVoteListByComplainId/k4");
  ASSERT_EQ(votes.code, 200);
  ASSERT_EQ(votes.rows().size(), 3u);
  EXPECT_EQ(votes.json()["total"], "3");
  EXPECT_EQ(votes.rows()[1], (nlohmann::json{{"voteAccount", Address(11)},
                                             {"voteStatus", "1"},
                                             {"weight", "12.5"},
                                             {"createTime", "2026-12-18 10:00:00"},
                                             {"createTimeStamp", "101"}}));
  EXPECT_EQ(Serve("POST", "/copyright/complainVoteListByComplainId/none").body,
            R"({"status":"1","message":"","data":"[]","total":"0"})");
  // Without an engine the chain's records cannot be read: 404 with the error's text.
  auto chain = Serve("GET", "/copyright/complainInfor/k4");
  EXPECT_EQ(chain.code, 404);
  EXPECT_FALSE(chain.error().empty());
  EXPECT_EQ(Serve("GET", "/copyright/complainVoteInfor/k4").code, 404);
}

// The totals are kept between reads; every change of the rows they count shows in the next answer,
// whichever connection writes it: the replay confirming a pending complaint, a new one, a copyright
// changing owner (the joined lists follow the owner), a row removed.
TEST_F(TradeComplainRoutes, ComplainTotalsFollowEveryChangeOfTheirRows) {
  const std::string a = Address(1), owner = Address(2), other = Address(3);
  Copyright("QmT", owner, 1, "1", "title T");
  for (int i = 1; i <= 3; ++i) Complaint("t" + std::to_string(i), "QmT", a, owner);
  Complaint("tp", "QmT", a, owner, 0);
  auto totals = [&] {
    std::vector<std::string> out;
    for (const std::string& path :
         {std::string("/copyright/queryComplainList/anyone/0"), "/copyright/queryComplainList/" + a + "/1",
          "/copyright/queryComplainList/" + owner + "/2", "/copyright/queryComplainListByAccount/" + owner + "/1"}) {
      auto r = Serve("POST", path);
      EXPECT_EQ(r.code, 200) << path << " " << r.body;
      out.push_back(r.json()["total"].get<std::string>());
    }
    return out;
  };
  using Totals = std::vector<std::string>;
  EXPECT_EQ(totals(), (Totals{"3", "3", "3", "3"}));
  EXPECT_EQ(totals(), (Totals{"3", "3", "3", "3"}));  // kept
  auto other_connection = platform::sql::Database::Open((dir.path / ".bl").string());
  ASSERT_TRUE(other_connection) << other_connection.error().Text();
  struct Step {
    std::string what;
    SqlText change;
    bool elsewhere;  // written by another connection of the file, as another program would
    Totals totals;
  };
  for (const auto& step : std::vector<Step>{
           {"pending confirmed", SqlText("update copyright_complain set status = 1 where complainId = 'tp'"), false,
            {"4", "4", "4", "4"}},
           {"new complaint",
            SqlText("insert into copyright_complain (complainId, complainHash, complainAddress, accusedAddress, "
                    "status, copyright_address) values ('t5', 'QmT', ?, ?, 1, ?)",
                    a, owner, owner),
            true, {"5", "5", "5", "5"}},
           {"owner changed", SqlText("update copyright set creator = ? where datahash = 'QmT'", other), false,
            {"0", "0", "0", "5"}},
           {"owner back", SqlText("update copyright set creator = ? where datahash = 'QmT'", owner), true,
            {"5", "5", "5", "5"}},
           {"removed", SqlText("delete from copyright_complain where complainId = 't1'"), false, {"4", "4", "4", "4"}},
       }) {
    auto r = (step.elsewhere ? **other_connection : bl()).Exec(step.change);
    ASSERT_TRUE(r) << step.what << ": " << r.error().Text();
    EXPECT_EQ(totals(), step.totals) << step.what;
  }
}

TEST_F(TradeComplainRoutes, ComplainListAnswersDatabaseErrorWhenTheIndexIsGone) {
  Complaint("k1", "QmA", Address(1), Address(2));
  std::filesystem::remove(dir.path / ".bl");
  auto r = Serve("POST", "/copyright/queryComplainList/" + Address(1) + "/1");
  EXPECT_EQ(r.code, 400);
  EXPECT_EQ(r.recordMessage(), "database error");
  EXPECT_EQ(Serve("POST", "/copyright/complainVoteListByComplainId/k1").recordMessage(), "database error");
}

// --- Filing, answering, voting: what the index and the request decide.

TEST_F(TradeComplainRoutes, ComplaintFilingRefusalsInOrder) {
  const std::string a = Address(1), owner = Address(2);
  Copyright("QmPriced", owner, 1, "2");
  Copyright("QmFree", owner, 1, "0");
  Copyright("QmPending", owner, 0, "2");
  const nlohmann::json full = {{"datahash", "QmPriced"},     {"author", "me"},
                               {"productor", "studio"},      {"legalNumber", "N-1"},
                               {"legalTime", "2020"},        {"complainInfor", "mine"},
                               {"complainAccount", a},       {"accuseAccount", owner}};
  struct Case {
    std::string key, value, error;
    bool record;
  };
  for (const auto& c : std::vector<Case>{
           {"datahash", "", "datahash is empty", true},
           {"author", "", "param author is empty", true},
           {"productor", "", "param productor is empty", true},
           {"legalNumber", "", "param legalNumber is empty", true},
           {"legalTime", "", "param legalTime is empty", true},
           {"complainInfor", "", "param complainInfor is empty", true},
           {"complainAccount", "", "param complainAccount is empty", true},
           {"accuseAccount", "", "account can not be empty", true},
           {"accuseAccount", a, "do not appeal to yourself", true},
           {"complainAccount", "not-an-address", "parse account error", false},
           {"datahash", "QmNever", "parse coin error", false},
           {"datahash", "QmFree", "parse coin error", false},
           {"datahash", "QmPending", "parse coin error", false},
           // A priced resource reaches the balance check, which needs the engine.
           {"datahash", "QmPriced", "query chain infor errors", false},
       }) {
    auto body = full;
    body[c.key] = c.value;
    auto r = Post("/copyright/complain", TxBody(body));
    EXPECT_EQ(r.code, 400) << c.key << "=" << c.value;
    EXPECT_EQ(c.record ? r.recordMessage() : r.error(), c.error) << c.key << "=" << c.value << " " << r.body;
  }
  // Two equal texts that are no addresses are refused as self-complaints, before decoding.
  auto same = full;
  same["complainAccount"] = same["accuseAccount"] = "same text";
  EXPECT_EQ(Post("/copyright/complain", TxBody(same)).recordMessage(), "do not appeal to yourself");
  // A body that does not decode; a member of the wrong type.
  EXPECT_EQ(Serve("POST", "/copyright/complain", "{").error().rfind("failed to decode JSON payload: ", 0), 0u);
  auto wrongType = full;
  wrongType["author"] = 5;
  EXPECT_EQ(Post("/copyright/complain", TxBody(wrongType)).error().rfind("failed to decode JSON payload: ", 0), 0u);
  EXPECT_EQ(One(SqlText("select count(*) from copyright_complain")), "0");
}

TEST_F(TradeComplainRoutes, ComplaintAnswerChecksTheIndexRow) {
  const std::string accused = Address(2), other = Address(3);
  Complaint("open", "QmA", Address(1), accused);
  Complaint("answered", "QmA", Address(1), accused, 1, "4", "2");
  Complaint("lapsed", "QmA", Address(1), accused, 1, "2", "0");
  Complaint("pendingRow", "QmA", Address(1), accused, 0);
  struct Case {
    nlohmann::json members;
    std::string error;
    bool record;
  };
  auto body = [&](const std::string& id, const std::string& account, const std::string& status = "2") {
    return nlohmann::json{{"datahash", "QmA"}, {"status", status}, {"accuseInfor", "it is mine"},
                          {"accuseAccount", account}, {"complainId", id}};
  };
  auto without = [&](const std::string& key) {
    auto b = body("open", accused);
    b[key] = "";
    return b;
  };
  for (const auto& c : std::vector<Case>{
           {without("datahash"), "datahash is empty", true},
           {without("accuseInfor"), "param accuseInfor is empty", true},
           {without("complainId"), "param complainId is empty", true},
           {body("unknown", accused), "complain not exist", true},
           {body("answered", accused), "current complain has response", true},
           {body("lapsed", accused), "current complain has finished", true},
           {body("open", other), "current account  has no right to response", true},
           {body("open", "not-an-address"), "current account  has no right to response", true},
           {body("open", accused, "0"), "valid chain request error", false},
           {body("open", accused, "3"), "valid chain request error", false},
           // A pending row is read too: only the chain refuses an answer to it.
           {body("pendingRow", accused, "9"), "valid chain request error", false},
       }) {
    auto r = Post("/copyright/complainResponse", TxBody(c.members));
    EXPECT_EQ(r.code, 400) << c.members.dump();
    EXPECT_EQ(c.record ? r.recordMessage() : r.error(), c.error) << c.members.dump() << " " << r.body;
  }
  // A row whose accused text is not an address reaches the address check.
  Complaint("oddRow", "QmA", Address(1), "odd");
  EXPECT_EQ(Post("/copyright/complainResponse", TxBody(body("oddRow", "odd"))).error(), "parse account error");
}

TEST_F(TradeComplainRoutes, VoteRefusalsBeforeTheChain) {
  struct Case {
    nlohmann::json members;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {{{"complainId", ""}, {"voteStatus", "0"}, {"voteAccount", Address(1)}}, "param complainId is empty"},
           {{{"complainId", "k"}, {"voteStatus", ""}, {"voteAccount", Address(1)}}, "param voteStatus is empty"},
           {{{"complainId", "k"}, {"voteStatus", "2"}, {"voteAccount", Address(1)}}, "param voteStatus is invalid"},
           {{{"complainId", "k"}, {"voteStatus", "00"}, {"voteAccount", Address(1)}}, "param voteStatus is invalid"},
       }) {
    auto r = Post("/copyright/complainVote", TxBody(c.members));
    EXPECT_EQ(r.code, 400);
    EXPECT_EQ(r.error(), c.error) << r.body;
  }
  // A voter text that is no address: the decoder's own text.
  auto bad = Post("/copyright/complainVote", TxBody({{"complainId", "k"}, {"voteStatus", "1"}, {"voteAccount", "zuln1x"}}));
  EXPECT_EQ(bad.code, 400);
  EXPECT_EQ(bad.error(), framework::types::AccAddressFromBech32("zuln1x").error().Text());
  // Without an engine the complaint cannot be read; nothing is written.
  auto noChain = Post("/copyright/complainVote", TxBody({{"complainId", "k"}, {"voteStatus", "1"}, {"voteAccount", ""}}));
  EXPECT_EQ(noChain.code, 400);
  EXPECT_FALSE(noChain.error().empty());
  EXPECT_EQ(One(SqlText("select count(*) from complain_vote")), "0");
  // The weight needs this node's validator address in consensus form.
  auto weight = JudgeDelegator(ctx, "zulnvalcons1nothing", framework::types::AccAddress(platform::Bytes(20, 1)));
  EXPECT_FALSE(weight.has_value());
}

TEST_F(TradeComplainRoutes, ComplainantIpNeedsTheChainRecord) {
  auto r = Post("/copyright/complain/copyrightIp",
                TxBody({{"complain_account", Address(1)}, {"complainId", "k"}, {"datahash", "QmA"}}));
  EXPECT_EQ(r.code, 400);
  EXPECT_EQ(r.error(), "query copyright complain error");
  EXPECT_EQ(Serve("POST", "/copyright/complain/copyrightIp", "[").code, 400);
}

// --- Purchases and deletion.

TEST_F(TradeComplainRoutes, BonusIsRefusedWithTheChainsTextAndNothingIsClaimedOrStored) {
  const std::string downer = Address(1), creator = Address(2), b = Address(3);
  Copyright("QmOnChain", creator, 1);
  auto body = [&](const std::string& hash, const std::string& coin, const std::string& shares) {
    return TxBody({{"data_hash", hash}, {"coin", coin}, {"creator", creator}, {"downer", downer},
                   {"data_account", shares}, {"wallet", {{"from_name", "nobody"}, {"passphrase", "x"}}}},
                  downer);
  };
  const std::string shares = creator + ":600-" + b + ":400";
  struct Case {
    nlohmann::json body;
    std::string error;
  };
  auto badDowner = body("QmOnChain", "5kqz", shares);
  badDowner["downer"] = "x";
  for (const auto& c : std::vector<Case>{
           {badDowner, "parse account error"},
           {body("QmOnChain", "5kqz,1stake", shares), "parse coin error"},
           {body("QmOnChain", "", shares), "parse coin error"},
           {body("QmNever", "5kqz", shares), "datahash not exist"},
           {body("QmOnChain", "5kqz", creator + ":600-" + b + ":399"), "Illegal share account"},
           {body("QmOnChain", "5kqz", creator + ":600-x:400"), "parse account error"},
           {body("QmOnChain", "5kqz", creator + ":600-" + b), "Illegal share account"},
           {body("QmOnChain", "5kqz", shares), "Unrecognized copyright Msg type: copyright_bonus"},
       }) {
    auto r = Post("/copyright/bonusCopyright", c.body);
    EXPECT_EQ(r.code, 400) << c.body.dump();
    EXPECT_EQ(r.body, (nlohmann::json{{"error", c.error}}.dump())) << c.body.dump();
  }
  EXPECT_EQ(One(SqlText("select count(*) from trade_infor")), "0");
  auto claimed = services->dbs.cl()->Query(SqlText("select count(*) from user_sequence"));
  ASSERT_TRUE(claimed);
  EXPECT_EQ(platform::sql::ValueText(claimed->rows[0][0]), "0");
}

TEST_F(TradeComplainRoutes, PurchaseRefusalsFromTheIndex) {
  const std::string buyer = Address(1), creator = Address(2);
  Copyright("QmR", creator, 1);
  Exec(SqlText("insert into data_buy_list (datahash, purchaser, createTimeStamp) values ('QmBought', ?, 1)", buyer));
  auto down = [&](const std::string& hash, const std::string& coin, const std::string& downer) {
    return TxBody({{"data_hash", hash}, {"coin", coin}, {"downer", downer}}, buyer);
  };
  struct Case {
    nlohmann::json body;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {down("QmR", "5kqz", "x"), "parse account error"},
           {down("QmR", "5 coins of kqz", buyer), "parse coin error"},
           {down("QmBought", "5kqz", buyer), "current account has payed for datahash"},
           // The creator cannot buy its own resource, and the answer says so the same way.
           {down("QmR", "5kqz", creator), "current account has payed for datahash"},
           {down("QmR", "", buyer), "parse coin error"},
           // Past the index checks the balance needs the engine.
           {down("QmR", "5kqz", buyer), "query chain infor errors"},
       }) {
    auto r = Post("/copyright/downCopyright", c.body);
    EXPECT_EQ(r.code, 400);
    EXPECT_EQ(r.error(), c.error) << c.body.dump() << " " << r.body;
  }
  auto bonus = TxBody({{"data_hash", "QmR"}, {"downer", "x"}, {"data_account", creator + ":1000"}}, buyer);
  EXPECT_EQ(Post("/copyright/downAndBonusCopyright", bonus).error(), "parse account error");
  bonus["downer"] = buyer;
  auto noChain = Post("/copyright/downAndBonusCopyright", bonus);
  EXPECT_EQ(noChain.code, 404);
  EXPECT_EQ(noChain.error(), "query chain infor errors");
  EXPECT_EQ(Serve("POST", "/copyright/copyrightBonusExtrainfor/QmR/" + buyer).code, 404);
  EXPECT_EQ(One(SqlText("select count(*) from trade_infor")), "0");
}

TEST_F(TradeComplainRoutes, DeletionRefusalsAndTheDeletedLookUp) {
  const std::string creator = Address(2), other = Address(3);
  Copyright("QmDel", creator, 1);
  auto del = [&](const std::string& coin, const std::string& who) {
    return TxBody({{"data_hash", "QmDel"}, {"coin", coin}, {"creator", who}}, creator);
  };
  struct Case {
    nlohmann::json body;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {del("10kqz", "x"), "parse account error"},
           {del("10kqz", other), "current account does not have right to delete datahash "},
           {del("ten", creator), "parse coin error"},
           {del("", creator), "delete fee amount is not invalid"},
           {del("9.999999kqz", creator), "delete fee amount is not invalid"},
           {del("10.000001kqz", creator), "delete fee amount is not invalid"},
           {del("100kqz", creator), "delete fee amount is not invalid"},
           // Exactly 10, in any denomination, passes to the balance check (the engine's).
           {del("10kqz", creator), "query chain infor errors"},
           {del("10.000000other", creator), "query chain infor errors"},
       }) {
    auto r = Post("/copyright/deleteCopyright", c.body);
    EXPECT_EQ(r.code, 400);
    EXPECT_EQ(r.error(), c.error) << c.body.dump() << " " << r.body;
  }
  // A deleted row of the hash (status 3) marks it deleted, also beside a later registration.
  auto deleted = queryDeleteByDatahash(*services, "QmDel");
  ASSERT_TRUE(deleted);
  EXPECT_FALSE(*deleted);
  Copyright("QmDel", other, 3);
  deleted = queryDeleteByDatahash(*services, "QmDel");
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(*deleted);
  EXPECT_EQ(One(SqlText("select count(*) from trade_infor")), "0");
}

}  // namespace
}  // namespace chain::node::client::rest

// The purchase, deletion and complaint routes driven through the router over real index files
// (SQLite in a temporary folder) seeded with rows. The first tests have no engine behind the client
// context, so they cover what a route decides from the request and the index; the later ones put a
// stand-in chain behind it that answers queries from a table and accepts broadcasts, for what a
// route decides from the chain's answers (states, times and weights that a running chain reaches
// only after a day). The paths through a real chain run in the end-to-end tests of the node.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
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
#include "engine/rpc/client/http.h"
#include "engine/rpc/core/types/responses.h"
#include "engine/rpc/jsonrpc/client/http_client.h"
#include "framework/crypto/keys/account_manage.h"
#include "framework/crypto/keys/types.h"
#include "framework/types/stand_coin.h"
#include "framework/x/staking/types/delegation.h"
#include "platform/crypto/bip39.h"
#include "platform/crypto/hash.h"
#include "platform/encoding/base64.h"
#include "framework/x/auth/types/stdtx.h"
#include "chain/node/types/msgs.h"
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

// --- What the routes decide from the chain's answers, with a stand-in chain.

// Answers the engine RPC's application queries from a table: a path's answer, or a refused query
// with its log; a path without an entry is refused too. A synchronous broadcast is accepted and
// its transaction kept, so a test can read what was sent, or tell that nothing was; any other
// call fails and is counted.
class TableChain final : public engine::rpc::jsonrpc::client::JSONRPCCaller {
 public:
  TableChain() { engine::rpc::core::types::RegisterAmino(cdc_); }
  void Answer(const std::string& path, std::string value) {
    std::lock_guard lock(mu_);
    answers_[path] = {std::move(value), ""};
  }
  void Refuse(const std::string& path, std::string log) {
    std::lock_guard lock(mu_);
    answers_[path] = {"", std::move(log)};
  }
  int OtherCalls() {
    std::lock_guard lock(mu_);
    return otherCalls_;
  }
  std::vector<platform::Bytes> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

  platform::Result<void> Call(std::string_view method, const engine::rpc::jsonrpc::types::ParamMap& params,
                              engine::rpc::jsonrpc::client::ResultSink sink) override {
    std::lock_guard lock(mu_);
    if (method == "broadcast_tx_sync") {
      auto it = params.find("tx");
      if (it == params.end()) return platform::Err("a broadcast without a transaction");
      auto encoded = it->second(cdc_);
      if (!encoded) return std::unexpected(encoded.error());
      auto tx = platform::encoding::Base64Decode(nlohmann::json::parse(*encoded).get<std::string>());
      if (!tx) return std::unexpected(tx.error());
      sent_.push_back(*tx);
      engine::rpc::core::types::ResultBroadcastTx accepted;
      const auto hash = platform::crypto::Sha256(*tx);
      accepted.Hash = engine::libs::bytes::HexBytes(platform::Bytes(hash.begin(), hash.end()));
      auto text = cdc_.MarshalJSON(accepted);
      if (!text) return std::unexpected(text.error());
      return sink(cdc_, *text);
    }
    if (method != "abci_query") {
      ++otherCalls_;
      return platform::Err("the stand-in chain takes queries only, not " + std::string(method));
    }
    auto it = params.find("path");
    if (it == params.end()) return platform::Err("a query without a path");
    auto encoded = it->second(cdc_);
    if (!encoded) return std::unexpected(encoded.error());
    const std::string path = nlohmann::json::parse(*encoded).get<std::string>();
    engine::rpc::core::types::ResultABCIQuery result;
    auto a = answers_.find(path);
    if (a == answers_.end()) {
      result.Response.Code = 1;
      result.Response.Log = "no answer for " + path;
    } else if (!a->second.second.empty()) {
      result.Response.Code = 1;
      result.Response.Log = a->second.second;
    } else {
      result.Response.Value = platform::ToBytes(a->second.first);
    }
    auto text = cdc_.MarshalJSON(result);
    if (!text) return std::unexpected(text.error());
    return sink(cdc_, *text);
  }

 private:
  platform::amino::Codec cdc_;
  std::mutex mu_;
  std::map<std::string, std::pair<std::string, std::string>> answers_;
  std::vector<platform::Bytes> sent_;
  int otherCalls_ = 0;
};

class ChainAnswerRoutes : public TradeComplainRoutes {
 protected:
  ChainAnswerRoutes() {
    const std::string remote = "tcp://127.0.0.1:1";
    auto hc = engine::rpc::jsonrpc::client::DefaultHTTPClient(remote);
    EXPECT_TRUE(hc) << hc.error().Text();
    auto client = engine::rpc::client::HTTP::NewWithCaller(remote, "/websocket", *hc, chain);
    EXPECT_TRUE(client) << client.error().Text();
    chainCtx = ctx;
    chainCtx.Client = std::shared_ptr<engine::rpc::client::HTTP>(std::move(*client));
    RegisterRoutesWith(chainCtx, chainRouter, "copyright", services);
    // The complaint period of a network that set none.
    chain->Answer("custom/copyright/complainPeriod", "86400");
  }
  Reply Ask(const std::string& method, const std::string& target, const std::string& body = "") {
    auto [code, text] = testutil::ServeRoute(chainRouter, method, target, body);
    return {code, std::move(text)};
  }
  template <class T>
  std::string Json(const T& record) {
    auto text = ctx.Codec->MarshalJSON(record);
    EXPECT_TRUE(text);
    return text ? *text : "";
  }
  // A complaint record of the chain with `status` and `responseTime`.
  std::string ComplaintRecord(const std::string& id, const std::string& status, const std::string& responseTime,
                              const std::string& complainant = "", const std::string& dataHash = "QmA") {
    types::CopyRightComplain c;
    c.ComplainId = id;
    c.DataHash = dataHash;
    c.ComplainStatus = status;
    c.ResponseTime = responseTime;
    if (!complainant.empty()) c.ComplainAccount = *framework::types::AccAddressFromBech32(complainant);
    return Json(c);
  }
  // A wallet in the key folder the routes sign with; its address.
  std::string NewKey(const std::string& name, const std::string& password) {
    framework::crypto::keys::InitCodec();
    auto am = framework::crypto::keys::NewAccountManage("zuln", ctx.HomeDir);
    EXPECT_TRUE(am);
    if (!am) return "";
    const auto digest = platform::crypto::Sha256(platform::ToBytes(name));
    auto mnemonic = platform::crypto::bip39::NewMnemonic(platform::ByteView(digest.data(), 32));
    EXPECT_TRUE(mnemonic);
    auto account = (*am)->CreateAccount(name, *mnemonic, password);
    EXPECT_TRUE(account) << (account ? "" : account.error().Text());
    return account ? framework::types::AccAddress((*account)->GetPubKey()->Address()).String() : "";
  }

  std::shared_ptr<TableChain> chain = std::make_shared<TableChain>();
  CLIContext chainCtx;
  platform::http::Router chainRouter;
};

TEST_F(ChainAnswerRoutes, VoteChecksTheComplaintItsWindowAndEarlierVotes) {
  const std::string voter = Address(4);
  const int64_t now = NowUnix();
  constexpr int64_t kDay = 24 * 3600;
  // The voter has no delegation to this node's validator, so a vote that passes every earlier
  // check ends at the weight.
  chain->Refuse("custom/staking/delegationByConsAddress", "no delegation for (address, validator) tuple");
  const std::string passed = "current account has no vote right ";
  const std::string complaintPath = "custom/copyright/copyrighgtComplain/";
  const std::string periodPath = "custom/copyright/complainPeriod";
  chain->Answer(periodPath, std::to_string(kDay));
  chain->Refuse(complaintPath + "down", "connection to the chain lost");
  chain->Answer(complaintPath + "garbled", "{");
  chain->Answer(complaintPath + "unknown", ComplaintRecord("", "", ""));
  for (const std::string status : {"0", "1", "2", "3", "5"}) {
    chain->Answer(complaintPath + "s" + status, ComplaintRecord("s" + status, status, std::to_string(now)));
  }
  chain->Answer(complaintPath + "badTime", ComplaintRecord("badTime", "4", "soon"));
  // A minute's margin either side of the end of the period, for a slow machine.
  chain->Answer(complaintPath + "over", ComplaintRecord("over", "4", std::to_string(now - kDay - 60)));
  chain->Answer(complaintPath + "open", ComplaintRecord("open", "4", std::to_string(now - kDay + 60)));
  // Leading zeros keep a long time text a number.
  chain->Answer(complaintPath + "padded", ComplaintRecord("padded", "4", std::string(70, '0') + std::to_string(now)));
  auto ask = [&](const std::string& id) {
    return Ask("POST", "/copyright/complainVote",
               TxBody({{"complainId", id}, {"voteStatus", "0"}, {"voteAccount", voter}}).dump());
  };
  struct Case {
    std::string id, error;
  };
  for (const auto& c : std::vector<Case>{
           {"down", "connection to the chain lost"},
           {"garbled", "query copyright complain error"},
           {"unknown", "complain not exist"},
           {"s0", "current complain status invalid"},
           {"s1", "current complain status invalid"},
           {"s2", "current complain status invalid"},
           {"s3", "current complain status invalid"},
           {"s5", "current complain status invalid"},
           {"badTime", "parse time error"},
           {"over", "current complain has finished"},
           {"open", passed},
           {"padded", passed},
       }) {
    auto r = ask(c.id);
    EXPECT_EQ(r.code, 400) << c.id;
    EXPECT_EQ(r.error(), c.error) << c.id << " " << r.body;
  }

  // The window is the network's own complaint period, as the chain judges the vote: a short one
  // closes sooner, a long one stays open past a day; a period the chain does not answer refuses.
  struct Window {
    std::string period;     // what the chain answers; empty: it refuses the query
    int64_t answeredAgo;    // seconds since the answer
    std::string error;
  };
  for (const auto& c : std::vector<Window>{
           {"45", 45 + 60, "current complain has finished"},
           {"45", 45 - 60, passed},
           {"172800", kDay + 60, passed},
           {"172800", 2 * kDay + 60, "current complain has finished"},
           {"", 0, "query copyright complain error"},
           {"0", 0, "query copyright complain error"},
           {"soon", 0, "query copyright complain error"},
       }) {
    SCOPED_TRACE(c.period + " " + std::to_string(c.answeredAgo));
    if (c.period.empty()) {
      chain->Refuse(periodPath, "connection to the chain lost");
    } else {
      chain->Answer(periodPath, c.period);
    }
    chain->Answer(complaintPath + "window", ComplaintRecord("window", "4", std::to_string(NowUnix() - c.answeredAgo)));
    auto r = ask("window");
    EXPECT_EQ(r.code, 400);
    EXPECT_EQ(r.error(), c.error) << r.body;
  }
  chain->Answer(periodPath, std::to_string(kDay));
  // The route that shows the period to the client.
  auto shown = Ask("GET", "/copyright/complainPeriod");
  EXPECT_EQ(shown.code, 200);
  EXPECT_EQ(shown.body, std::to_string(kDay));
  chain->Refuse(periodPath, "connection to the chain lost");
  EXPECT_EQ(Ask("GET", "/copyright/complainPeriod").code, 404);
  chain->Answer(periodPath, std::to_string(kDay));

  // Earlier votes of the voter on the open complaint (status, age in seconds), stored in this
  // order: the earliest stored one decides.
  struct Earlier {
    std::vector<std::pair<int, int64_t>> votes;
    std::string error;
  };
  for (const auto& c : std::vector<Earlier>{
           {{{0, 300}}, "complain vote can not repeat"},
           {{{2, 300}}, "complain vote can not repeat"},
           {{{0, 600}}, passed},
           {{{2, 3600}}, passed},
           {{{1, 5}}, "current account has vote for this complain"},
           {{{1, 90000}}, "current account has vote for this complain"},
           {{{0, 1000}, {1, 5}}, passed},
           {{{1, 1000}, {0, 1000}}, "current account has vote for this complain"},
       }) {
    Exec(SqlText("delete from complain_vote"));
    for (const auto& [status, age] : c.votes) {
      Exec(SqlText("insert into complain_vote (complainId, voteAccount, voteStatus, status, createTimeStamp) "
                   "values ('open', ?, '0', ?, ?)",
                   voter, status, NowUnix() - age));
    }
    // Another voter's recent vote and this voter's vote on another complaint do not count.
    Exec(SqlText("insert into complain_vote (complainId, voteAccount, voteStatus, status, createTimeStamp) "
                 "values ('open', ?, '0', 0, ?), ('other', ?, '0', 1, ?)",
                 Address(5), NowUnix(), voter, NowUnix()));
    auto r = ask("open");
    EXPECT_EQ(r.code, 400);
    EXPECT_EQ(r.error(), c.error) << c.votes.size() << " " << r.body;
    EXPECT_EQ(One(SqlText("select count(*) from complain_vote")), std::to_string(c.votes.size() + 2));
  }

  // The weight's own failures.
  Exec(SqlText("delete from complain_vote"));
  chain->Refuse("custom/staking/delegationByConsAddress", "validator does not exist");
  EXPECT_EQ(ask("open").error(), "query chain infor errors");
  chain->Answer("custom/staking/delegationByConsAddress", "not json");
  EXPECT_EQ(ask("open").error(), "parse byte to struct error");
  EXPECT_EQ(One(SqlText("select count(*) from complain_vote")), "0");
  EXPECT_EQ(chain->OtherCalls(), 0);
  EXPECT_TRUE(chain->Sent().empty());
}

TEST_F(ChainAnswerRoutes, TheVoteWeightIsTheDelegationToThisNodesValidator) {
  namespace ft = framework::types;
  const std::string cons = ft::ConsAddress(platform::Bytes(20, 7)).String();
  const ft::AccAddress voter(platform::Bytes(20, 4));
  const std::string path = "custom/staking/delegationByConsAddress";
  auto delegation = [&](int64_t baseUnits) {
    auto d = framework::x::staking::types::NewDelegationResp(voter, ft::ValAddress(platform::Bytes(20, 8)),
                                                             ft::Dec::NewDec(baseUnits), ft::NewInt64Coin("kqz", baseUnits));
    auto text = d.MarshalJSON();
    EXPECT_TRUE(text);
    return text ? *text : "";
  };
  struct Case {
    std::string what;
    std::function<void()> answer;
    std::string weight, error;  // the weight in standard units with six digits, or the failure
  };
  for (const auto& c : std::vector<Case>{
           {"12.5 delegated", [&] { chain->Answer(path, delegation(12'500'000)); }, "12.500000", ""},
           {"one base unit", [&] { chain->Answer(path, delegation(1)); }, "0.000001", ""},
           {"nothing delegated", [&] { chain->Answer(path, delegation(0)); }, "0.000000", ""},
           {"no delegation to this validator",
            [&] { chain->Refuse(path, "no delegation for (address, validator) tuple"); }, "0.000000", ""},
           {"validator unknown", [&] { chain->Refuse(path, "validator does not exist"); }, "", "query chain infor errors"},
           {"answer undecodable", [&] { chain->Answer(path, "[1"); }, "", "parse byte to struct error"},
       }) {
    c.answer();
    auto w = JudgeDelegator(chainCtx, cons, voter);
    if (c.error.empty()) {
      ASSERT_TRUE(w) << c.what << ": " << w.error().Text();
      EXPECT_EQ(ft::FormatDes2String(*w), c.weight) << c.what;
    } else {
      ASSERT_FALSE(w) << c.what;
      EXPECT_EQ(w.error().Text(), c.error) << c.what;
    }
  }
  // A consensus address that does not decode gives no weight and the decoder's error.
  EXPECT_FALSE(JudgeDelegator(chainCtx, "zulnvalcons1nothing", voter));
}

TEST_F(ChainAnswerRoutes, ComplainantIpIsAnsweredOnlyToTheComplainantOfADecidedComplaint) {
  const std::string complainant = NewKey("complainant", "password-c");
  const std::string stranger = NewKey("stranger", "password-s");
  ASSERT_FALSE(complainant.empty());
  const std::string path = "custom/copyright/copyrighgtComplain/";
  chain->Answer(path + "won", ComplaintRecord("won", "5", "1", complainant, "QmOwn"));
  chain->Answer(path + "lost", ComplaintRecord("lost", "3", "1", complainant, "QmOwn"));
  chain->Answer(path + "unknown", ComplaintRecord("", "", ""));
  chain->Answer(path + "garbled", "{\"complainStatus\":");
  chain->Refuse(path + "down", "connection to the chain lost");
  const std::string ip = R"({"creator":")" + Address(9) + R"(","ip":"203.0.113.7"})";
  chain->Answer("custom/copyright/copyrightIp/QmOwn", ip);
  auto ask = [&](const std::string& id, const std::string& account, const std::string& key,
                 const std::string& password) {
    auto body = TxBody({{"complain_account", account}, {"complainId", id}, {"datahash", "QmNamedByTheRequest"}},
                       account);
    body["wallet"] = {{"from_name", key}, {"passphrase", password}};
    return Ask("POST", "/copyright/complain/copyrightIp", body.dump());
  };
  struct Case {
    std::string id, account, key, password, error;
  };
  for (const auto& c : std::vector<Case>{
           {"down", complainant, "complainant", "password-c", "query copyright complain error"},
           {"garbled", complainant, "complainant", "password-c", "parse byte to struct error"},
           {"won", stranger, "stranger", "password-s", "complain account is invalid"},
           {"lost", complainant, "complainant", "password-c", "complain status does not allow query for ip"},
           // An unknown id has empty members: an empty account passes the first check only.
           {"unknown", "", "complainant", "password-c", "complain status does not allow query for ip"},
           {"won", complainant, "complainant", "wrong password", "sign error"},
           {"won", complainant, "nobody", "password-c", "sign error"},
           // The key that signs must be the complainant's.
           {"won", complainant, "stranger", "password-s", "complain account is invalid"},
       }) {
    auto r = ask(c.id, c.account, c.key, c.password);
    EXPECT_EQ(r.code, 400) << c.id << " " << c.key;
    EXPECT_EQ(r.error(), c.error) << c.id << " " << c.key << " " << r.body;
  }
  // A fee that is no coin is the caller's mistake, refused before signing.
  for (const char* fee : {"NaN", "-1", "1e308"}) {
    auto body = TxBody({{"complain_account", complainant}, {"complainId", "won"}, {"datahash", "QmOwn"}}, complainant);
    body["base_req"]["fees"] = nlohmann::json::array({{{"denom", "kqz"}, {"amount", fee}}});
    body["wallet"] = {{"from_name", "complainant"}, {"passphrase", "password-c"}};
    auto r = Ask("POST", "/copyright/complain/copyrightIp", body.dump());
    EXPECT_EQ(r.code, 400) << fee << " " << r.body;
    EXPECT_EQ(r.error(), "parse coin error") << fee;
  }
  // The complainant's own key: the address recorded for the complaint's own resource, whatever
  // the request names; nothing is sent to the chain but queries.
  auto r = ask("won", complainant, "complainant", "password-c");
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(r.json(), nlohmann::json::parse(R"({"height":"0","result":)" + ip + "}")) << r.body;
  EXPECT_EQ(chain->OtherCalls(), 0);
  EXPECT_TRUE(chain->Sent().empty());
}

TEST_F(ChainAnswerRoutes, PurchaseStatusAndRecordChecksReadTheChain) {
  namespace ft = framework::types;
  // The split state of one buyer's purchase record.
  struct Status {
    std::string bonusStatus, data;
  };
  uint8_t fill = 20;
  for (const auto& c : std::vector<Status>{{"", "none"}, {"0", "unfinish"}, {"1", "finished"}, {"x", "finished"}}) {
    const std::string buyer = Address(fill++);
    types::CopyrightExtrainfor extra;
    extra.BonusStatus = c.bonusStatus;
    chain->Answer("custom/copyright/copyrightBonusExtrainfor/QmS/" + buyer, Json(extra));
    auto r = Ask("POST", "/copyright/copyrightBonusExtrainfor/QmS/" + buyer);
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.body, R"({"status":"1","message":"","data":")" + c.data + R"("})") << c.bonusStatus;
  }
  chain->Answer("custom/copyright/copyrightBonusExtrainfor/QmS/garbled", "[");
  auto garbled = Ask("POST", "/copyright/copyrightBonusExtrainfor/QmS/garbled");
  EXPECT_EQ(garbled.code, 400);
  EXPECT_EQ(garbled.error(), "query copyright bonus status error");
  auto unanswered = Ask("POST", "/copyright/copyrightBonusExtrainfor/QmS/nobody");
  EXPECT_EQ(unanswered.code, 404);
  EXPECT_EQ(unanswered.error(), "query chain infor errors");

  // The purchase with a share list judges the chain's record of the resource.
  const std::string buyer = Address(1), creator = Address(2);
  auto record = [&](int64_t status, ft::Coins price) {
    types::CopyrightInfor info;
    info.DataHash = "QmP";
    info.Status = status;
    info.Price = std::move(price);
    return Json(info);
  };
  chain->Answer("custom/copyright/copyright/QmDeleted", record(0, {ft::NewInt64Coin("kqz", 5'000'000)}));
  chain->Answer("custom/copyright/copyright/QmGarbled", "{");
  chain->Answer("custom/copyright/copyright/QmFree", record(1, {}));
  chain->Answer("custom/copyright/copyright/QmPriced", record(1, {ft::NewInt64Coin("kqz", 5'000'000)}));
  chain->Answer("custom/bank/balances", R"([{"denom":"kqz","amount":"4999999"}])");
  struct Case {
    std::string hash, shares;
    int code;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"QmDeleted", creator + ":1000", 404, "current datahash has deleted"},
           {"QmGarbled", creator + ":1000", 404, "current datahash has deleted"},
           {"QmPriced", creator + ":600-" + buyer + ":399", 400, "Illegal share account"},
           {"QmPriced", creator + ":600-" + buyer + ":many", 400, "parse string to number error"},
           {"QmFree", creator + ":1000", 400, "datahash price not right"},
           // One base unit short of the price.
           {"QmPriced", creator + ":600-" + buyer + ":400", 400, "Insufficient account balance"},
       }) {
    auto r = Ask("POST", "/copyright/downAndBonusCopyright",
                 TxBody({{"data_hash", c.hash},
                         {"downer", buyer},
                         {"data_account", c.shares},
                         {"wallet", {{"from_name", "nobody"}, {"passphrase", "x"}}}},
                        buyer)
                     .dump());
    EXPECT_EQ(r.code, c.code) << c.hash << " " << c.shares;
    EXPECT_EQ(r.error(), c.error) << c.hash << " " << c.shares << " " << r.body;
  }
  EXPECT_EQ(One(SqlText("select count(*) from trade_infor")), "0");
  EXPECT_EQ(chain->OtherCalls(), 0);
  EXPECT_TRUE(chain->Sent().empty());
}

// Requests the chain accepts: each pending row holds the request's texts and the transaction's
// hash, and the transaction carries what the route built.
TEST_F(ChainAnswerRoutes, AcceptedRequestsWriteTheirPendingRowsAfterTheBroadcast) {
  namespace ft = framework::types;
  const std::string signer = NewKey("signer", "password-1");
  ASSERT_FALSE(signer.empty());
  const std::string owner = Address(2), tradeAccount = Address(0x33);
  // The network's trade account, read when the routes are made.
  std::filesystem::create_directories(dir.path / "config");
  std::ofstream(TradeAccountsFile(dir.path)) << R"({"SystemTradeAccount":")" << tradeAccount << R"("})";
  platform::http::Router router2;
  RegisterRoutesWith(chainCtx, router2, "copyright", services);
  int sequence = 0;
  auto send = [&](const std::string& path, nlohmann::json members) {
    auto body = TxBody(std::move(members), signer);
    body["base_req"]["sequence"] = std::to_string(sequence++);
    body["base_req"]["fees"] = {{{"denom", "kqz"}, {"amount", "1"}}};
    body["wallet"] = {{"from_name", "signer"}, {"passphrase", "password-1"}};
    auto [code, text] = testutil::ServeRoute(router2, "POST", path, body.dump());
    return Reply{code, std::move(text)};
  };
  auto hashOf = [](const Reply& r) { return r.json().value("txhash", ""); };
  // The last transaction sent, decoded.
  auto lastTx = [&]() -> std::shared_ptr<const framework::x::auth::types::StdTx> {
    auto sent = chain->Sent();
    if (sent.empty()) return nullptr;
    auto tx = framework::x::auth::types::DefaultTxDecoder(*ctx.Codec)(sent.back());
    EXPECT_TRUE(tx) << tx.error().Text();
    return tx ? std::dynamic_pointer_cast<const framework::x::auth::types::StdTx>(*tx) : nullptr;
  };
  chain->Answer("custom/bank/balances", R"([{"denom":"kqz","amount":"1000000000"}])");

  // Bids on one resource named in two letter cases pay into one escrow account.
  std::vector<std::string> escrows;
  for (const std::string hash : {"QmCaseE", "qmcasee"}) {
    auto r = send("/copyright/downCopyright", {{"data_hash", hash}, {"coin", "2.5kqz"}, {"downer", signer}});
    ASSERT_EQ(r.code, 200) << r.body;
    EXPECT_EQ(One(SqlText("select facc || '|' || token || '|' || amount || '|' || status || '|' || remark || '|' || "
                          "errmsg || '|' || tradeType from trade_infor where txhash = ?",
                          hashOf(r))),
              signer + "|kqz|2.500000|0|||down");
    escrows.push_back(One(SqlText("select tacc from trade_infor where txhash = ?", hashOf(r))));
    auto msg = std::dynamic_pointer_cast<const types::MsgCopyrightDown>(lastTx()->Msgs.at(0));
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->DataHash, hash);  // the hash itself travels unchanged
    EXPECT_EQ(msg->DataHashAccount.String(), escrows.back());
  }
  EXPECT_EQ(escrows[0], escrows[1]);
  EXPECT_EQ(escrows[0], *GetDataHashAccount("qmcasee"));

  // A deletion pays 10 whatever fee the request names; its row names the trade account.
  Copyright("QmGone", signer, 1);
  auto del = send("/copyright/deleteCopyright", {{"data_hash", "QmGone"}, {"coin", "10kqz"}, {"creator", signer}});
  ASSERT_EQ(del.code, 200) << del.body;
  EXPECT_EQ(One(SqlText("select facc || '|' || tacc || '|' || token || '|' || amount || '|' || fee || '|' || status || "
                        "'|' || tradeType from trade_infor where txhash = ?",
                        hashOf(del))),
            signer + "|" + tradeAccount + "|kqz|0|10.000000|0|delete");
  EXPECT_EQ(ft::FormatCoins2Stands(lastTx()->Fee.Amount).at(0).Amount, "10.000000");

  // A complaint: its pending row, with the id the message carries.
  Copyright("QmDisputed", owner, 1, "2");
  types::AccountBind binding;
  binding.Id = "pub-1";
  chain->Answer("custom/copyright/bindinfo/" + signer, Json(binding));
  auto filed = send("/copyright/complain", {{"datahash", "QmDisputed"}, {"author", "me"}, {"productor", "studio"},
                                            {"legalNumber", "N-1"}, {"legalTime", "2020"}, {"complainInfor", "mine"},
                                            {"complainAccount", signer}, {"accuseAccount", owner}});
  ASSERT_EQ(filed.code, 200) << filed.body;
  auto complaint = std::dynamic_pointer_cast<const types::MsgCopyrightComplain>(lastTx()->Msgs.at(0));
  ASSERT_TRUE(complaint);
  EXPECT_EQ(One(SqlText("select complainId || '|' || complainAddress || '|' || accusedAddress || '|' || "
                        "copyright_address || '|' || complainHash || '|' || complainStatus || '|' || accusedStatus || "
                        "'|' || status from copyright_complain where txhash = ?",
                        hashOf(filed))),
            complaint->ComplainId + "|" + signer + "|" + owner + "|" + owner + "|QmDisputed|0|0|0");

  // A vote: the weight shown in the message is the delegation to this node's validator, in
  // standard units with six digits.
  chain->Answer("custom/copyright/copyrighgtComplain/running",
                ComplaintRecord("running", "4", std::to_string(NowUnix())));
  auto d = framework::x::staking::types::NewDelegationResp(*ft::AccAddressFromBech32(signer),
                                                           ft::ValAddress(platform::Bytes(20, 8)),
                                                           ft::Dec::NewDec(12'500'000), ft::NewInt64Coin("kqz", 12'500'000));
  chain->Answer("custom/staking/delegationByConsAddress", *d.MarshalJSON());
  auto voted = send("/copyright/complainVote", {{"complainId", "running"}, {"voteStatus", "0"}, {"voteAccount", signer}});
  ASSERT_EQ(voted.code, 200) << voted.body;
  auto vote = std::dynamic_pointer_cast<const types::MsgCopyrightComplainVote>(lastTx()->Msgs.at(0));
  ASSERT_TRUE(vote);
  EXPECT_EQ(vote->VoteShare.String(), "12.500000000000000000");
  EXPECT_EQ(One(SqlText("select complainId || '|' || voteAccount || '|' || voteStatus || '|' || status from "
                        "complain_vote where txhash = ?",
                        hashOf(voted))),
            "running|" + signer + "|0|0");
  // A vote sent again at once is refused before anything is signed.
  const auto sentBefore = chain->Sent().size();
  EXPECT_EQ(send("/copyright/complainVote", {{"complainId", "running"}, {"voteStatus", "0"}, {"voteAccount", signer}})
                .error(),
            "complain vote can not repeat");
  EXPECT_EQ(chain->Sent().size(), sentBefore);
  EXPECT_EQ(chain->OtherCalls(), 0);
}

}  // namespace
}  // namespace chain::node::client::rest

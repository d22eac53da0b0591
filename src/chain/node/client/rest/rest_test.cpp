// The copyright REST routes driven through the router with in-memory replies, over the real
// index files (SQLite in a temporary folder); no engine behind the client context, so every path
// that would reach the chain stops before it or fails as an unreachable engine does.
#include "chain/node/client/rest/rest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "chain/db/client/sequence.h"
#include "chain/db/db.h"
#include "chain/node/app.h"
#include "chain/node/client/rest/common.h"
#include "chain/node/client/rest/errors.h"
#include "chain/node/client/rest/handlers.h"
#include "chain/node/handler.h"
#include "chain/node/types/msgs.h"
#include "framework/crypto/keys/account_manage.h"
#include "framework/types/address.h"
#include "chain/sensitive/sensitive.h"
#include "chain/testutil/rest_router.h"
#include "platform/http/body_reader.h"
#include "platform/http/recorder.h"
#include "platform/os/file.h"
#include "platform/testing/temp_dir.h"

namespace chain::node::client::rest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Reply {
  int code = 0;
  std::string body;
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// Polls `cond` up to `limit`.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

class RestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    InitApp();
    framework::crypto::keys::InitCodec();  // the wallet records' codec, built at start as the node does
  }

  RestTest() {
    chain::sensitive::ResetForTest();
    cdc = MakeCodec();
    ctx.Codec = cdc.get();
    ctx.HomeDir = dir.path.string();  // the wallet routes keep their key folder here
    auto s = std::make_shared<Services>();
    s->dbs = chain::db::IndexDbs::initDb(chain::db::MakePaths(dir.path), false);
    // As on a fresh install: the settings folder does not exist yet.
    s->sensitiveFile = dir.path / "sensitive" / "sensitive.txt";
    services = s;
    RegisterRoutesWith(ctx, router, "copyright", services);
  }
  ~RestTest() override {
    services.reset();  // the router's handlers still hold the services
    chain::sensitive::ResetForTest();
  }

  Reply Serve(const std::string& method, const std::string& target, const std::string& body = "") {
    auto [code, text] = testutil::ServeRoute(router, method, target, body);
    return {code, std::move(text)};
  }

  void Exec(platform::sql::Database& db, const platform::sql::SqlText& stmt) {
    auto r = db.Exec(stmt);
    ASSERT_TRUE(r) << r.error().Text();
  }
  platform::sql::Database& bl() { return *services->dbs.bl(); }
  platform::sql::Database& cl() { return *services->dbs.cl(); }
  platform::sql::Database& p2() { return *services->dbs.p2(); }

  platform::testing::TempDir dir{"zuln-rest"};
  std::unique_ptr<platform::amino::Codec> cdc;
  CLIContext ctx;
  std::shared_ptr<Services> services;
  platform::http::Router router;
};

// The record of a refusal: the "error" member holds the record's JSON text.
nlohmann::json RecordOfError(const Reply& r) {
  auto j = r.json();
  if (!j.is_object() || !j.contains("error")) return {};
  return nlohmann::json::parse(j["error"].get<std::string>(), nullptr, false);
}

TEST_F(RestTest, TableMountsEveryRowInOrderWithOneMethodEach) {
  auto table = RouteTable();
  ASSERT_EQ(table.size(), 108u);
  EXPECT_EQ(table[0].path, "/accountList");
  EXPECT_EQ(table[8].path, "/copyright/query/{datahash}");
  EXPECT_EQ(table[26].path, "/copyright/queryTopCopyrightListById/{num}/{id}");
  EXPECT_EQ(table[28].path, "/copyright/queryCopyrightListById/{page}/{pagesize}/{id}");
  EXPECT_EQ(table[29].path, "/copyright/queryCopyrightListByIdOrAccount/{num}/{param}");
  EXPECT_EQ(table[72].path, "/copyright/complainInfor/{complainId}");
  EXPECT_EQ(table[73].path, "/copyright/complainPeriod");
  EXPECT_EQ(table[107].path, "/copyright/publishCount");
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& row : table) {
    EXPECT_TRUE(seen.insert({row.method, row.path}).second) << row.path;
  }
  // Every row answers its own method and refuses the other one (405), unless the same template
  // is mounted for that method too (rows 56 and 57).
  for (const auto& row : table) {
    std::string path = row.path;
    for (size_t p; (p = path.find('{')) != std::string::npos;) path.replace(p, path.find('}', p) - p + 1, "v");
    const std::string other = std::string(row.method) == "GET" ? "POST" : "GET";
    auto own = Serve(row.method, path, "{}");
    // Some endpoints answer 404 themselves; the router's own 404 has its plain text body.
    EXPECT_EQ(own.body.find("404 page not found"), std::string::npos) << row.path;
    EXPECT_NE(own.code, 405) << row.path;
    if (!seen.count({other, row.path})) {
      EXPECT_EQ(Serve(other, path).code, 405) << row.path;
    }
  }
}

TEST_F(RestTest, MatchingFollowsTheVariableRule) {
  EXPECT_EQ(Serve("POST", "/copyright/sensitive/test/abc").code, 405);
  auto get = Serve("GET", "/copyright/sensitive/test/abc");
  EXPECT_EQ(get.code, 200);
  EXPECT_EQ(get.body, R"({"status":"0","message":"","data":"","total":"0"})");
  EXPECT_EQ(Serve("POST", "/copyright/transfer/").code, 404);
  EXPECT_EQ(Serve("GET", "/copyright/query/").code, 404);           // a variable is never empty
  EXPECT_EQ(Serve("GET", "/copyright/query/a/b").code, 404);        // nor holds a "/"
  EXPECT_EQ(Serve("POST", "/copyright/queryComplainList/a/1").code, 200);
  EXPECT_EQ(Serve("POST", "/copyright/queryComplainList/a/1/2/10").code, 200);
  EXPECT_EQ(Serve("POST", "/copyright/queryComplainList/a/1/2/10/5").code, 404);
}

TEST_F(RestTest, ErrorTextsAreOneTableOfDistinctNames) {
  std::set<std::string_view> names;
  for (const auto& e : kErrorTexts) EXPECT_TRUE(names.insert(e.name).second) << e.name;
  EXPECT_EQ(names.size(), 110u);
  EXPECT_EQ(AccountSequenceWait, "current account exist block chain request ,please wait a minute");
  EXPECT_EQ(AccountHasNoVoteRight, "current account has no vote right ");
  EXPECT_EQ(CurrentAccountHasNoRight, "current account  has no right to response");
  EXPECT_EQ(DataHashNoRight, "current account does not have right to editor datahash ");
  EXPECT_EQ(MaxUnbondingDelegationEntriesError,
            "too many unbonding delegation entries for (delegator, validator) tuple");
  EXPECT_EQ(AccountSequenceWait, chain::db::client::kSequenceBusy);
}

TEST_F(RestTest, RecordFormsCarryIntegersAsTexts) {
  platform::http::ResponseRecorder ok;
  WriteRecordOK(ok, ctx, "[]", 12);
  EXPECT_EQ(ok.Code(), 200);
  EXPECT_EQ(ok.SentHeader().Get("Content-Type"), "application/json");
  EXPECT_EQ(ok.Body(), R"({"status":"1","message":"","data":"[]","total":"12"})");
  platform::http::ResponseRecorder fail;
  WriteRecordFail(fail, ctx, 400, DbError);
  EXPECT_EQ(fail.Code(), 400);
  auto rec = RecordOfError({fail.Code(), fail.Body()});
  EXPECT_EQ(rec, nlohmann::json::parse(R"({"status":"0","message":"database error","data":"","total":"0"})"));
}

TEST_F(RestTest, RecordQueriesJoinBindingsAndCountOpenComplaints) {
  using platform::sql::SqlText;
  // Two rows of one hash (the later one deleted), a binding of their creator, complaints in
  // states 0 and 4 on chain, one not yet on chain, one closed, one against another account.
  Exec(bl(), SqlText("INSERT INTO copyright (datahash, creator, status, title, txhash, prehash, createTimeStamp) "
                     "VALUES ('QmA', 'zuln1a', 1, 't1', 'TX1', 'QmPre', 1), ('QmA', 'zuln1b', 3, 't2', 'TX2', '', 2)"));
  Exec(bl(), SqlText("INSERT INTO bindinfo (id, intro, creator, txhash, status, createTimeStamp) "
                     "VALUES ('pub-abc-1', 'hello', 'zuln1a', 'BTX', 1, 5), ('other', 'xabcx', 'zuln1c', 'BTX2', 0, 6)"));
  Exec(bl(), SqlText("INSERT INTO copyright_complain (complainId, complainHash, complainStatus, accusedAddress, "
                     "status, createTimeStamp) VALUES ('c1', 'QmA', '0', 'zuln1a', 1, 1), "
                     "('c2', 'QmA', '4', 'zuln1b', 1, 1), ('c3', 'QmA', '0', 'zuln1a', 0, 1), "
                     "('c4', 'QmA', '3', 'zuln1a', 1, 1)"));
  auto byHash = Serve("GET", "/copyright/query/QmA");
  ASSERT_EQ(byHash.code, 200) << byHash.body;
  auto rec = byHash.json();
  EXPECT_EQ(rec["status"], "1");
  EXPECT_EQ(rec["total"], "0");
  auto rows = nlohmann::json::parse(rec["data"].get<std::string>());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["title"], "t2");  // highest uid first, the deleted row included
  EXPECT_EQ(rows[0]["publisher_id"], "");
  EXPECT_EQ(rows[1]["publisher_id"], "pub-abc-1");
  EXPECT_EQ(rows[0]["flag"], "2");
  EXPECT_EQ(rows[1]["flag"], "2");

  auto none = Serve("GET", "/copyright/query/QmNone").json();
  EXPECT_EQ(none["status"], "1");
  EXPECT_EQ(none["data"], "[]");

  // By hash and creator: only complaints against that account count.
  auto mine = Serve("POST", "/copyright/queryCopyrightByDataHashAndCreator", R"({"account":"zuln1b","data_hash":"QmA"})");
  ASSERT_EQ(mine.code, 200) << mine.body;
  auto mineRows = nlohmann::json::parse(mine.json()["data"].get<std::string>());
  ASSERT_EQ(mineRows.size(), 1u);
  EXPECT_EQ(mineRows[0]["flag"], "1");
  struct Case {
    std::string body;
    int code;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{{R"({"account":"","data_hash":"QmA"})", 400, "account can not be empty"},
                                         {R"({"account":"zuln1a","data_hash":""})", 400, "datahash is empty"}}) {
    auto r = Serve("POST", "/copyright/queryCopyrightByDataHashAndCreator", c.body);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(RecordOfError(r)["message"], c.message);
  }
  auto bad = Serve("POST", "/copyright/queryCopyrightByDataHashAndCreator", "x");
  EXPECT_EQ(bad.code, 400);
  EXPECT_EQ(bad.json()["error"].get<std::string>().rfind("failed to decode JSON payload: ", 0), 0u);

  auto byTx = Serve("POST", "/copyright/querycopyrightinfor/txhash/TX1").json();
  auto txRows = nlohmann::json::parse(byTx["data"].get<std::string>());
  ASSERT_EQ(txRows.size(), 1u);
  EXPECT_EQ(txRows[0].size(), 16u);
  EXPECT_EQ(txRows[0]["blockNum"], "");  // NULL reads as empty text
  EXPECT_EQ(Serve("POST", "/copyright/querycopyrightinfor/txhash/NOPE").json()["data"], "[]");

  // The existence checks count on-chain rows only.
  EXPECT_TRUE(*queryCopyrightByDataHash(*services, "QmA"));
  EXPECT_TRUE(*queryCopyrightByDataHashAndAccount(*services, "QmA", "zuln1a"));
  EXPECT_FALSE(*queryCopyrightByDataHashAndAccount(*services, "QmA", "zuln1b"));  // deleted
  Exec(bl(), SqlText("INSERT INTO copyright (datahash, creator, status, createTimeStamp) VALUES ('QmDel', 'z', 3, 1)"));
  EXPECT_FALSE(*queryCopyrightByDataHash(*services, "QmDel"));

  // Relations, first match wins.
  Exec(bl(), SqlText("INSERT INTO data_buy_list (datahash, purchaser, createTimeStamp) VALUES ('QmA', 'zuln1a', 1)"));
  struct Rel {
    std::string path, word;
  };
  for (const auto& c : std::vector<Rel>{{"zuln1a/QmA", "purchaser"},  // bought beats authored
                                        {"zuln1x/QmA", "none"},
                                        {"zuln1x/QmPre", "purchaser"},  // a preview picture
                                        {"zuln1b/QmA", "none"}}) {
    auto r = Serve("POST", "/copyright/queryResourceAndAccountRelation/" + c.path);
    ASSERT_EQ(r.code, 200) << r.body;
    EXPECT_EQ(r.body, R"({"status":"1","message":"","data":")" + c.word + R"("})") << c.path;
  }
  EXPECT_TRUE(*queryBuyInforByDataHash(*services, "QmA", "zuln1a"));

  // Bindings by id or introduction, and by transaction.
  auto found = nlohmann::json::parse(Serve("GET", "/copyright/queryBindInfoByIdOrItro/abc").json()["data"].get<std::string>());
  EXPECT_EQ(found.size(), 2u);
  // The text is looked for as typed: "%" and "_" match only themselves, not every binding.
  Exec(bl(), SqlText("INSERT INTO bindinfo (id, intro, creator, txhash, status, createTimeStamp) "
                     "VALUES ('sale', '50%_off', 'zuln1d', 'BTX3', 1, 7)"));
  for (const auto& [text, want] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"%25", {"sale"}}, {"_", {"sale"}}, {"%25_", {"sale"}}, {"a_c", {}}, {"%5C", {}}, {"pub-abc", {"pub-abc-1"}}}) {
    auto reply = Serve("GET", "/copyright/queryBindInfoByIdOrItro/" + text);
    ASSERT_EQ(reply.code, 200) << text << ": " << reply.body;
    std::vector<std::string> ids;
    for (const auto& row : nlohmann::json::parse(reply.json()["data"].get<std::string>())) ids.push_back(row["id"]);
    EXPECT_EQ(ids, want) << text;
  }
  auto byBindTx = nlohmann::json::parse(
      Serve("POST", "/copyright/querybindinfor/txhash/BTX").json()["data"].get<std::string>());
  ASSERT_EQ(byBindTx.size(), 1u);
  EXPECT_TRUE(byBindTx[0].contains("blockNum"));
  EXPECT_TRUE(*queryBindInforByAccount(*services, "zuln1a"));
  EXPECT_FALSE(*queryBindInforByAccount(*services, "zuln1c"));  // pending only
}

TEST_F(RestTest, TorrentResourceAndOriginHashAnswers) {
  using platform::sql::SqlText;
  Exec(p2(), SqlText("INSERT INTO source_info (hash, is_title, is_delete, name, create_time, size, total_size, "
                     "sell_times, file_type, torrent_num, status, sys_sensi_status, person_sensi_status) VALUES "
                     "('T1', 1, '0', 'album <1>', 0, 0, 300, 0, '', 0, 0, 0, 0), "
                     "('T1', 0, '0', 'a.mp3', 0, 100, 0, 0, '', 0, 0, 0, 0), "
                     "('T1', 0, '0', 'b.mp3', 0, 200, 0, 0, '', 0, 0, 0, 0), "
                     "('T2', 1, '0', 'lonely', 0, 0, 7, 0, '', 0, 0, 0, 0)"));
  auto t1 = Serve("POST", "/copyright/queryResourceByDataHash/T1").json();
  EXPECT_EQ(t1["total"], "2");
  EXPECT_EQ(t1["data"],
            R"({"name":"album \u003c1\u003e","size":300,"files":"[{\"name\":\"a.mp3\",\"size\":\"100\"},{\"name\":\"b.mp3\",\"size\":\"200\"}]"})");
  auto t2 = Serve("POST", "/copyright/queryResourceByDataHash/T2").json();
  EXPECT_EQ(t2["data"], R"({"name":"lonely","size":7,"files":""})");
  EXPECT_EQ(t2["total"], "0");
  auto none = Serve("POST", "/copyright/queryResourceByDataHash/T9").json();
  EXPECT_EQ(none["data"], R"({"name":"","size":0,"files":""})");

  // The origin-hash query reads the first stored row only and always answers 200.
  Exec(bl(), SqlText("INSERT INTO copyright (datahash, creator, status, origin_datahash, createTimeStamp) VALUES "
                     "('Qm1', 'a', 0, 'O1', 1), ('Qm2', 'b', 1, 'O1', 1), ('Qm3', 'c', 1, 'O2', 1)"));
  struct Case {
    std::string origin, body;
  };
  for (const auto& c : std::vector<Case>{
           {"O1", R"({"status":"0","message":"","data":"","total":"0"})"},
           {"O2", R"({"status":"1","message":"origindatahash has exist","data":"","total":"0"})"},
           {"O9", R"({"status":"0","message":"","data":"","total":"0"})"}}) {
    auto r = Serve("POST", "/copyright/copyrightOriginHash/" + c.origin);
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.body, c.body) << c.origin;
  }
}

TEST_F(RestTest, SensitiveSaveQueryAndRemark) {
  using platform::sql::SqlText;
  namespace sens = chain::sensitive;
  // 250 unflagged source rows, every fifth named with a word the new list will hold.
  for (int i = 0; i < 250; ++i) {
    Exec(p2(), SqlText("INSERT INTO source_info (hash, is_title, is_delete, name, create_time, size, total_size, "
                       "sell_times, file_type, torrent_num, status, sys_sensi_status, person_sensi_status) VALUES "
                       "(?, 1, '0', ?, 0, 0, 0, 0, '', 0, 0, 0, 0)",
                       "H" + std::to_string(i), i % 5 == 0 ? "has forbidden word" : "plain"));
  }
  auto flagged = [&] {
    auto rows = p2().Query("SELECT count(1) FROM source_info WHERE person_sensi_status = 1");
    return rows ? std::get<int64_t>(rows->rows[0][0]) : -1;
  };

  // Refusals change nothing.
  auto two = Serve("POST", "/copyright/sensitive/save", R"({"sensitive_words":"forbidden","status":"2"})");
  EXPECT_EQ(two.code, 400);
  EXPECT_EQ(RecordOfError(two)["message"], "sensitive status illegal");
  auto nan = Serve("POST", "/copyright/sensitive/save", R"({"sensitive_words":"forbidden","status":"x"})");
  EXPECT_EQ(RecordOfError(nan)["message"], "failed to parse request");
  EXPECT_EQ(sens::SenSitiveStatus(), 1);
  EXPECT_EQ(sens::PersonRoot(), nullptr);

  // Status 0: the list is replaced, the rows are not re-marked.
  auto off = Serve("POST", "/copyright/sensitive/save", R"({"sensitive_words":"forbidden|*|other","status":"0"})");
  ASSERT_EQ(off.code, 200) << off.body;
  EXPECT_EQ(off.body, R"({"status":"1","message":"","data":"","total":"0"})");
  EXPECT_TRUE(Eventually([] { return sens::SystemSensitiveAnalyse("a forbidden text") == 1; }));
  EXPECT_EQ(sens::SystemSensitiveAnalyse("other"), 1);
  EXPECT_EQ(sens::SenSitiveStatus(), 0);
  EXPECT_EQ(flagged(), 0);
  // The query answers what was saved last.
  auto q = Serve("POST", "/copyright/sensitive/query");
  EXPECT_EQ(q.body, R"({"status":"0","message":"","data":"{\"sensitive_words\":\"forbidden|*|other\",\"status\":\"0\"}"})");
  std::ifstream file(dir.path / "sensitive" / "sensitive.txt");
  std::string saved((std::istreambuf_iterator<char>(file)), {});
  EXPECT_EQ(saved, "0|-|forbidden|*|other");

  // Status 1: the rows are re-marked on the worker, read in two pages.
  ASSERT_EQ(Serve("POST", "/copyright/sensitive/save", R"({"sensitive_words":"forbidden","status":"1"})").code, 200);
  EXPECT_TRUE(Eventually([&] { return flagged() == 50; })) << flagged();
  EXPECT_EQ(sens::SystemSensitiveAnalyse("other"), 0);

  // An empty list empties the personal list and clears every mark at once.
  ASSERT_EQ(Serve("POST", "/copyright/sensitive/save", R"({"sensitive_words":"","status":"1"})").code, 200);
  EXPECT_EQ(flagged(), 0);
  EXPECT_EQ(sens::SystemSensitiveAnalyse("forbidden"), 0);

  // The same words saved first with status 0 and then with 1 are marked by the second save:
  // a save compares its words with those loaded at start, not with the last save's.
  ASSERT_EQ(Serve("POST", "/copyright/sensitive/save", R"({"sensitive_words":"forbidden","status":"0"})").code, 200);
  EXPECT_TRUE(Eventually([] { return sens::SystemSensitiveAnalyse("forbidden") == 1; }));
  EXPECT_EQ(flagged(), 0);
  ASSERT_EQ(Serve("POST", "/copyright/sensitive/save", R"({"sensitive_words":"forbidden","status":"1"})").code, 200);
  EXPECT_TRUE(Eventually([&] { return flagged() == 50; })) << flagged();
  ASSERT_EQ(Serve("POST", "/copyright/sensitive/save", R"({"sensitive_words":"","status":"1"})").code, 200);
  EXPECT_EQ(flagged(), 0);

  // The settings file cannot be written (its folder's place holds a file): the state changed,
  // the answer says so.
  std::ofstream(dir.path / "not-a-folder") << "x";
  services->sensitiveFile = dir.path / "not-a-folder" / "sensitive.txt";
  auto unsaved = Serve("POST", "/copyright/sensitive/save", R"({"sensitive_words":"","status":"0"})");
  EXPECT_EQ(unsaved.code, 400);
  EXPECT_EQ(RecordOfError(unsaved)["message"], "save sensitive words error");
  EXPECT_EQ(sens::SenSitiveStatus(), 0);
  EXPECT_EQ(Serve("POST", "/copyright/sensitive/save", "[1").code, 400);
}

// A save on a fresh install makes the settings folder, and the next start loads what was saved
// in place of the shipped settings: the words and the status are still in force after a restart.
TEST_F(RestTest, SavedSensitiveWordsOutliveARestart) {
  namespace sens = chain::sensitive;
  ASSERT_FALSE(fs::exists(dir.path / "sensitive"));
  auto saved = Serve("POST", "/copyright/sensitive/save", R"({"sensitive_words":"banned|*|taboo","status":"0"})");
  ASSERT_EQ(saved.code, 200) << saved.body;
  EXPECT_EQ(saved.body, R"({"status":"1","message":"","data":"","total":"0"})");
  auto text = platform::os::ReadWholeFile(services->sensitiveFile.string());
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(*text, "0|-|banned|*|taboo");
  // Only the settings file is left in the folder: the temporary file was renamed over it.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path / "sensitive")) ++entries;
  EXPECT_EQ(entries, 1u);

  // The restart: the process-wide lists start over and are loaded as the node loads them, from
  // the shipped files beside the program (here empty) and the saved settings.
  sens::ResetForTest();
  platform::testing::TempDir shipped{"zuln-sens-shipped"};
  std::ofstream(shipped.path / sens::kPersonWordsFile) << "1|-|shipped";
  std::ofstream(shipped.path / sens::kSystemWordsFile) << "";
  {
    auto loader = sens::SernsitiveInit(shipped.path, services->sensitiveFile);
    ASSERT_TRUE(loader) << loader.error().Text();
  }
  EXPECT_EQ(sens::QuerySensitive(), "0|-|banned|*|taboo");
  EXPECT_EQ(sens::SenSitiveStatus(), 0);
  EXPECT_EQ(sens::SystemSensitiveAnalyse("a taboo title"), 1);
  EXPECT_EQ(sens::SystemSensitiveAnalyse("shipped"), 0);
  auto q = Serve("POST", "/copyright/sensitive/query");
  EXPECT_EQ(q.body, R"({"status":"0","message":"","data":"{\"sensitive_words\":\"banned|*|taboo\",\"status\":\"0\"}"})");

  // Without saved settings the shipped ones load, as before any save.
  sens::ResetForTest();
  {
    auto loader = sens::SernsitiveInit(shipped.path, dir.path / "nothing-saved" / "sensitive.txt");
    ASSERT_TRUE(loader) << loader.error().Text();
  }
  EXPECT_EQ(sens::QuerySensitive(), "1|-|shipped");
  EXPECT_EQ(sens::SystemSensitiveAnalyse("shipped"), 1);
}

TEST_F(RestTest, RegistrationRefusesBadRequestsBeforeAnythingIsSent) {
  const std::string addr = framework::types::AccAddress(platform::Bytes(20, 7)).String();
  const std::string base =
      R"("base_req":{"from":")" + addr + R"(","chain_id":"copyright","sequence":"1","account_number":"0"})";
  auto body = [&](const std::string& members) { return "{" + base + (members.empty() ? "" : "," + members) + "}"; };
  struct Case {
    std::string body;
    int code;
    std::string error;  // prefix
  };
  const std::vector<Case> cases = {
      {"x", 400, "failed to decode JSON payload: "},
      {body(R"("size":1024)"), 400, "failed to decode JSON payload: "},
      {body(R"("classify_uid":-1)"), 400, "failed to decode JSON payload: "},
      {R"({"base_req":{"from":")" + addr + R"("}})", 401,
       "chain-id required but not specified"},
      {body(R"("creator":"notanaddress","coin":"1kqz","publish_price":"1kqz")"), 400, "parse account error"},
      {body(R"("coin":"","publish_price":"1kqz")"), 400, "parse coin error"},
      {body(R"("coin":"1kqz,2abc","publish_price":"1kqz")"), 400, "parse coin error"},
      {body(R"("coin":"1kqz","publish_price":"x")"), 400, "parse coin error"},
      {body(R"("coin":"1.1234567kqz","publish_price":"1kqz")"), 400, "parse coin error"},
      // The resource type is kept as a number: anything but decimal digits is refused before
      // the balance is even asked for.
      {body(R"("coin":"1kqz","publish_price":"1kqz","resource_type":"video")"), 400, "parse string to number error"},
      {body(R"("coin":"1kqz","publish_price":"1kqz")"), 400, "parse string to number error"},
      {body(R"("coin":"1kqz","publish_price":"1kqz","resource_type":"-1")"), 400, "parse string to number error"},
      {body(R"("coin":"1kqz","publish_price":"1kqz","resource_type":"1.5")"), 400, "parse string to number error"},
      {body(R"("coin":"1kqz","publish_price":"1kqz","resource_type":" 1")"), 400, "parse string to number error"},
      {body(R"("coin":"1kqz","publish_price":"1kqz","resource_type":"9999999999999999999")"), 400,
       "parse string to number error"},
      // The engine cannot be asked for the balance: the balance check refuses.
      {body(R"("coin":"1kqz","publish_price":"1kqz","resource_type":"1","creator":")" + addr + R"(")"), 400,
       "query chain infor errors"},
      {body(R"("coin":"1kqz","publish_price":"1kqz","resource_type":"0","creator":"")"), 400,
       "Insufficient account balance"},
  };
  for (const auto& c : cases) {
    auto r = Serve("POST", "/copyright/createCopyright", c.body);
    EXPECT_EQ(r.code, c.code) << c.body << " " << r.body;
    auto j = r.json();
    ASSERT_TRUE(j.is_object()) << r.body;
    EXPECT_EQ(j["error"].get<std::string>().rfind(c.error, 0), 0u) << c.body << " " << r.body;
  }
  auto rows = bl().Query("SELECT count(1) FROM copyright");
  EXPECT_EQ(std::get<int64_t>(rows->rows[0][0]), 0);
  auto guard = cl().Query("SELECT count(1) FROM user_sequence");
  EXPECT_EQ(std::get<int64_t>(guard->rows[0][0]), 0);

  // Editing: a charge rate that is no number reads as zero.
  const std::string edit = body(
      R"("creator":")" + addr + R"(","coin":"1kqz","name":"n","author":"a")");
  struct EditCase {
    std::string extra, error;
  };
  for (const auto& c : std::vector<EditCase>{{R"("charge_rate":"abc")", "chargeRate is too small"},
                                             {R"("charge_rate":"")", "chargeRate is empty"},
                                             {R"("charge_rate":"0.81")", "chargeRate is too high"},
                                             {R"("charge_rate":"0.8")",
                                              "current account does not have right to editor datahash "}}) {
    auto e = edit.substr(0, edit.size() - 1) + "," + c.extra + "}";
    auto r = Serve("POST", "/copyright/editorCopyright", e);
    EXPECT_EQ(r.code, 400) << r.body;
    EXPECT_EQ(r.json()["error"], c.error) << e;
  }
}

TEST_F(RestTest, RetryAnswersUnknownHashesAndTransactionTextsRoundTrip) {
  auto r = Serve("POST", "/copyright/txretry/ABCDEF");
  EXPECT_EQ(r.code, 400);
  EXPECT_EQ(r.json()["error"], "query chain infor errors");
  // A kept transaction that the (absent) engine cannot take.
  chain::db::client::InsertTxRetry(cl(), "AB12", "0a0b", 1);
  auto again = Serve("POST", "/copyright/txretry/AB12");
  EXPECT_EQ(again.code, 400);
  EXPECT_EQ(again.json()["error"], "broadcast error");
  // Stored hashes are upper case; a lower-case one finds nothing.
  EXPECT_EQ(Serve("POST", "/copyright/txretry/ab12").json()["error"], "query chain infor errors");

  platform::Bytes tx = {0x00, 0x01, 0xab, 0xff, 0x10};
  EXPECT_EQ(formatTxString(tx), "0001abff10");
  EXPECT_EQ(formatStringTx(formatTxString(tx)), tx);
  EXPECT_EQ(formatStringTx("0001ABFF10"), tx);
  EXPECT_EQ(formatStringTx("0001zz10"), (platform::Bytes{0x00, 0x01}));
  EXPECT_EQ(formatStringTx("00010"), (platform::Bytes{0x00, 0x01}));
  EXPECT_EQ(formatTxHash(tx).size(), 64u);
  EXPECT_EQ(*GetDataHashAccount("QmAbC"), *GetDataHashAccount("QmAbC"));
  EXPECT_NE(*GetDataHashAccount("QMABC"), *GetDataHashAccount("qmabc"));
}

// A loopback port that nobody listens on: it was bound and closed again, so a connection to it
// is refused as one to a stopped engine is.
int ClosedLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return 0;
  }
  const int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// The transaction path's failure table, signing with a real wallet key file against an engine
// address where nothing listens. Every case states the reply and the guard row it leaves.
TEST_F(RestTest, TransactionPathFailureTable) {
  framework::crypto::keys::InitCodec();  // the wallet records' codec, built once at start as the node does
  const std::string home = (dir.path / "home").string();
  const std::string password = "right-password";
  std::string from;
  {
    auto am = framework::crypto::keys::NewAccountManage("zuln", home);
    ASSERT_TRUE(am) << am.error().Text();
    auto a = (*am)->CreateAccount(
        "alice", "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about",
        password);
    ASSERT_TRUE(a) << a.error().Text();
    from = framework::types::AccAddress((*a)->GetPubKey()->Address()).String();
  }
  const int port = ClosedLoopbackPort();
  ASSERT_NE(port, 0);
  CLIContext tctx = ctx.WithNodeURI("tcp://127.0.0.1:" + std::to_string(port));
  tctx.HomeDir = home;

  const auto now = static_cast<int64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  const std::string busy = "current account exist block chain request ,please wait a minute";
  // The guard row of `from` as "tx_hash|sequence|status", "" without one.
  auto guard = [&] {
    auto r = cl().Query(platform::sql::SqlText(
        "SELECT tx_hash || '|' || sequence_num || '|' || status FROM user_sequence WHERE account_address = ?", from));
    if (!r || r->rows.empty()) return std::string();
    return platform::sql::ValueText(r->rows[0][0]);
  };
  auto setRow = [&](const std::string& hash, const std::string& seq, int64_t at, int status) {
    Exec(cl(), platform::sql::SqlText("DELETE FROM user_sequence WHERE account_address = ?", from));
    Exec(cl(), platform::sql::SqlText("INSERT INTO user_sequence (account_address, tx_hash, sequence_num, "
                                      "createTimeStamp, status) VALUES (?, ?, ?, ?, ?)",
                                      from, hash, seq, at, status));
  };
  auto noRow = [&] { Exec(cl(), platform::sql::SqlText("DELETE FROM user_sequence WHERE account_address = ?", from)); };

  struct Case {
    std::string name;
    std::function<void()> before;  // the guard row the request meets
    std::string gas, gasAdjustment;
    bool simulate;
    std::string key, passphrase;
    uint64_t sequence;
    int code;
    std::string error;  // the reply's "error", exactly
    std::string row;    // the guard row afterwards
    std::string fee = "1";
  };
  const std::vector<Case> cases = {
      {"gas adjustment not a number", noRow, "", "x", false, "alice", password, 3, 400,
       R"(strconv.ParseFloat: parsing "x": invalid syntax)", ""},
      {"gas adjustment empty and gas garbage", noRow, "lots", "", false, "alice", password, 3, 400, "format gas error", ""},
      {"gas negative integer", noRow, "-5", "", false, "alice", password, 3, 400, "format gas error", ""},
      {"gas auto with negative adjustment", noRow, "auto", "-1", false, "alice", password, 3, 400, "invalid gas adjustment", ""},
      {"simulate with negative adjustment", noRow, "", "-0.5", true, "alice", password, 3, 400, "invalid gas adjustment", ""},
      {"gas auto, simulation cannot run", noRow, "auto", "1.5", false, "alice", password, 3, 500, "invalid gas adjustment", ""},
      {"simulate, simulation cannot run", noRow, "250000", "", true, "alice", password, 3, 500, "invalid gas adjustment", ""},
      {"wrong passphrase", noRow, "", "", false, "alice", "wrong-password", 3, 400, "password verification failed", ""},
      {"unknown key name", noRow, "", "", false, "nobody", password, 3, 400, "account key not exist", ""},
      // The engine cannot be reached: the claim is withdrawn, so the same sequence goes again at once.
      {"gas empty, engine unreachable", noRow, "", "", false, "alice", password, 3, 500, "broadcast error", ""},
      {"same sequence again at once", [] {}, "", "", false, "alice", password, 3, 500, "broadcast error", ""},
      {"gas integer, engine unreachable", [] {}, "300000", "1.0", false, "alice", password, 3, 500, "broadcast error", ""},
      {"an earlier row comes back after the withdrawal", [&] { setRow("OLD", "2", now - 600, 1); }, "", "", false,
       "alice", password, 3, 500, "broadcast error", "OLD|2|1"},
      {"pending row with the same sequence", [&] { setRow("PEND", "3", now, 0); }, "", "", false, "alice", password, 3, 400,
       busy, "PEND|3|0"},
      {"pending row 60 s old no longer blocks", [&] { setRow("PEND", "3", now - 60, 0); }, "", "", false, "alice", password, 3,
       500, "broadcast error", "PEND|3|0"},
      {"sequence 0 is never held", [&] { setRow("PEND", "0", now, 0); }, "", "", false, "alice", password, 0, 500,
       "broadcast error", "PEND|0|0"},
      {"guard row unreadable", [&] { setRow("BAD", "not a number", now, 0); }, "", "", false, "alice", password, 3, 500,
       "database error", "BAD|not a number|0"},
      // A fee that is no coin is refused before any signing or claim of the sequence.
      {"fee not a number", noRow, "", "", false, "alice", password, 3, 400, "parse coin error", "", "NaN"},
      {"fee negative", noRow, "", "", false, "alice", password, 3, 400, "parse coin error", "", "-1"},
      {"fee too large for a coin", noRow, "", "", false, "alice", password, 3, 400, "parse coin error", "", "1e308"},
      {"fee past the decimals' digits", noRow, "", "", false, "alice", password, 3, 400, "parse coin error", "",
       "1e100001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    BaseReq br;
    br.From = from;
    br.ChainID = "copyright";
    br.AccountNumber = 0;
    br.Sequence = c.sequence;
    br.Fees = framework::types::StandardCoins{{"kqz", c.fee}};
    br.Gas = c.gas;
    br.GasAdjustment = c.gasAdjustment;
    br.Simulate = c.simulate;
    auto msg = std::make_shared<types::MsgAccountBind>();
    msg->Id = "publisher";
    msg->Intro = "intro";
    msg->Creator = *framework::types::AccAddressFromBech32(from);
    platform::http::ResponseRecorder w;
    auto out = writegeneratestdtxresponsesign(w, tctx, *services, br, {msg}, c.key, c.passphrase);
    AnswerTx(w, tctx, out);
    EXPECT_EQ(w.Code(), c.code) << w.Body();
    auto j = nlohmann::json::parse(w.Body(), nullptr, false);
    ASSERT_TRUE(j.is_object()) << w.Body();
    EXPECT_EQ(j.value("error", ""), c.error) << w.Body();
    EXPECT_TRUE(out.hash.empty());
    EXPECT_EQ(guard(), c.row);
  }
  // Nothing reached the engine, so no copy was kept for a retry.
  auto kept = cl().Query("SELECT count(1) FROM tx_retry");
  EXPECT_EQ(std::get<int64_t>(kept->rows[0][0]), 0);
}

TEST_F(RestTest, WalletIsReadFromTheSameBodyWithTheStandardDecoder) {
  auto w = ReadWallet(R"({"other":1,"wallet":{"from_name":"a","passphrase":"p"}})");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->FromName, "a");
  EXPECT_EQ(w->Passphrase, "p");
  EXPECT_TRUE(ReadWallet(R"({})"));
  EXPECT_TRUE(ReadWallet(R"({"wallet":null})"));
  // What does not decode answers the decoder's own text.
  struct Case {
    std::string body, error;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"wallet":{"from_name":1}})",
            "json: cannot unmarshal number into Go struct field Wallet.wallet.from_name of type string"},
           {R"({"wallet":"x"})", "json: cannot unmarshal string into Go struct field walletBody.wallet of type types.Wallet"},
           {"not json", "invalid character 'o' in literal null (expecting 'u')"},
           {R"({"wallet":{"from_name":"a")", "unexpected end of JSON input"},
       }) {
    auto r = ReadWallet(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().Text(), c.error) << c.body;
  }
}

}  // namespace
}  // namespace chain::node::client::rest

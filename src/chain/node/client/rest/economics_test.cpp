// The wallet, certificate, status, mortgage, community, transfer, trade and income routes driven
// through the router with in-memory replies: a real key folder and real index files (SQLite in a
// temporary folder) seeded with rows; no engine behind the client context, so the routes that
// ask the chain are followed up to that question and then answer as with an unreachable engine.
#include "chain/node/client/rest/economics.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <optional>
#include <nlohmann/json.hpp>

#include "chain/db/db.h"
#include "chain/node/app.h"
#include "chain/node/client/rest/common.h"
#include "chain/node/handler.h"
#include "chain/node/init.h"
#include "chain/sensitive/sensitive.h"
#include "framework/crypto/keys/types.h"
#include "framework/types/address.h"
#include "platform/gotext/time.h"
#include "platform/http/body_reader.h"
#include "platform/http/recorder.h"
#include "platform/testing/temp_dir.h"

namespace chain::node::client::rest {
namespace {

namespace fs = std::filesystem;
using platform::sql::SqlText;
using nlohmann::json;

struct Reply {
  int code = 0;
  std::string body;
  std::string contentType;
  json j() const { return json::parse(body, nullptr, false); }
  // The text of {"error": text}.
  std::string error() const {
    auto v = j();
    return v.is_object() && v.contains("error") ? v["error"].get<std::string>() : std::string();
  }
  // The record inside a wrapped error.
  json record() const { return json::parse(error(), nullptr, false); }
};

// An account address of the chain's form (the address prefix is set up by then).
std::string AliceAddress() { return framework::types::AccAddress(platform::Bytes(20, 7)).String(); }

class EconomicsTest : public ::testing::Test {
 protected:
  const std::string kAlice = AliceAddress();
  static void SetUpTestSuite() {
    InitApp();
    framework::crypto::keys::InitCodec();  // the wallet records' codec, built at start as the node does
  }

  EconomicsTest() {
    chain::sensitive::ResetForTest();
    cdc = MakeCodec();
    ctx.Codec = cdc.get();
    ctx.HomeDir = dir.path.string();
    auto s = std::make_shared<Services>();
    s->dbs = chain::db::IndexDbs::initDb(chain::db::MakePaths(dir.path), false);
    services = s;
    RegisterRoutesWith(ctx, router, "copyright", services);
  }
  ~EconomicsTest() override { chain::sensitive::ResetForTest(); }

  Reply Serve(const std::string& method, const std::string& target, const std::string& body = "") {
    platform::http::Request req;
    req.method = method;
    EXPECT_TRUE(req.SetTarget(target));
    req.SetBody(std::make_unique<platform::http::StringBodyReader>(body));
    platform::http::ResponseRecorder w;
    router.ServeHTTP(req, w);
    return {w.Code(), w.Body(), w.SentHeader().Get("Content-Type")};
  }
  Reply Post(const std::string& target, const std::string& body = "") { return Serve("POST", target, body); }
  Reply Get(const std::string& target) { return Serve("GET", target); }

  void Exec(const SqlText& stmt) {
    auto r = services->dbs.bl()->Exec(stmt);
    ASSERT_TRUE(r) << r.error().Text();
  }
  // Makes every index read fail: the index file is gone.
  void RemoveIndexFile() { fs::remove(services->dbs.paths().BlockDbPath); }

  platform::testing::TempDir dir{"zuln-economics"};
  std::unique_ptr<platform::amino::Codec> cdc;
  CLIContext ctx;
  std::shared_ptr<Services> services;
  platform::http::Router router;
};


// --- wallet accounts

TEST(RefusalText, TheCheckLogOrTheMempoolCodesRegisteredText) {
  struct Case {
    uint32_t code;
    std::string codespace, rawLog, want;
  };
  for (const auto& c : std::vector<Case>{
           {4, "sdk", "unauthorized: signature verification failed", "unauthorized: signature verification failed"},
           {19, "", "", "tx already in mempool"},
           {20, "", "", "mempool is full"},
           {21, "", "", "tx too large"},
           // A code that came with a codespace keeps the log it had, even an empty one.
           {19, "copyright", "", ""},
           {7, "", "", ""},
       }) {
    framework::types::TxResponse r;
    r.Code = c.code;
    r.Codespace = c.codespace;
    r.RawLog = c.rawLog;
    EXPECT_EQ(RefusalText(r), c.want) << c.code << " " << c.codespace;
  }
}

TEST(AccountNames, PathNamesThatWouldLeaveTheKeyFolderAreRefused) {
  for (std::string ok : {"alice", " alice ", "a.b", "名字", "x y", "Zo\u00eb", "a\u00a0b"}) {
    EXPECT_TRUE(ValidAccountName(ok)) << ok;
  }
  // Control characters are refused wherever they stand, at the ends too (C0, DEL and the C1
  // controls U+0080..U+009F).
  for (const std::string& bad : std::vector<std::string>{"", "  ", "..", "a..b", "a/b", "a\\b", std::string("a\0b", 3),
                                                        "a\nb", "a\x7f", "\x01", "alice\n", "\talice", "alice\r",
                                                        " alice\f", "a\u0085b", "alice\u009f", "\u0080"}) {
    EXPECT_FALSE(ValidAccountName(bad)) << bad;
  }
}

TEST(AccountNames, MnemonicWordCheckCountsListedWordsOnly) {
  const std::string twelve = "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
                             "abandon about";
  EXPECT_TRUE(ValidMnemonicWords(twelve));
  EXPECT_TRUE(ValidMnemonicWords(" " + twelve + "\n"));       // white space only separates
  EXPECT_TRUE(ValidMnemonicWords(twelve.substr(0, twelve.size() - 5) + "zoo"));  // checksum not looked at
  EXPECT_FALSE(ValidMnemonicWords(twelve.substr(0, twelve.rfind(' '))));       // 11 words
  EXPECT_FALSE(ValidMnemonicWords(twelve + " abandon"));                        // 13 words
  EXPECT_FALSE(ValidMnemonicWords(twelve.substr(0, twelve.size() - 5) + "zuln"));  // not a listed word
  EXPECT_FALSE(ValidMnemonicWords(""));
}

TEST_F(EconomicsTest, WalletRoundCreatesChecksExportsImportsAndDeletes) {
  EXPECT_EQ(Get("/accountList").body, "[]");

  auto created = Get("/createAccount/%20alice%20/pw1");
  ASSERT_EQ(created.code, 200) << created.body;
  auto alice = created.j();
  EXPECT_EQ(alice["name"], "alice");
  EXPECT_EQ(alice["type"], "local");
  EXPECT_EQ(alice["address"].get<std::string>().rfind("zuln1", 0), 0u);
  EXPECT_EQ(alice["pubkey"].get<std::string>().rfind("zulnpub1", 0), 0u);
  const std::string mnemonic = alice["mnemonic"];
  EXPECT_EQ(std::count(mnemonic.begin(), mnemonic.end(), ' '), 23);
  EXPECT_EQ(Get("/createAccount/alice/other").error(), "account only exist");

  auto list = Get("/accountList").j();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["address"], alice["address"]);
  EXPECT_FALSE(list[0].contains("mnemonic"));

  // Password check and change.
  EXPECT_EQ(Post("/account/validpassword/alice/pw1").body, R"({"status":"1","message":""})");
  auto wrong = Post("/account/validpassword/alice/pw2");
  EXPECT_EQ(wrong.code, 400);  // the caller's fault
  EXPECT_EQ(wrong.error(), "password verification failed");
  EXPECT_EQ(Post("/account/validpassword/nobody/pw1").error(), "account key not exist");
  EXPECT_EQ(Get("/editAccount/alice/bad/pw3").error(), "password verification failed");
  EXPECT_EQ(Post("/account/validpassword/alice/pw1").code, 200);  // unchanged
  EXPECT_EQ(Get("/editAccount/alice/pw1/pw3").body, R"({"status":"1","message":""})");
  EXPECT_EQ(Post("/account/validpassword/alice/pw1").error(), "password verification failed");
  EXPECT_EQ(Post("/account/validpassword/alice/pw3").code, 200);

  // Export, then import under a new name with the export's password.
  auto exported = Get("/exportAccount/alice/pw3/armour-pw");
  ASSERT_EQ(exported.code, 200) << exported.body;
  EXPECT_EQ(exported.contentType, "text/plain");
  ASSERT_FALSE(exported.body.empty());
  EXPECT_EQ(exported.body.back(), '\n');
  EXPECT_NE(exported.body.find("ZULN PRIVATE KEY"), std::string::npos);
  auto missing = Get("/exportAccount/nobody/pw3/armour-pw");
  EXPECT_EQ(missing.code, 400);
  EXPECT_EQ(missing.contentType, "application/json");
  EXPECT_EQ(missing.error(), "account key not exist");

  EXPECT_EQ(Post("/importAccount/alice/armour-pw/x", exported.body).error(), "account only exist");
  EXPECT_EQ(Post("/importAccount/alice/wrong/x", exported.body).error(), "account only exist");
  EXPECT_EQ(Post("/importAccount/bob/wrong/x", exported.body).error(), "failed to decrypt private key");
  auto bob = Post("/importAccount/bob/armour-pw/bobpw", exported.body);
  ASSERT_EQ(bob.code, 200) << bob.body;
  EXPECT_EQ(bob.j()["address"], alice["address"]);
  EXPECT_FALSE(bob.j().contains("mnemonic"));
  EXPECT_EQ(Post("/account/validpassword/bob/bobpw").code, 200);

  // Delete: a wrong password keeps the account; the trimmed name is checked and removed.
  EXPECT_EQ(Get("/deleteAccount/alice/bad").error(), "password verification failed");
  EXPECT_EQ(Get("/accountList").j().size(), 2u);
  EXPECT_EQ(Get("/deleteAccount/%20alice%20/pw3").body, R"({"status":"1","message":""})");
  list = Get("/accountList").j();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "bob");
  EXPECT_EQ(Get("/deleteAccount/alice/pw3").error(), "account key not exist");
}

TEST_F(EconomicsTest, MnemonicImportChecksWordsThenDerivation) {
  const std::string valid = "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
                            "abandon about";
  struct Case {
    std::string body;
    std::string error;  // "" for success
  };
  const std::vector<Case> cases = {
      {valid.substr(0, valid.rfind(' ')), "invalid mnemonic"},              // 11 words
      {valid.substr(0, valid.size() - 5) + "zuln", "invalid mnemonic"},     // unlisted word
      {valid.substr(0, valid.size() - 5) + "abandon", "Checksum incorrect"},  // wrong checksum
      {valid + "\n", "Invalid mnemonic"},                                    // passes the words, not the derivation
      {valid, ""},
  };
  for (const auto& c : cases) {
    auto r = Post("/mnemonicAccount/carol/pw", c.body);
    if (c.error.empty()) {
      ASSERT_EQ(r.code, 200) << r.body;
      EXPECT_EQ(r.j()["mnemonic"], c.body);
      EXPECT_EQ(r.j()["name"], "carol");
    } else {
      EXPECT_EQ(r.code, 400) << c.body;  // the caller's fault
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.body;
      EXPECT_EQ(Get("/accountList").body, "[]");
    }
  }
  EXPECT_EQ(Post("/mnemonicAccount/carol/pw", valid).error(), "account only exist");
}

TEST_F(EconomicsTest, NamesFromPathsThatCannotNameAKeyFileAreRefused) {
  // (A segment of only ".." or one holding "/" never gets here: the router redirects to the
  // cleaned path or matches nothing.)
  // A name too long for a file name once the key store adds its suffixes: refused before the
  // file system could answer with the key folder's path.
  const std::string tooLong(5000, 'x'), justFits(200, 'y');
  for (const std::string& path : std::vector<std::string>{"/createAccount/a..b/pw", "/createAccount/a%5Cb/pw", "/createAccount/a%01b/pw",
                                 "/createAccount/%20/pw", "/createAccount/" + tooLong + "/pw",
                                 "/createAccount/" + std::string(201, 'x') + "/pw", "/deleteAccount/" + tooLong + "/pw"}) {
    auto r = Get(path);
    EXPECT_EQ(r.code, 400) << path.substr(0, 40);
    EXPECT_EQ(r.error(), "invalid account name") << path.substr(0, 40);
    EXPECT_EQ(r.body.find("keyring"), std::string::npos) << r.body.substr(0, 200);
  }
  auto longest = Get("/createAccount/" + justFits + "/pw");
  EXPECT_EQ(longest.code, 200) << longest.body;
  EXPECT_EQ(Post("/account/validpassword/" + tooLong + "/pw").error(), "invalid account name");
  EXPECT_EQ(Get("/deleteAccount/" + justFits + "/pw").body, R"({"status":"1","message":""})");
  EXPECT_EQ(Post("/mnemonicAccount/x..%5Cy/pw", "abandon").error(), "invalid account name");
  EXPECT_EQ(Post("/mnemonicAccount/" + tooLong + "/pw", "abandon").error(), "invalid account name");
  EXPECT_EQ(Get("/accountList").body, "[]");
  EXPECT_FALSE(fs::exists(dir.path / "keyring-zuln" / ".." / "x.info"));
}

// --- transaction status

TEST_F(EconomicsTest, TxhashAnswersItsRowOrTheMissingForm) {
  Exec(SqlText("INSERT INTO txhash_infor (blocknum, txhash, status, raw_log, createTimeStamp) VALUES "
               "(5, 'AAAA', 1, 'kept log', 100), (6, 'BBBB', 0, 'insufficient funds', 101), "
               "(7, 'CCCC', 0, NULL, 102)"));
  struct Case {
    std::string hash;
    std::string rawLog, status, block;
  };
  for (const auto& c : std::vector<Case>{{"AAAA", "", "1", "5"}, {"BBBB", "insufficient funds", "0", "6"},
                                         {"CCCC", "", "0", "7"}}) {
    auto r = Post("/copyright/txhash/" + c.hash, "ignored body");
    ASSERT_EQ(r.code, 200) << r.body;
    auto j = r.j();
    EXPECT_EQ(j["status"], "1");
    EXPECT_EQ(j["message"], "");
    EXPECT_EQ(j["total"], "0");
    auto rows = json::parse(j["data"].get<std::string>());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (json{{"blocknum", c.block}, {"createTimeStamp", std::to_string(100 + std::stoi(c.block) - 5)},
                             {"raw_log", c.rawLog}, {"status", c.status}, {"txhash", c.hash}}));
  }
  for (const std::string hash : {"aaaa", "ABC"}) {
    auto r = Post("/copyright/txhash/" + hash);
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.body, R"({"status":"0","message":"txhash not exist","data":"[]","total":"0"})");
  }
  RemoveIndexFile();
  auto failed = Post("/copyright/txhash/AAAA");
  EXPECT_EQ(failed.code, 400);
  EXPECT_EQ(failed.error(), R"({"status":"0","message":"database error","data":"","total":"0"})");
}

// --- trade lists

class TradeListTest : public EconomicsTest {
 protected:
  TradeListTest() {
    // uid 1..12: alice sends (odd) and receives (even) kqz transfers; then other types, a failed
    // row, a pending row, another token and a stranger's trade.
    for (int i = 1; i <= 12; ++i) {
      const bool sends = i % 2 == 1;
      Exec(SqlText("INSERT INTO trade_infor (txhash, facc, tacc, token, amount, status, tradeType, blocknum, "
                   "createTimeStamp) VALUES (?, ?, ?, 'kqz', '1.000000', 1, 'transfer', ?, ?)",
                   "T" + std::to_string(i), sends ? kAlice : "zuln1other", sends ? "zuln1other" : kAlice,
                   int64_t(10 + i), int64_t(i)));
    }
    Exec(SqlText("INSERT INTO trade_infor (txhash, facc, tacc, token, amount, status, tradeType, blocknum, "
                 "createTimeStamp, errmsg) VALUES "
                 "('B1', 'zuln1sys', ?, 'kqz', '2.000000', 1, 'bonus', 30, 13, ''), "
                 "('F1', ?, 'zuln1other', 'kqz', '3.000000', 2, 'transfer', 31, 14, 'out of gas'), "
                 "('P1', ?, 'zuln1other', 'kqz', '4.000000', 0, 'transfer', NULL, 15, ''), "
                 "('X1', ?, 'zuln1other', 'abc', '5.000000', 1, 'transfer', 32, 16, ''), "
                 "('S1', 'zuln1a', 'zuln1b', 'kqz', '6.000000', 1, 'transfer', 33, 17, '')",
                 kAlice, kAlice, kAlice, kAlice));
  }
  json List(const std::string& extra) {
    auto r = Post("/copyright/tradeList", R"({"account":")" + kAlice + R"(","token":"kqz",)" + extra + "}");
    EXPECT_EQ(r.code, 200) << r.body;
    return r.j();
  }
  static std::vector<std::string> Hashes(const json& reply) {
    std::vector<std::string> out;
    for (const auto& row : json::parse(reply["data"].get<std::string>())) out.push_back(row["txhash"]);
    return out;
  }
};

TEST_F(TradeListTest, FiltersPagesAndTotals) {
  struct Case {
    std::string body;
    std::vector<std::string> hashes;
    std::string total;
  };
  using V = std::vector<std::string>;
  const std::vector<Case> cases = {
      {R"("page":"1","page_size":"3","status":"0","trade_type":"")", V{"P1", "F1", "B1"}, "15"},
      {R"("page":"2","page_size":"10","status":"0","trade_type":"")", V{"T5", "T4", "T3", "T2", "T1"}, "15"},
      {R"("page":"1","page_size":"3","status":"2","trade_type":"transfer")", V{"T12", "T10", "T8"}, "6"},
      {R"("page":"1","page_size":"20","status":"1","trade_type":"")",
       V{"P1", "F1", "T11", "T9", "T7", "T5", "T3", "T1"}, "8"},
      {R"("page":"1","page_size":"20","status":"3","trade_type":"")", V{"F1"}, "1"},
      {R"("page":"1","page_size":"2","status":"0","trade_type":"bonus,transfer")", V{"P1", "F1"}, "15"},
      {R"("page":"1","page_size":"5","status":"0","trade_type":"bonus,")", V{"B1"}, "1"},
      {R"("page":"1","page_size":"5","status":"0","trade_type":"bonus' or '1'='1")", V{}, "0"},
      {R"("page":"9","page_size":"10","status":"0","trade_type":"")", V{}, "15"},
      {R"("page":"1","page_size":"0","status":"0","trade_type":"")", V{"P1", "F1", "B1", "T12", "T11", "T10", "T9",
                                                                       "T8", "T7", "T6"}, "15"},
  };
  for (const auto& c : cases) {
    auto reply = List(c.body);
    EXPECT_EQ(reply["status"], "1") << c.body;
    EXPECT_EQ(Hashes(reply), c.hashes) << c.body;
    EXPECT_EQ(reply["total"], c.total) << c.body;
  }
  auto row = json::parse(List(R"("page":"1","page_size":"1","status":"0","trade_type":"")")["data"].get<std::string>())[0];
  EXPECT_EQ(row["flag"], "1");
  EXPECT_EQ(row["blocknum"], "");  // NULL as empty text
  EXPECT_TRUE(row.contains("fromBalance"));
  EXPECT_EQ(services->dbs.bl()->Query(SqlText("SELECT count(*) FROM trade_infor"))->rows[0][0],
            platform::sql::Value(int64_t(17)));
}

TEST(PageOffsets, PagesBeyondTheLargestOffsetListNothing) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t page, size, offset;
  };
  for (const auto& c : std::vector<Case>{{1, 10, 0},
                                         {2, 10, 10},
                                         {3, 1000, 2000},
                                         {kMax / 1000 + 1, 1000, kMax / 1000 * 1000},
                                         {kMax / 1000 + 2, 1000, kMax},
                                         {kMax, 1, kMax - 1},
                                         {kMax, 2, kMax},
                                         {kMax, 1000, kMax}}) {
    EXPECT_EQ(PageOffset(c.page, c.size), c.offset) << c.page << " " << c.size;
  }
}

TEST_F(TradeListTest, TheLargestPageListsNothing) {
  for (const char* size : {"1", "10", "1000", "0"}) {
    auto reply = List(std::string(R"("page":"9223372036854775807","page_size":")") + size +
                      R"(","status":"0","trade_type":"")");
    EXPECT_EQ(reply["status"], "1") << size;
    EXPECT_EQ(Hashes(reply), std::vector<std::string>{}) << size;
    EXPECT_EQ(reply["total"], "15") << size;
  }
}

TEST_F(TradeListTest, RefusalsAndLookUps) {
  const std::string account = R"("account":")" + kAlice + R"(",)";
  struct Case {
    std::string body, message;
  };
  for (const auto& c : std::vector<Case>{
           {account + R"("token":"kqz","page":"0","page_size":"10")", "page is invalid"},
           {account + R"("token":"","page":"1","page_size":"10")", "token is empty"},
           {R"("account":"","token":"kqz","page":"1","page_size":"10")", "account can not be empty"},
       }) {
    auto r = Post("/copyright/tradeList", "{" + c.body + "}");
    EXPECT_EQ(r.code, 400);
    EXPECT_EQ(r.error(), R"({"status":"0","message":")" + c.message + R"(","data":"","total":"0"})");
  }
  auto bare = Post("/copyright/tradeList", "{" + account + R"("token":"kqz","page":1,"page_size":"10"})");
  EXPECT_EQ(bare.code, 400);
  EXPECT_EQ(bare.error().rfind("failed to decode JSON payload: ", 0), 0u) << bare.body;

  auto block = Post("/copyright/queryTradeByBlock/14").j();
  EXPECT_EQ(Hashes(block), std::vector<std::string>{"T4"});
  EXPECT_EQ(block["total"], "0");
  EXPECT_EQ(Post("/copyright/queryTradeByBlock/999").j()["data"], "[]");
  EXPECT_EQ(Post("/copyright/queryTradeByBlock/abc").record()["message"], "format string to int error");
  EXPECT_EQ(Hashes(Post("/copyright/trade/txhash/F1").j()), std::vector<std::string>{"F1"});
  EXPECT_EQ(Post("/copyright/trade/txhash/f1").j()["data"], "[]");
  auto detail = json::parse(Post("/copyright/queryTradeDetailByUid/14").j()["data"].get<std::string>());
  ASSERT_EQ(detail.size(), 1u);
  EXPECT_EQ(detail[0]["errmsg"], "out of gas");
  EXPECT_TRUE(detail[0].contains("toBalance"));
  EXPECT_EQ(Post("/copyright/queryTradeDetailByUid/x").j()["data"], "[]");
  RemoveIndexFile();
  EXPECT_EQ(Post("/copyright/trade/txhash/F1").record()["message"], "database error");
  EXPECT_EQ(Post("/copyright/tradeList", "{" + account + R"("token":"kqz","page":"1","page_size":"10"})").record()
                ["message"],
            "database error");
}

// --- mortgage lists

TEST_F(EconomicsTest, MortgageListsPageAndCountWhatTheyList) {
  Exec(SqlText("INSERT INTO copyright (datahash, creator, status, title, createTimeStamp) VALUES "
               "('QmA', 'zuln1creator', 1, 'first', 1), ('QmB', 'zuln1creator', 1, 'second', 1)"));
  // Status 1, 0 (pending) and 2 (failed) rows listed; one whose copyright has another creator
  // and one without a copyright row are not.
  Exec(SqlText("INSERT INTO mortg_for_copyright (txhash, account, token, copyright_price, dataHash, status, "
               "copyright_creator, createTimeStamp, redeemTimeStamp) VALUES "
               "('M1', ?, 'kqz', '10.000000', 'QmA', 1, 'zuln1creator', 1, 2), "
               "('M2', ?, 'kqz', '10.000000', 'QmB', 0, 'zuln1creator', 1, 2), "
               "('M3', ?, 'kqz', '10.000000', 'QmA', 2, 'zuln1creator', 1, 2), "
               "('M4', ?, 'kqz', '10.000000', 'QmA', 1, 'zuln1someoneelse', 1, 2), "
               "('M5', ?, 'kqz', '10.000000', 'QmZ', 1, 'zuln1creator', 1, 2)",
               kAlice, kAlice, kAlice, kAlice, kAlice));
  auto list = [&](const std::string& page, const std::string& size) {
    return Post("/copyright/queryCopyrightMortgList",
                R"({"account":")" + kAlice + R"(","page":")" + page + R"(","page_size":")" + size + R"("})");
  };
  auto all = list("1", "10");
  ASSERT_EQ(all.code, 200) << all.body;
  auto rows = json::parse(all.j()["data"].get<std::string>());
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["txhash"], "M3");
  EXPECT_EQ(rows[1]["name"], "second");
  EXPECT_EQ(rows[2]["mortg_award"], "0");
  // The total counts the rows the pages list (before: only the status-1 rows, here 2 with M4 and M5).
  EXPECT_EQ(all.j()["total"], "3");
  EXPECT_EQ(json::parse(list("2", "2").j()["data"].get<std::string>()).size(), 1u);
  EXPECT_EQ(json::parse(list("3", "0").j()["data"].get<std::string>()).size(), 3u);  // size 0: the ten newest
  EXPECT_EQ(json::parse(list("0", "2").j()["data"].get<std::string>())[0]["txhash"], "M3");
  auto beyond = list("9223372036854775807", "1000");
  EXPECT_EQ(beyond.j()["data"], "[]") << beyond.body;
  EXPECT_EQ(beyond.j()["total"], "3");
  EXPECT_EQ(Post("/copyright/queryCopyrightMortgList", R"({"account":"","page":"1","page_size":"1"})").record()
                ["message"],
            "account can not be empty");
  auto none = Post("/copyright/queryCopyrightMortgList", R"({"account":"zuln1x","page":"1","page_size":"1"})").j();
  EXPECT_EQ(none["data"], "[]");
  EXPECT_EQ(none["total"], "0");

  auto escrow = *GetTxHashAccount("M1");
  Exec(SqlText("INSERT INTO mortg_redeem (mortg_account, redeem_account, token, mortg_amount, mortg_redeem, "
               "createTimeStamp) VALUES (?, ?, 'kqz', '1000', '1', 1), (?, ?, 'kqz', '1000', '2', 2), "
               "('zuln1other', 'x', 'kqz', '1', '1', 3)",
               escrow, kAlice, escrow, kAlice));
  auto redeem = Post("/copyright/queryMortgRedeemList", R"({"txhash":"M1","page":"1","page_size":"1"})").j();
  EXPECT_EQ(redeem["total"], "2");
  auto redeemRows = json::parse(redeem["data"].get<std::string>());
  ASSERT_EQ(redeemRows.size(), 1u);
  EXPECT_EQ(redeemRows[0]["mortg_redeem"], "2");
  EXPECT_EQ(redeemRows[0]["mortg_account"], escrow);
  auto never = Post("/copyright/queryMortgRedeemList", R"({"txhash":"NEVER","page":"1","page_size":"10"})").j();
  EXPECT_EQ(never["data"], "[]");
  EXPECT_EQ(never["total"], "0");
  EXPECT_EQ(Post("/copyright/queryMortgRedeemList", R"({"txhash":"","page":"1","page_size":"1"})").record()["message"],
            "query param txhash empty");
  RemoveIndexFile();
  EXPECT_EQ(list("1", "10").record()["message"], "database error");
}

// --- mortgage, mining and certificate routes up to the chain

TEST(MortgageShares, ContributionListMustSumToExactlyOneThousand) {
  struct Case {
    std::string list, refusal;
  };
  for (const auto& c : std::vector<Case>{{"a:500-b:500", ""},
                                         {"a:333.5-b:666.5", ""},
                                         {"a:1000", ""},
                                         {"a:500-b:499.9", "Illegal share account"},
                                         {"a:1000-", "Illegal share account"},
                                         {"a:1000:1", "Illegal share account"},
                                         {"", "Illegal share account"},
                                         {"a:x-b:500", "parse string to number error"},
                                         // Magnitudes whose exact sum would need more digits
                                         // than the decimal type materialises ("-" separates
                                         // entries, so no exponent here is negative).
                                         {"a:1e100001", "parse string to number error"},
                                         {"a:1e99999-b:1", "parse string to number error"},
                                         {"a:" + std::string(31, '1'), "parse string to number error"},
                                         {"a:1e3", ""},
                                         {"a:0.5e3-b:5E2", ""}}) {
    EXPECT_EQ(CheckOfferAccountShare(c.list), c.refusal) << c.list;
  }
}

TEST(MiningCap, AnUnreadableChainTotalIsAFailureNotAPass) {
  struct Case {
    std::string total;
    std::optional<bool> passed;  // none: an error
  };
  for (const auto& c : std::vector<Case>{{"0.000000", false},
                                         {"189000000", false},
                                         {"189000000.000001", true},
                                         {"abc", std::nullopt},
                                         {"", std::nullopt}}) {
    auto r = MiningCapPassed(c.total);
    ASSERT_EQ(r.has_value(), c.passed.has_value()) << c.total;
    if (r) {
      EXPECT_EQ(*r, *c.passed) << c.total;
    }
  }
}

TEST_F(EconomicsTest, MortgageRefusesBuyersAndCreatorsAndChecksInOrder) {
  Exec(SqlText("INSERT INTO data_buy_list (datahash, purchaser, createTimeStamp) VALUES ('QmBought', ?, 1)", kAlice));
  Exec(SqlText("INSERT INTO copyright (datahash, creator, status, createTimeStamp) VALUES ('QmOwn', ?, 1, 1)", kAlice));
  auto mortgage = [&](const std::string& hash, const std::string& account, const std::string& shares) {
    return Post("/copyright/mortgForCopyright",
                R"({"base_req":{"from":")" + kAlice + R"(","chain_id":"copyright","fees":[{"denom":"kqz","amount":"2"}]},)" +
                    R"("data_hash":")" + hash + R"(","mortage_account":")" + account + R"(","offerAccountShare":")" +
                    shares + R"(","wallet":{"from_name":"a","passphrase":"p"}})");
  };
  struct Case {
    std::string hash, account, shares;
    int code;
    std::string error;  // plain text, or the message of a wrapped record when wrapped
    bool wrapped;
  };
  for (const auto& c : std::vector<Case>{
           {"", kAlice, "a:1000", 400, "datahash is empty", true},
           {"QmBought", kAlice, "a:1000", 400, "current account has payed for datahash", false},
           {"QmOwn", kAlice, "a:1000", 400, "current account has payed for datahash", false},
           {"QmNew", "zuln1bad", "a:1000", 400, "parse account error", true},
           {"QmNew", kAlice, "a:500-b:499", 400, "Illegal share account", false},
           {"QmNew", kAlice, "a:y", 400, "parse string to number error", false},
           {"QmNew", kAlice, "a:1e100001", 400, "parse string to number error", false},
           {"QmNew", kAlice, "a:1000", 404, "query chain infor errors", false},  // no engine behind
       }) {
    auto r = mortgage(c.hash, c.account, c.shares);
    EXPECT_EQ(r.code, c.code) << c.hash << " " << r.body;
    EXPECT_EQ(c.wrapped ? r.record()["message"].get<std::string>() : r.error(), c.error) << r.body;
  }
  EXPECT_EQ(services->dbs.bl()->Query(SqlText("SELECT count(*) FROM mortg_for_copyright"))->rows[0][0],
            platform::sql::Value(int64_t(0)));
}

TEST_F(EconomicsTest, MiningQueriesAnswerTheirFormsWithoutAChain) {
  auto bad = Post("/copyright/miningStage", R"({"copyright_price":"abc"})");
  EXPECT_EQ(bad.code, 400);
  EXPECT_EQ(bad.error(),
            R"({"status":"0","message":"datahash price not right","mortgage_stage":"","mortgage_amount":"","mortgage_status":"0"})");
  EXPECT_EQ(Post("/copyright/miningStage", "not json").error().rfind("failed to decode JSON payload: ", 0), 0u);
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/copyright/miningStage"}, {"GET", "/copyright/mortgAmount"},
           {"GET", "/copyright/mortgAccount/zuln1x"}, {"GET", "/copyright/mortgAccountDay/18"},
           {"GET", "/copyright/copyrightMortgageInfor"}}) {
    auto r = Serve(method, path, R"({"copyright_price":"10"})");
    EXPECT_EQ(r.code, 404) << path;
    EXPECT_EQ(r.error(), "query chain infor errors") << path;
  }
}

TEST_F(EconomicsTest, CertificateRoutesCheckBeforeAskingTheChain) {
  const std::string sign(130, '1');  // hexadecimal, 65 bytes, recovers no key
  auto activate = [&](const std::string& account, const std::string& signature, const std::string& cons) {
    return Post("/copyright/activateCertNode", R"({"account":")" + account + R"(","sign":")" + signature +
                                                   R"(","message":"hello","cons_addr":")" + cons + R"("})");
  };
  auto empty = activate("", sign, "");
  EXPECT_EQ(empty.code, 400);
  EXPECT_EQ(empty.error(), R"({"status":"0","message":"account can not be empty","data":""})");
  auto badAccount = activate("zuln1bad", sign, "");
  EXPECT_EQ(badAccount.code, 400);
  EXPECT_TRUE(badAccount.record().is_discarded());  // plain: the address decoder's own text
  EXPECT_FALSE(badAccount.error().empty());
  for (const std::string& s : {std::string("zz"), sign, std::string(128, '1')}) {
    EXPECT_EQ(activate(kAlice, s, "").record()["message"], "verification error");
  }
  EXPECT_EQ(Post("/copyright/queryCertNodeInfor", R"({"sign":"00","message":"m"})").error(),
            R"({"status":"0","message":"verification error","address":"","Data":{"validator_pubkey":"","account":""}})");
  auto byCons = [&](const std::string& cons) {
    return Post("/copyright/queryCertByConAddr", R"({"con_addr":")" + cons + R"("})");
  };
  EXPECT_EQ(byCons("").record()["message"], "con address can not empty");
  EXPECT_EQ(byCons("zuln1x").record()["message"], "con address is invalid");
  auto unreachable = byCons("  ");  // blanks read as the empty address, and the chain is asked
  EXPECT_EQ(unreachable.code, 404);
  EXPECT_EQ(unreachable.record()["message"], "query chain infor errors");
}

// --- community reward and transfer up to the chain

TEST_F(EconomicsTest, CommunityRewardValidatesItsBaseRequest) {
  auto r = Post("/copyright/distribution/community/rewards", R"({"base_req":{"from":")" + kAlice + R"("}})");
  EXPECT_EQ(r.code, 401);
  EXPECT_EQ(r.error(), "chain-id required but not specified");
  auto both = Post("/copyright/distribution/community/rewards",
                   R"({"base_req":{"from":")" + kAlice +
                       R"(","chain_id":"c","fees":[{"denom":"kqz","amount":"1"}],"gas_prices":[{"denom":"kqz","amount":"1"}]}})");
  EXPECT_EQ(both.error(), "cannot provide both fees and gas prices");
  auto noChain = Post("/copyright/distribution/community/rewards",
                      R"({"base_req":{"from":" )" + kAlice + R"( ","chain_id":"c"}})");
  EXPECT_EQ(noChain.code, 400);  // the trimmed sender passes; the parameters cannot be read

  // The wallet belongs to the request record: one that does not decode fails the decoding itself,
  // before the base request is judged or the chain is asked.
  const std::string undecodable = "failed to decode JSON payload: json: cannot unmarshal number into Go struct field "
                                  "Wallet.wallet.from_name of type string";
  for (const std::string& base : {R"({"from":")" + kAlice + R"("})",
                                 R"({"from":")" + kAlice + R"(","chain_id":"copyright"})"}) {
    auto r = Post("/copyright/distribution/community/rewards",
                  R"({"base_req":)" + base + R"(,"wallet":{"from_name":7,"passphrase":"p"}})");
    EXPECT_EQ(r.code, 400) << base;
    EXPECT_EQ(r.error(), undecodable) << base;
  }
  // A readable wallet changes nothing about the checks that follow.
  auto withWallet = Post("/copyright/distribution/community/rewards",
                         R"({"base_req":{"from":")" + kAlice + R"("},"wallet":{"from_name":"a","passphrase":"p"}})");
  EXPECT_EQ(withWallet.code, 401);
  EXPECT_EQ(withWallet.error(), "chain-id required but not specified");
}

TEST_F(EconomicsTest, TransferChecksInItsFixedOrder) {
  chain::sensitive::PublishSystem(chain::sensitive::BuildSensitiveMap({"badword"}));
  auto transfer = [&](const std::string& amount, const std::string& fee, const std::string& memo,
                      const std::string& to) {
    return Post("/copyright/transfer", R"({"base_req":{"from":")" + kAlice + R"(","chain_id":"copyright","memo":")" +
                                           memo + R"(","fees":[)" + fee + R"(]},"from":")" + kAlice +
                                           R"(","to":")" + to + R"(","amount":")" + amount + R"("})");
  };
  auto kqz = [](const std::string& amount) { return R"({"denom":"kqz","amount":")" + amount + R"("})"; };
  struct Case {
    std::string amount, fee, memo, to;
    int code;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"1.5kqz", kqz("0.003"), "", "zuln1bad", 400, "parse account error"},
           {"1.5kqz", kqz("0.003"), "b a d w o r d", kAlice, 400, "contain sensitive words"},
           {"1.5kqz", "", "", kAlice, 400, "fee can not be zero"},
           {"1.5kqz", kqz("0"), "", kAlice, 400, "fee can not be zero"},
           {"1.5kqz", kqz("x"), "", kAlice, 400, "parse string to number error"},
           {"1.kqz", kqz("0.003"), "", kAlice, 400, "parse coin error"},
           {"1kqz,2abc", kqz("0.01"), "", kAlice, 400, "parse coin error"},
           {"1.5kqz", kqz("0.0029"), "", kAlice, 400, "fee is too less"},
           {"1.5kqz", kqz("0.0"), "", kAlice, 400, "fee is too less"},
           {"1.5kqz", R"({"denom":"abc","amount":"0.003"})", "", kAlice, 400, "parse coin error"},
           {"1.5kqz", kqz("0.003"), "", kAlice, 400, "query chain infor errors"},  // the balance needs the chain
       }) {
    auto r = transfer(c.amount, c.fee, c.memo, c.to);
    EXPECT_EQ(r.code, c.code) << c.amount << " " << c.fee << " " << r.body;
    EXPECT_EQ(r.error(), c.error) << c.amount << " " << c.fee;
  }
  auto noChainId = Post("/copyright/transfer", R"({"base_req":{"from":")" + kAlice + R"("}})");
  EXPECT_EQ(noChainId.code, 401);
  EXPECT_EQ(services->dbs.bl()->Query(SqlText("SELECT count(*) FROM trade_infor"))->rows[0][0],
            platform::sql::Value(int64_t(0)));
}

// --- income statistics

int64_t Cst(int year, int month, int day, int hour = 12) {
  return platform::gotext::Time::Date(year, month, day, hour, 0, 0, 0, platform::gotext::Zone::CST()).UnixSeconds();
}

std::vector<std::string> Keys(const IncomeKeys& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) {
    EXPECT_EQ(v, "0");
    out.push_back(k);
  }
  return out;
}

TEST(IncomeKeys, PeriodsCountBackOnTheCalendarOfTheFixedZone) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Keys(createDayKey(3, Cst(2026, 3, 1, 0))), (V{"2026-02-27", "2026-02-28", "2026-03-01"}));
  EXPECT_EQ(Keys(createDayKey(0, Cst(2026, 3, 1))), (V{"2026-03-01"}));
  // 23:30 UTC on 31 March is already 1 April in the zone.
  EXPECT_EQ(Keys(createDayKey(1, Cst(2026, 4, 1, 7) - 1800)), (V{"2026-04-01"}));
  EXPECT_EQ(Keys(createMonthKey(4, Cst(2026, 3, 31))), (V{"2025-12", "2026-01", "2026-02", "2026-03"}));
  EXPECT_EQ(Keys(createMonthKey(-1, Cst(2026, 3, 31))), (V{"2026-03"}));
  // 1 January 2027 is a Friday: it belongs to ISO week 53 of 2026.
  EXPECT_EQ(Keys(createWeekKey(3, Cst(2027, 1, 1))), (V{"2026-51", "2026-52", "2026-53"}));
  EXPECT_EQ(Keys(createWeekKey(2, Cst(2026, 1, 5))), (V{"2026-01", "2026-02"}));
  EXPECT_TRUE(createWeekKey(0, Cst(2026, 1, 5)).empty());
}

TEST(IncomeKeys, TheQueriesReadBetweenOneAndAThousandPeriods) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (const auto& [size, periods] : std::vector<std::pair<int64_t, int64_t>>{
           {kMin, 1}, {-1, 1}, {0, 1}, {1, 1}, {7, 7}, {1000, 1000}, {1001, 1000}}) {
    EXPECT_EQ(IncomePeriods(size), periods) << size;
  }
}

TEST_F(EconomicsTest, IncomeChartFillsThreeSeriesAndFailsOnAFailedQuery) {
  const int64_t now = NowUnix();
  const int64_t day = 86400;
  Exec(SqlText("INSERT INTO trade_infor (txhash, facc, tacc, token, amount, status, tradeType, createTimeStamp) "
               "VALUES ('a', 'x', ?, 'kqz', '1.5', 1, 'copyright-share', ?), "
               "('b', 'x', ?, 'kqz', '0.0000015', 1, 'copyright-share', ?), "
               "('c', 'x', ?, 'kqz', '2', 1, 'bonus', ?), "
               "('d', 'x', ?, 'kqz', '9', 2, 'bonus', ?), "
               "('e', 'x', ?, 'kqz', '3', 1, 'delegate-reward', ?), "
               "('f', 'x', ?, 'kqz', '7', 1, 'bonus', ?)",
               kAlice, now, kAlice, now, kAlice, now - day, kAlice, now, kAlice, now, kAlice, now - 40 * day));
  auto ask = [&](const std::string& size, const std::string& type) {
    return Post("/copyright/incomeData",
                R"({"account":")" + kAlice + R"(","page_size":")" + size + R"(","gather_type":")" + type + R"("})");
  };
  auto r = ask("7", "1");
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(r.j()["status"], "1");
  auto data = json::parse(r.j()["data"].get<std::string>());
  ASSERT_EQ(data.size(), 3u);
  EXPECT_EQ(r.j()["data"].get<std::string>().rfind(R"({"copyright_data":)", 0), 0u);
  const std::string today = platform::gotext::Time::Unix(now, 0, platform::gotext::Zone::CST()).Format("2006-01-02");
  const std::string yesterday =
      platform::gotext::Time::Unix(now - day, 0, platform::gotext::Zone::CST()).Format("2006-01-02");
  for (const char* series : {"copyright_data", "share_data", "pos_data"}) EXPECT_EQ(data[series].size(), 7u);
  EXPECT_EQ(data["copyright_data"][today], "1.500002");  // 1.5000015 rounded half to even
  EXPECT_EQ(data["share_data"][yesterday], "2.000000");
  EXPECT_EQ(data["share_data"][today], "0");  // the failed bonus does not count
  EXPECT_EQ(data["pos_data"][today], "3.000000");

  auto months = json::parse(ask("3", "3").j()["data"].get<std::string>());
  EXPECT_EQ(months["pos_data"].size(), 3u);
  auto weeks = json::parse(ask("2", "2").j()["data"].get<std::string>());
  ASSERT_EQ(weeks["pos_data"].size(), 2u);
  for (const auto& [key, value] : weeks["pos_data"].items()) {
    auto t = platform::gotext::Time::Parse("2006-01-02", key);
    ASSERT_TRUE(t) << key;
    EXPECT_EQ(t->Clock().weekday, 1) << key;  // Mondays
  }
  EXPECT_EQ(json::parse(ask("9", "9").j()["data"].get<std::string>())["pos_data"].size(), 9u);  // as days
  EXPECT_EQ(json::parse(ask("5000", "1").j()["data"].get<std::string>())["pos_data"].size(), 1000u);

  // A size below 1 keys the current day or month only (no week at all), and the queries read one
  // period, not all of them.
  for (const char* size : {"0", "-1", "-9223372036854775808"}) {
    auto days = json::parse(ask(size, "1").j()["data"].get<std::string>());
    EXPECT_EQ(days["copyright_data"], json({{today, "1.500002"}})) << size;
    EXPECT_EQ(days["share_data"], json({{today, "0"}})) << size;
    EXPECT_EQ(json::parse(ask(size, "3").j()["data"].get<std::string>())["pos_data"].size(), 1u) << size;
    EXPECT_EQ(json::parse(ask(size, "2").j()["data"].get<std::string>())["pos_data"].size(), 0u) << size;
  }

  auto bare = Post("/copyright/incomeData", R"({"account":")" + kAlice + R"(","page_size":7,"gather_type":"1"})");
  EXPECT_EQ(bare.code, 400);
  EXPECT_EQ(bare.error().rfind("failed to decode JSON payload: ", 0), 0u);
  EXPECT_EQ(Post("/copyright/incomeData", R"({"account":"zuln1bad","page_size":"7","gather_type":"1"})").error(),
            R"({"status":"0","message":"parse account error","data":""})");
  // A query that fails is reported, not shown as a chart of zeros.
  RemoveIndexFile();
  auto failed = ask("7", "1");
  EXPECT_EQ(failed.code, 400);
  EXPECT_EQ(failed.error(), R"({"status":"0","message":"database error","data":""})");
}

}  // namespace
}  // namespace chain::node::client::rest

// The staking routes driven through the router over real index files (SQLite in a temporary
// folder) seeded with rows; no engine behind the client context, so the transaction routes are
// checked up to the first step that asks the chain.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <sys/statvfs.h>

#include "chain/db/db.h"
#include "chain/node/app.h"
#include "chain/node/client/rest/errors.h"
#include "chain/node/client/rest/rest.h"
#include "chain/node/client/rest/staking.h"
#include "engine/crypto/ed25519/ed25519.h"
#include "framework/types/address.h"
#include "platform/encoding/base64.h"
#include "platform/http/body_reader.h"
#include "platform/http/recorder.h"
#include "platform/testing/temp_dir.h"

namespace chain::node::client::rest {
namespace {

namespace fs = std::filesystem;
namespace ft = framework::types;
using nlohmann::json;

struct Reply {
  int code = 0;
  std::string body;
  json j() const { return json::parse(body, nullptr, false); }
  // The Response envelope's data, decoded.
  json data() const {
    auto d = platform::encoding::Base64Decode(j()["data"].get<std::string>());
    return d ? json::parse(std::string(d->begin(), d->end()), nullptr, false) : json();
  }
};

std::string Acc(uint8_t b) { return ft::AccAddress(platform::Bytes(20, b)).String(); }
std::string Val(uint8_t b) { return ft::ValAddress(platform::Bytes(20, b)).String(); }

class StakingRest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitApp(); }

  StakingRest() {
    cdc = MakeCodec();
    ctx.Codec = cdc.get();
    auto s = std::make_shared<Services>();
    s->dbs = chain::db::IndexDbs::initDb(chain::db::MakePaths(dir.path), false);
    services = s;
    RegisterRoutesWith(ctx, router, "copyright", services);
  }
  ~StakingRest() override { services.reset(); }

  Reply Serve(const std::string& method, const std::string& target, const std::string& body = "") {
    platform::http::Request req;
    req.method = method;
    EXPECT_TRUE(req.SetTarget(target));
    req.SetBody(std::make_unique<platform::http::StringBodyReader>(body));
    platform::http::ResponseRecorder w;
    router.ServeHTTP(req, w);
    return {w.Code(), w.Body()};
  }
  Reply Post(const std::string& target, const json& body) { return Serve("POST", target, body.dump()); }
  // A list route with {"Data": data}.
  Reply List(const std::string& route, const json& data) {
    return Post("/copyright/delegators/" + route, json{{"Data", data}});
  }

  void Exec(const platform::sql::SqlText& stmt) {
    auto r = services->dbs.bl()->Exec(stmt);
    ASSERT_TRUE(r) << r.error().Text();
  }
  void Delegation(const std::string& val, const std::string& acc, int64_t status, const std::string& amount) {
    Exec(platform::sql::SqlText("INSERT INTO delegation (validatorAddress, account, token, amount, shares, status, "
                                "deleTime, txhash, blocknum, errmsg, createTimeStamp, type) "
                                "VALUES (?, ?, 'kqz', ?, ?, ?, '2026-01-01 00:00:00', 'TX', 7, '', 100, 0)",
                                val, acc, amount, amount, status));
  }
  void Reward(const std::string& val, const std::string& del, const std::string& amount, int64_t status) {
    Exec(platform::sql::SqlText("INSERT INTO delegation_reward (validatorAddress, delegatorAddress, token, amount, "
                                "status, blocknum, createTimeStamp) VALUES (?, ?, 'kqz', ?, ?, 3, 5)",
                                val, del, amount, status));
  }

  // The "base_req" and "wallet" of a transaction body signed by `from`.
  static json TxBody(const std::string& from) {
    return json{{"base_req",
                 {{"from", from},
                  {"chain_id", "copyright"},
                  {"fees", json::array({{{"denom", "kqz"}, {"amount", "1"}}})}}},
                {"wallet", {{"from_name", "w"}, {"passphrase", "p"}}}};
  }

  platform::testing::TempDir dir{"zuln-staking-rest"};
  std::unique_ptr<platform::amino::Codec> cdc;
  CLIContext ctx;
  std::shared_ptr<Services> services;
  platform::http::Router router;
};

void ExpectEnvelopeFailure(const Reply& r, const std::string& info) {
  EXPECT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(r.j()["status"], "0") << r.body;
  EXPECT_EQ(r.j()["info"], info) << r.body;
  EXPECT_EQ(r.j()["data"], platform::encoding::Base64Encode(platform::ToBytes("{}")));
  EXPECT_EQ(r.j()["total"], "0");
}

TEST_F(StakingRest, DelegationListFiltersPagesAndWritesRowsByFieldName) {
  const std::string a = Acc(1), b = Acc(2), v1 = Val(9), v2 = Val(8);
  for (int i = 0; i < 12; ++i) Delegation(i % 2 ? v1 : v2, a, 1, std::to_string(i));
  Delegation(v1, a, 0, "pending");
  Delegation(v1, a, 2, "failed");
  Delegation(v1, b, 1, "other");

  auto all = List("delegationList", {{"delAddr", a}});
  ASSERT_EQ(all.code, 200);
  EXPECT_EQ(all.j()["status"], "1");
  EXPECT_EQ(all.j()["info"], "");
  EXPECT_EQ(all.j()["total"], "12");  // only rows on chain, whatever the page
  auto rows = all.data();
  ASSERT_EQ(rows.size(), 10u);  // the default page size
  EXPECT_EQ(rows[0]["Amount"], "11");  // newest first
  EXPECT_EQ(rows[9]["Amount"], "2");
  // nlohmann sorts keys; the order on the wire is checked on the raw text.
  auto raw = platform::encoding::Base64Decode(all.j()["data"].get<std::string>());
  const std::string text(raw->begin(), raw->end());
  EXPECT_EQ(text.substr(0, text.find("\"Amount\"")), "[{\"Uid\":12,\"ValidatorAddress\":\"" + v1 + "\",\"Account\":\"" + a +
                                                          "\",\"Token\":\"kqz\",");
  EXPECT_NE(text.find("\"Status\":1,\"DeleTime\":\"2026-01-01 00:00:00\",\"Txhash\":\"TX\",\"BlockNum\":7,"
                      "\"Errmsg\":\"\",\"CreateTimeStamp\":100,\"Type\":0}"),
            std::string::npos)
      << text;

  struct Case {
    json data;
    size_t rows;
    std::string total;
    std::string firstAmount;
  };
  const Case cases[] = {
      {{{"delAddr", a}, {"page", "2"}, {"pageSize", "5"}}, 5, "12", "6"},
      {{{"delAddr", a}, {"page", "0"}, {"pageSize", "5"}}, 5, "12", "11"},
      {{{"delAddr", a}, {"page", "-3"}, {"pageSize", "5"}}, 5, "12", "11"},
      {{{"delAddr", a}, {"pageSize", "0"}}, 10, "12", "11"},  // below 1: the default
      {{{"delAddr", a}, {"pageSize", "-1"}}, 10, "12", "11"},
      {{{"delAddr", a}, {"page", "3"}, {"pageSize", "5"}}, 2, "12", "1"},
      {{{"delAddr", a}, {"page", "99999999999999999"}, {"pageSize", "1000"}}, 0, "12", ""},  // no overflow
      {{{"delAddr", a}, {"valAddr", v1}}, 6, "6", "11"},
      {{{"valAddr", v1}}, 7, "7", "other"},  // every delegator of the validator
      {{{"delAddr", Acc(3)}}, 0, "0", ""},
  };
  for (const auto& c : cases) {
    auto r = List("delegationList", c.data);
    ASSERT_EQ(r.j()["status"], "1") << c.data.dump() << r.body;
    EXPECT_EQ(r.j()["total"], c.total) << c.data.dump();
    ASSERT_EQ(r.data().size(), c.rows) << c.data.dump();
    if (c.rows) {
      EXPECT_EQ(r.data()[0]["Amount"], c.firstAmount) << c.data.dump();
    } else {
      EXPECT_EQ(r.data(), json::array()) << c.data.dump();
    }
  }
  // A page read again right after the replay confirms a row, adds one or removes one shows it.
  struct Change {
    std::function<void()> write;
    std::string total, firstAmount;
  };
  const Change changes[] = {
      {[&] { Exec(platform::sql::SqlText("update delegation set status = 1 where amount = 'pending'")); }, "13",
       "pending"},
      {[&] { Delegation(v2, a, 1, "newest"); }, "14", "newest"},
      {[&] { Exec(platform::sql::SqlText("delete from delegation where amount = 'newest'")); }, "13", "pending"},
  };
  for (const auto& c : changes) {
    c.write();
    auto r = List("delegationList", {{"delAddr", a}});
    EXPECT_EQ(r.j()["total"], c.total);
    ASSERT_FALSE(r.data().empty());
    EXPECT_EQ(r.data()[0]["Amount"], c.firstAmount);
  }
}

TEST_F(StakingRest, PageSizeAboveAThousandReadsAThousand) {
  Exec(platform::sql::SqlText(
      "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 1005) "
      "INSERT INTO delegation_slash (validatorAddress, account, amount, blocknum, createTimeStamp) "
      "SELECT ?, ?, '1', x, x FROM n",
      Val(9), Acc(1)));
  auto r = List("delegationSlashList", {{"delAddr", Acc(1)}, {"pageSize", "1000000"}});
  EXPECT_EQ(r.j()["total"], "1005");
  EXPECT_EQ(r.data().size(), 1000u);
}

TEST_F(StakingRest, ListsKeepTheirOwnStatusFiltersColumnsAndErrorTexts) {
  const std::string a = Acc(1), v = Val(9);
  Exec(platform::sql::SqlText("INSERT INTO delegation_slash (validatorAddress, account, amount, blocknum, "
                              "createTimeStamp) VALUES (?, ?, '0.5', 4, 6)",
                              v, a));
  for (int status : {0, 1, 2}) {
    Exec(platform::sql::SqlText("INSERT INTO undelegation (validatorAddress, account, token, amount, shares, status, "
                                "createTime, txhash, blocknum, errmsg, finishTime, createTimeStamp) "
                                "VALUES (?, ?, 'kqz', '1', '1', ?, 't', ?, 2, '', 9, 8)",
                                v, a, status, "U" + std::to_string(status)));
    Reward(v, a, "0.25", status);
  }
  auto slash = List("delegationSlashList", {{"delAddr", a}});
  EXPECT_EQ(slash.j()["total"], "1");
  EXPECT_EQ(slash.data()[0], json::parse(R"({"Uid":1,"ValidatorAddress":")" + v + R"(","Account":")" + a +
                                         R"(","Amount":"0.5","BlockNum":4,"CreateTimeStamp":6})"));
  auto unbonding = List("unbonding_delegationList", {{"delAddr", a}});
  EXPECT_EQ(unbonding.j()["total"], "1");  // pending and failed rows left out
  EXPECT_EQ(unbonding.data()[0]["Txhash"], "U1");
  EXPECT_EQ(unbonding.data()[0]["FinishTime"], 9);
  auto rewards = List("rewardList", {{"delAddr", a}});
  EXPECT_EQ(rewards.j()["total"], "3");  // every status
  EXPECT_EQ(rewards.data()[0]["DelegatorAddress"], a);
  EXPECT_TRUE(rewards.data()[0].contains("WidthDrawTime"));
  // The key "data" in lower case is read like "Data".
  auto lower = Post("/copyright/delegators/rewardList", json{{"data", {{"delAddr", a}}}});
  EXPECT_EQ(lower.j()["total"], "3");

  struct Case {
    std::string route;
    json data;
    std::string info;
  };
  const Case cases[] = {
      {"delegationSlashList", {{"delAddr", a}, {"page", "x"}}, "pageSize is invalid"},
      {"delegationSlashList", {{"delAddr", a}, {"pageSize", "x"}}, "pageSize is invalid"},
      {"delegationList", {{"delAddr", a}, {"page", "1.5"}}, "page is invalid"},
      {"delegationList", {{"delAddr", a}, {"pageSize", "x"}}, "page is invalid"},
      {"unbonding_delegationList", {{"delAddr", a}, {"page", "x"}}, "format string to int error"},
      {"unbonding_delegationList", {{"delAddr", a}, {"pageSize", "x"}}, "format string to int error"},
      {"rewardList", {{"delAddr", a}, {"page", "x"}}, "format string to int error"},
      {"rewardList", {{"delAddr", a}, {"pageSize", "x"}}, "page is invalid"},
      {"rewardList", json::object(), "account can not be empty"},
      {"delegationList", {{"delAddr", ""}, {"valAddr", ""}}, "account can not be empty"},
      {"queryValidatorsByDelAddr", {{"valAddr", v}}, "account can not be empty"},
  };
  for (const auto& c : cases) ExpectEnvelopeFailure(List(c.route, c.data), c.info);
  for (const std::string route : {"delegationList", "queryValidatorsByDelAddr", "rewardList"}) {
    ExpectEnvelopeFailure(Serve("POST", "/copyright/delegators/" + route, "not json"), "parse param error");
    ExpectEnvelopeFailure(Serve("POST", "/copyright/delegators/" + route, R"({"Data":{"delAddr":5}})"),
                          "parse param error");
  }
}

TEST_F(StakingRest, ValidatorsOfADelegatorAreItsOnChainValidatorsOnce) {
  const std::string a = Acc(1);
  Delegation(Val(9), a, 1, "1");
  Delegation(Val(9), a, 1, "2");
  Delegation(Val(8), a, 1, "3");
  Delegation(Val(7), a, 0, "4");  // pending: not yet a validator of the account
  auto r = List("queryValidatorsByDelAddr", {{"delAddr", a}});
  EXPECT_EQ(r.j()["status"], "1");
  EXPECT_EQ(r.j()["total"], "2");
  auto list = r.data();
  std::set<std::string> got(list.begin(), list.end());
  EXPECT_EQ(got, (std::set<std::string>{Val(9), Val(8)}));
  auto none = List("queryValidatorsByDelAddr", {{"delAddr", Acc(5)}});
  EXPECT_EQ(none.data(), json::array());
  EXPECT_EQ(none.j()["total"], "0");
}

TEST_F(StakingRest, RewardTotalSumsEveryRowOfThePairWithSixDigits) {
  const std::string a = Acc(1), v = Val(9);
  const std::string path = "/copyright/delegators/rewardTotal/" + v + "/" + a;
  auto none = Serve("POST", path);
  EXPECT_EQ(none.code, 200);
  EXPECT_EQ(none.j(), json::parse(R"({"status":"1","message":"","total":"0"})")) << none.body;
  Reward(v, a, "0.5", 1);
  Reward(v, a, "0.25", 0);
  Reward(Val(8), a, "100", 1);  // another validator
  Reward(v, Acc(2), "100", 1);  // another delegator
  EXPECT_EQ(Serve("POST", path).j()["total"], "0.750000");
  // A broken index answers 400 with the record as the error text.
  Exec(platform::sql::SqlText("DROP TABLE delegation_reward"));
  auto broken = Serve("POST", path);
  EXPECT_EQ(broken.code, 400);
  EXPECT_EQ(json::parse(broken.j()["error"].get<std::string>()),
            json::parse(R"({"status":"0","message":"database error","total":""})"));
}

TEST(StakingSums, IndexSumTextsReadAsDecimalsWithSixDigitsHalfToEven) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  const Case cases[] = {{"0.75", "0.750000"},         {"0.7500000000000001", "0.750000"},
                        {"1.5e-7", "0.000000"},       {"2.5e-6", "0.000002"},
                        {"3.5e-6", "0.000004"},       {"1e+21", "1000000000000000000000.000000"},
                        {"1.75E1", "17.500000"},      {"12", "12.000000"},
                        {"abc", std::nullopt},        {"", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(SumText6(c.in), c.out) << c.in;
}

TEST(StakingDisk, DiskSizeCountsEachBlockDeviceFileSystemOnce) {
  platform::testing::TempDir dir("zuln-disk");
  fs::create_directories(dir.path / "a b");
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(dir.path.c_str(), &vfs), 0);
  const uint64_t size = uint64_t(vfs.f_blocks) * vfs.f_frsize;
  std::string spaced = (dir.path / "a b").string();
  spaced.replace(spaced.find(' '), 1, "\\040");
  std::ofstream(dir.path / "mounts") << "/dev/sda1 " << dir.path.string() << " ext4 rw 0 0\n"
                                     << "/dev/sda1 " << spaced << " ext4 rw 0 0\n"        // the same file system
                                     << "tmpfs /tmp tmpfs rw 0 0\n"                        // no block device
                                     << "proc /proc proc rw 0 0\n"
                                     << "/dev/sdb1 " << (dir.path / "gone").string() << " ext4 rw 0 0\n"
                                     << "garbage\n";
  auto info = GetDiskInfo(dir.path / "mounts");
  EXPECT_EQ(info.size, size);
  EXPECT_GT(info.size, 0u);
  EXPECT_LE(info.free, info.size);
  auto none = GetDiskInfo(dir.path / "missing");
  EXPECT_EQ(none.size, 0u);
  EXPECT_EQ(none.free, 0u);
}

TEST_F(StakingRest, TransactionRoutesRefuseBadRequestsBeforeAskingTheChain) {
  const std::string a = Acc(1), v = Val(1);
  auto pub = engine::crypto::ed25519::GenPrivKeyFromSeed(platform::Bytes(32, 7)).PubKey();
  auto conspub = ft::Bech32ifyPubKey(ft::Bech32PubKeyTypeConsPub, *pub);
  ASSERT_TRUE(conspub.has_value());
  auto create = [&](const std::string& amount, const std::string& moniker, const std::string& delegator,
                    const std::string& key) {
    json body = TxBody(a);
    body["delegator_address"] = delegator;
    body["validator_pub_address"] = key;
    body["amount"] = amount;
    body["Description"] = {{"moniker", moniker}};
    body["Commission"] = {{"rate", "0.1"}, {"max_rate", "0.2"}, {"max_change_rate", "0.01"}};
    body["MinSelfDelegation"] = "1";
    return body;
  };
  auto delegate = [&](const std::string& key, const std::string& amount, const std::string& delegator,
                      const std::string& validator) {
    json body = TxBody(a);
    body["delegator_address"] = delegator;
    body["validator_address"] = validator;
    body[key] = amount;
    return body;
  };
  const std::string threeByte = "\xe4\xb8\xad";  // one character, three bytes
  std::string moniker72;
  for (int i = 0; i < 24; ++i) moniker72 += threeByte;
  struct Case {
    std::string path;
    json body;
    int code;
    std::string error;
  };
  const std::string c = "/copyright/validator/create";
  const std::string d = "/copyright/delegators/" + a + "/delegations";
  const std::string u = "/copyright/delegators/" + a + "/unbonding_delegations";
  const Case cases[] = {
      {c, create("50kqz", "m", a, "zulnvalconspub1bad"), 400, "parse valitor error"},
      {c, create("50.0000001kqz", "m", a, *conspub), 400, "parse coin error"},
      {c, create("fifty", "m", a, *conspub), 400, "parse coin error"},
      {c, create("49.999999kqz", "m", a, *conspub), 400, "validator min mortgage amount"},
      {c, create("50kqz", std::string(71, 'm'), a, *conspub), 400, "validator description length error"},
      {c, create("50kqz", moniker72, a, *conspub), 400, "validator description length error"},
      // 70 bytes pass, and so does exactly 50 kqz: the next check (the delegator) answers.
      {c, create("50kqz", std::string(70, 'm'), "zuln1nothing", *conspub), 400, "parse account error"},
      {d, delegate("amount", "12500000", "zuln1nothing", v), 400, "parse account error"},
      {d, delegate("amount", "12500000.5", a, v), 400, "delegation coin less then min"},
      {d, delegate("amount", "12500000", a, "zulnvaloper1nothing"), 400, "parse valitor error"},
      {d, delegate("amount", "0", a, v), 400, "valid chain request error"},
      {u, delegate("shares", "1", "zuln1nothing", v), 400, "parse account error"},
      {u, delegate("shares", "0.000001", a, v), 400, "delegation coin less then min"},
      {u, delegate("shares", "1", a, "bad"), 400, "parse valitor error"},
      {"/copyright/validator/zulnvaloper1bad/unjail", TxBody(a), 500, "parse account error"},
      // The sender is checked as received: blanks that the base request's own check trims away stay.
      {"/copyright/validator/" + v + "/unjail", TxBody(" " + a), 400, "parse account error"},
      {"/copyright/validator/" + Val(2) + "/unjail", TxBody(a), 401, "must use own validator address"},
      {"/copyright/delegators/zuln1bad/rewards/" + v, TxBody(a), 400, "parse account error"},
      {"/copyright/delegators/" + a + "/rewards/bad", TxBody(a), 400, "parse validator address error"},
      {"/copyright/validators/bad/rewards", TxBody(a), 400, "parse valitor error"},
      {c, json{{"base_req", {{"from", a}}}}, 401, "chain-id required but not specified"},
  };
  for (const auto& k : cases) {
    auto r = Post(k.path, k.body);
    EXPECT_EQ(r.code, k.code) << k.path << " " << k.body.dump() << " " << r.body;
    EXPECT_EQ(r.j()["error"], k.error) << k.path << " " << k.body.dump();
  }
  // A wallet that does not decode fails the decoding, with the decoder's text, before the base
  // request is judged (here it also lacks its chain id).
  const std::string badWallet =
      "failed to decode JSON payload: json: cannot unmarshal number into Go struct field Wallet.wallet.from_name of "
      "type string";
  for (const std::string& path : {c, d, "/copyright/validator/" + v + "/unjail",
                                  "/copyright/delegators/" + a + "/rewards/" + v}) {
    json body = delegate("amount", "12500000", a, v);
    body["wallet"] = {{"from_name", 5}};
    body["base_req"].erase("chain_id");
    auto r = Post(path, body);
    EXPECT_EQ(r.code, 400) << path << " " << r.body;
    EXPECT_EQ(r.j()["error"], badWallet) << path;
  }
  auto garbage = Serve("POST", d, "{not json");
  EXPECT_EQ(garbage.code, 400);
  EXPECT_EQ(garbage.j()["error"].get<std::string>().rfind("failed to decode JSON payload: ", 0), 0u) << garbage.body;
}

TEST_F(StakingRest, QueryRoutesRefuseBadAddressesAndHeights) {
  const std::string a = Acc(1), v = Val(1);
  auto detail = [&](const json& data, const std::string& query = "") {
    return Post("/copyright/delegators/detail" + query, json{{"Data", data}});
  };
  ExpectEnvelopeFailure(detail({{"delAddr", "zuln1bad"}, {"valAddr", v}}), "bench32编码委托地址失败");
  ExpectEnvelopeFailure(detail({{"delAddr", a}, {"valAddr", "bad"}}), "bench32编码验证器地址失败");
  ExpectEnvelopeFailure(Serve("POST", "/copyright/delegators/detail", "[]"), "parse param error");
  auto negative = detail({{"delAddr", a}, {"valAddr", v}}, "?height=-1");
  EXPECT_EQ(negative.code, 400);
  EXPECT_EQ(negative.j()["error"], "height must be equal or greater than zero");
  auto text = detail({{"delAddr", a}, {"valAddr", v}}, "?height=abc");
  EXPECT_EQ(text.code, 400);
  EXPECT_NE(text.j()["error"].get<std::string>().find("invalid syntax"), std::string::npos) << text.body;

  auto report = [&](const json& data, const std::string& query = "") {
    return Post("/copyright/validator/posMinerReportForm" + query, json{{"Data", data}});
  };
  auto badDel = report({{"delAddr", "zuln1bad"}, {"valAddr", v}});
  EXPECT_EQ(badDel.j()["status"], "0");
  EXPECT_FALSE(badDel.j()["info"].get<std::string>().empty());
  auto reportHeight = report({{"delAddr", a}, {"valAddr", v}}, "?height=-1");
  EXPECT_EQ(reportHeight.code, 400);
  EXPECT_EQ(reportHeight.j()["error"], "height must be equal or greater than zero");

  auto get = Serve("GET", "/copyright/distribution/zuln1bad/rewards/" + v);
  EXPECT_EQ(get.code, 400);
  auto post = Post("/copyright/distribution/" + a + "/rewards/bad", TxBody(a));
  EXPECT_EQ(post.code, 400);
  EXPECT_FALSE(post.j()["error"].get<std::string>().empty());
}

}  // namespace
}  // namespace chain::node::client::rest

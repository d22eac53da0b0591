#include "chain/db/blockchain/replay.h"

#include <gtest/gtest.h>

#include "chain/db/blockchain/events.h"
#include "chain/db/blockchain/queries.h"
#include "chain/db/blockchain/tables.h"
#include "chain/db/client/sequence.h"
#include "chain/db/log.h"
#include "platform/encoding/base64.h"
#include "platform/json/writer.h"
#include "platform/sql/orm.h"
#include "platform/testing/temp_dir.h"

namespace chain::db::blockchain {
namespace {

namespace sql = platform::sql;
using platform::testing::TempDir;
using Attrs = std::vector<std::pair<std::string, std::string>>;

struct Ev {
  std::string type;
  Attrs attrs;
};

// The `events` text as the end block writes it.
std::string EventsJson(const std::vector<Ev>& events) {
  platform::json::Writer w;
  w.BeginArray();
  for (const auto& e : events) {
    w.BeginObject();
    w.Key("type");
    w.String(e.type);
    w.Key("attributes");
    w.BeginArray();
    for (const auto& [k, v] : e.attrs) {
      w.BeginObject();
      w.Key("key");
      w.String(platform::encoding::Base64Encode(platform::AsBytes(k)));
      w.Key("value");
      if (v.empty()) {
        w.Null();
      } else {
        w.String(platform::encoding::Base64Encode(platform::AsBytes(v)));
      }
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  return *w.Finish();
}

std::string StatusJson(const std::map<std::string, int>& status) {
  platform::json::Writer w;
  w.BeginObject();
  for (const auto& [h, v] : status) {
    w.Key(h);
    w.Int(v);
  }
  w.EndObject();
  return *w.Finish();
}

const std::string kAlice = "zuln1qypqxpq9qcrsszg2pvxq6rs0zqg3yyc5lzv7xu";
const std::string kBob = "zuln1x5wgh6vwye60wv3dtshs9dmqggwfx2ldk5cvqu";
const std::string kRes = "zuln1resourceaccountxxxxxxxxxxxxxxxxxxxxxx";
const std::string kH1 = std::string(63, 'A') + "1";
const std::string kH2 = std::string(63, 'A') + "2";
const std::string kH3 = std::string(63, 'A') + "3";

Attrs Create(const std::string& hash, const std::string& datahash, const std::string& creator,
             const std::string& rate) {
  return {{"txhash", hash},        {"datahash", datahash}, {"prehash", "QmPre"},
          {"resourceType", "2"},   {"price", "5.000000"},  {"creator", creator},
          {"title", "song"},       {"files", "[\"a\"]"},   {"size", "1234"},
          {"creteTime", "1600"},   {"password", "pw"},     {"token", "kqz"},
          {"rate", rate},          {"fee", "1"},           {"author", "au"},
          {"finish_time", "7"},    {"publish_time", "8"},  {"origin_datahash", ""},
          {"ext", "{}"},           {"publish_price", "2.000000"}, {"to", kRes}};
}

class ReplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dbs = IndexDbs::initDb(MakePaths(dir.path), false);
    ASSERT_TRUE(dbs.Bl() && dbs.Cl());
    bl = *dbs.Bl();
    env.dbs = dbs;
    env.blockTime = 1609646400;
    env.nowText = [] { return std::string("2021-01-03 12:00:05"); };
    env.balance = [this](std::string_view acc) {
      auto it = balances.find(std::string(acc));
      return it == balances.end() ? std::string("0.000000") : it->second;
    };
    env.settings.SystemTradeAccount = "zuln1system";
  }
  void Store(int64_t height, const std::vector<Ev>& events, const std::map<std::string, int>& status) {
    BlockEvents b;
    b.BlockNum = height;
    b.Events = EventsJson(events);
    b.Status = StatusJson(status);
    b.CreateTimeStamp = 1;
    ASSERT_TRUE(sql::Insert(*bl, b));
  }
  // Runs the replay as the application does: one transaction, then the guard release.
  void Run(int64_t height) {
    chain::node::IndexBatch batch;
    auto after = Block2Db(height, env, batch);
    auto r = bl->Transaction([&]() -> platform::Result<void> {
      for (const auto& w : batch.writes()) {
        if (auto x = w(*bl); !x) return x;
      }
      return {};
    });
    ASSERT_TRUE(r) << r.error().Text();
    after();
  }
  int64_t Count(const std::string& table) {
    auto rows = bl->Query(sql::SqlText("select name from sqlite_master where type='table'"));
    for (const auto& r : rows->rows) {
      if (sql::ValueText(r[0]) != table) continue;
      if (table == "copyright") return *sql::Count<Copyright>(*bl);
      if (table == "trade_infor") return *sql::Count<TradeInfor>(*bl);
      if (table == "txhash_infor") return *sql::Count<TxhashInfor>(*bl);
      if (table == "bindinfo") return *sql::Count<BindInfor>(*bl);
      if (table == "delegation") return *sql::Count<Delegation>(*bl);
      if (table == "delegation_reward") return *sql::Count<DelegationAward>(*bl);
      if (table == "undelegation") return *sql::Count<UnDelegation>(*bl);
    }
    return -1;
  }
  TempDir dir;
  IndexDbs dbs;
  sql::Database* bl = nullptr;
  ReplayEnv env;
  std::map<std::string, std::string> balances{{kAlice, "12.500000"}, {kBob, "3.000000"}};
};

TEST_F(ReplayTest, RegistrationsOfThisNodeAndAnotherBothConfirm) {
  // Alice's registration was sent by this node: its pending row and guard exist.
  Copyright pending;
  pending.DataHash = "QmA";
  pending.Creator = kAlice;
  pending.Txhash = kH1;
  pending.Title = "as the REST server wrote it";
  pending.ChargeRate = "0.2";
  ASSERT_TRUE(sql::Insert(*bl, pending));
  ASSERT_TRUE(bl->Exec("insert into bindinfo(creator,id) values(?,?),(?,?)", kAlice, "a", kBob, "b"));
  auto claim = client::TakeSequence(**dbs.Cl(), kAlice, 4, 100);
  ASSERT_TRUE(claim && client::ConfirmSequence(**dbs.Cl(), *claim, kH1, 100));

  Store(10, {{"copyright-create", Create(kH1, "QmA", kAlice, "0.2")},
             {"copyright-create", Create(kH2, "QmB", kBob, "0.3")},
             {"withdraw-community-reward", {{"txhash", kH3}}},
             {"copyright-create", {{"txhash", kH3}, {"error", "SendCoins error"}}}},
        {{kH1, 1}, {kH2, 1}, {kH3, 0}});
  Run(10);

  auto a = QueryCopyrightByDataHashAndCreator(*bl, "QmA", kAlice);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Status, 1);
  EXPECT_EQ(a->BlockNum, 10);
  EXPECT_EQ(a->Title, "as the REST server wrote it");
  EXPECT_EQ(a->UpdateTime, "2021-01-03 12:00:05");
  EXPECT_EQ(a->PublishPrice, "2.000000");
  auto b = QueryCopyrightByDataHashAndCreator(*bl, "QmB", kBob);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Status, 1);
  EXPECT_EQ(b->Title, "song");
  EXPECT_EQ(b->ResourceType, 2);
  EXPECT_EQ(b->Size, 1234);
  EXPECT_EQ(b->CreateTimeInt, 1600);
  EXPECT_EQ(b->CreateTimeStamp, 1609646400);
  EXPECT_EQ(b->CreateTime, "2021-01-03 12:00:05");
  EXPECT_EQ(b->PersonSensiStatus, 1);  // the system list is not loaded yet
  EXPECT_EQ(b->SysSensiStatus, 0);

  auto charge = sql::Find<TradeInfor>(*bl, sql::Where("txhash = ?", kH2));
  ASSERT_TRUE(charge);
  ASSERT_EQ(charge->size(), 1u);
  EXPECT_EQ((*charge)[0].TradeType, "publish");
  EXPECT_EQ((*charge)[0].Tacc, kRes);
  EXPECT_EQ((*charge)[0].FromBalance, "3.000000");
  EXPECT_EQ((*charge)[0].ToBalance, "2.000000");
  EXPECT_EQ((*charge)[0].Time, "2021-01-03 12:00:00");  // block time, UTC+8
  EXPECT_EQ(QueryBindInforByAccount(*bl, kBob)->RateAverage, "0.3");

  // Results: the last event of a hash decides its text.
  auto results = sql::Find<TxhashInfor>(*bl, {}, {.order = {sql::Asc("txhash")}});
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 3u);
  EXPECT_EQ((*results)[0].Status, 1);
  EXPECT_EQ((*results)[0].RawLog, "");
  EXPECT_EQ((*results)[2].Status, 0);
  EXPECT_EQ((*results)[2].RawLog, "SendCoins error");
  EXPECT_EQ((*results)[2].CreateTimeStamp, 1609646400);

  // The guard was released after the commit.
  auto seq = sql::Get<client::UserSequence>(**dbs.Cl(), sql::Where("tx_hash = ?", kH1));
  ASSERT_TRUE(seq && *seq);
  EXPECT_EQ((*seq)->Status, 1);
}

TEST_F(ReplayTest, SecondReplayOfAHeightRepeatsNothing) {
  ASSERT_TRUE(bl->Exec("insert into bindinfo(creator,id) values(?,?)", kAlice, "a"));
  Store(11, {{"copyright-create", Create(kH1, "QmA", kAlice, "0.2")},
             {"coin-transfer", {{"txhash", kH2}, {"from", kAlice}, {"to", kBob}, {"token", "kqz"},
                                {"amount", "1.000000"}, {"memo", "m"}, {"fee", "0.1"}}},
             {"copyright-delegate", {{"txhash", kH3}, {"validatorAddr", "zulnvaloper1v"},
                                     {"delegateAccount", kAlice}, {"delegateAmount", "100.000000"},
                                     {"delegateShares", "100.000000"}}}},
        {{kH1, 1}, {kH2, 1}, {kH3, 1}});
  Run(11);
  std::map<std::string, int64_t> counts;
  for (const char* t : {"copyright", "trade_infor", "txhash_infor", "delegation"}) counts[t] = Count(t);
  EXPECT_EQ(counts["trade_infor"], 3);
  Run(11);
  for (const auto& [t, n] : counts) EXPECT_EQ(Count(t), n) << t;
}

TEST_F(ReplayTest, EditReplayedTwiceKeepsTheResourceRow) {
  Copyright own;
  own.DataHash = "QmE";
  own.Creator = kAlice;
  own.Status = 1;
  own.Txhash = kH1;
  own.Files = "[\"f\"]";
  own.DownloadNum = 4;
  ASSERT_TRUE(sql::Insert(*bl, own));
  // The edit endpoint's pending row: refused by the pair's uniqueness, so store it under another
  // creator text the way a second account's edit of the same hash would leave it.
  Copyright editorRow;
  editorRow.DataHash = "QmE";
  editorRow.Creator = kAlice + "x";
  editorRow.Txhash = kH2;
  editorRow.Remark = "editor";
  ASSERT_TRUE(sql::Insert(*bl, editorRow));
  Attrs edit{{"txhash", kH2}, {"datahash", "QmE"}, {"price", "9.000000"}, {"title", "new"},
             {"creator", kAlice}, {"token", "kqz"}, {"rate", "0.5"}, {"fee", "1"},
             {"author", "au2"}, {"finish_time", "70"}, {"publish_time", "80"}};
  // Two blocks carry the same edit event text; the second stands for a block executed again
  // without its height recorded.
  Store(12, {{"copyright-editor", edit}}, {{kH2, 1}});
  Run(12);
  ASSERT_TRUE(bl->Exec("delete from txhash_infor"));
  Run(12);
  auto row = QueryCopyrightByDataHashAndCreator(*bl, "QmE", kAlice);
  ASSERT_TRUE(row) << row.error().Text();
  EXPECT_EQ(row->Txhash, kH2);
  EXPECT_EQ(row->Title, "new");
  EXPECT_EQ(row->Price, "9.000000");
  EXPECT_EQ(row->FinishTime, 70);
  EXPECT_EQ(row->Files, "[\"f\"]");
  EXPECT_EQ(row->DownloadNum, 4);
  EXPECT_EQ(Count("copyright"), 1);  // the pending row went, the resource stayed
}

TEST_F(ReplayTest, DeletionMarksEveryRowAndWritesBothTrades) {
  ASSERT_TRUE(bl->Exec("insert into copyright(datahash,creator,status,downloadNum) values"
                       "('QmD',?,1,5),('QmD',?,1,2),('QmK',?,1,3)",
                       kAlice, kBob, kAlice));
  ASSERT_TRUE(bl->Exec("insert into bindinfo(creator,id,downloadNum) values(?,?,8)", kAlice, "a"));
  Store(13, {{"copyright-delete", {{"txhash", kH1}, {"datahash", "QmD"}, {"price", "0.5"},
                                   {"token", "kqz"}, {"creator", kAlice}, {"from", kRes},
                                   {"publish_price", "2.000000"}}}},
        {{kH1, 1}});
  Run(13);
  EXPECT_EQ(*sql::Count<Copyright>(*bl, sql::Where("status = 3")), 2);
  EXPECT_EQ(QueryBindInforByAccount(*bl, kAlice)->DownloadNum, 3);
  auto trades = sql::Find<TradeInfor>(*bl, sql::Where("txhash = ?", kH1), {.order = {sql::Asc("uid")}});
  ASSERT_TRUE(trades);
  ASSERT_EQ(trades->size(), 2u);
  EXPECT_EQ((*trades)[0].TradeType, "delete");
  EXPECT_EQ((*trades)[0].Tacc, "zuln1system");
  EXPECT_EQ((*trades)[0].Fee, "0.5");
  EXPECT_EQ((*trades)[1].TradeType, "unpublish");
  EXPECT_EQ((*trades)[1].Facc, kRes);
  EXPECT_EQ((*trades)[1].ToBalance, "12.500000");
}

TEST_F(ReplayTest, BindingTransferAndStakingRows) {
  // The transfer route's pending row on this node.
  TradeInfor pendingTransfer;
  pendingTransfer.Txhash = kH2;
  pendingTransfer.Remark = "route memo";
  ASSERT_TRUE(sql::Insert(*bl, pendingTransfer));
  const std::string kH4 = std::string(63, 'A') + "4", kH5 = std::string(63, 'A') + "5";
  const std::string kH6 = std::string(63, 'A') + "6";
  Store(14,
        {{"bind-account", {{"txhash", kH1}, {"id", "user1"}, {"intro", "hi"}, {"creator", kAlice}}},
         {"coin-transfer", {{"txhash", kH2}, {"from", kAlice}, {"to", kBob}, {"token", "kqz"},
                            {"amount", "1.000000"}, {"memo", "m"}, {"fee", "0.1"}}},
         {"delegator-unbonded", {{"txhash", kH3}, {"validAddress", "zulnvaloper1v"},
                                 {"unbondedAccount", kAlice}, {"amount", "5.000000"},
                                 {"finishTime", "not a number"}, {"shares", "5.000000"}}},
         {"delegator-reward", {{"txhash", kH4}, {"from", "zulnvaloper1v"}, {"to", kAlice},
                               {"token", "kqz"}, {"amount", "0.300000"}}},
         {"delegator-reward", {{"txhash", kH4}, {"from", "zulnvaloper1v"}, {"to", kAlice},
                               {"token", "stake"}, {"amount", "0.100000"}}},
         {"validator-reward", {{"txhash", kH5}, {"validator", "zulnvaloper1v"}, {"to", kBob},
                               {"token", "kqz"}, {"amount", "0.200000"}}},
         {"validator_create", {{"txhash", kH6}, {"validator", "zulnvaloper1w"},
                               {"delegator", kBob}, {"token", "kqz"}, {"amount", "10.000000"},
                               {"shares", "10.000000"}}}},
        {{kH1, 1}, {kH2, 1}, {kH3, 1}, {kH4, 1}, {kH5, 1}, {kH6, 1}});
  testing::internal::CaptureStdout();
  Run(14);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("transferLogic"), std::string::npos);
  EXPECT_EQ(out.find("insertSql"), std::string::npos);  // this node's pending row was confirmed

  auto bind = QueryBindInforByAccount(*bl, kAlice);
  ASSERT_TRUE(bind);
  EXPECT_EQ(bind->Id, "user1");
  EXPECT_EQ(bind->Status, 1);
  EXPECT_EQ(bind->Txhash, kH1);
  EXPECT_EQ(bind->RateAverage, "0");
  auto transfer = sql::Find<TradeInfor>(*bl, sql::Where("txhash = ?", kH2));
  ASSERT_EQ(transfer->size(), 1u);
  EXPECT_EQ((*transfer)[0].Status, 1);
  EXPECT_EQ((*transfer)[0].Remark, "route memo");
  EXPECT_EQ((*transfer)[0].ToBalance, "3.000000");
  EXPECT_EQ((*transfer)[0].FromBalance, "12.500000");
  auto unbond = sql::Find<UnDelegation>(*bl);
  ASSERT_EQ(unbond->size(), 1u);
  EXPECT_EQ((*unbond)[0].FinishTime, 0);
  auto rewards = sql::Find<DelegationAward>(*bl, {}, {.order = {sql::Asc("uid")}});
  ASSERT_EQ(rewards->size(), 3u);
  EXPECT_EQ((*rewards)[2].ValidatorAddress, "zulnvaloper1v");
  EXPECT_EQ((*rewards)[2].DelegatorAddress, kBob);
  auto commission = sql::Find<TradeInfor>(*bl, sql::Where("txhash = ?", kH5));
  ASSERT_EQ(commission->size(), 1u);
  EXPECT_EQ((*commission)[0].Remark, "佣金");
  EXPECT_EQ((*commission)[0].TradeType, "delegate-reward");
  auto created = sql::Find<Delegation>(*bl, sql::Where("txhash = ?", kH6));
  ASSERT_EQ(created->size(), 1u);
  EXPECT_EQ((*created)[0].DeleTime, "2021-01-03 12:00:05");

  // A second binding of the same account rewrites the row in place and records the fee.
  const std::string kH7 = std::string(63, 'A') + "7";
  Store(15, {{"bind-pay", {{"txhash", kH7}, {"from", kAlice}, {"token", "kqz"}, {"amount", "10"}}},
             {"bind-account", {{"txhash", kH7}, {"id", "user2"}, {"intro", ""}, {"creator", kAlice}}}},
        {{kH7, 1}});
  Run(15);
  auto rebound = QueryBindInforByAccount(*bl, kAlice);
  EXPECT_EQ(rebound->Uid, bind->Uid);
  EXPECT_EQ(rebound->Id, "user2");
  EXPECT_EQ(rebound->Txhash, kH1);
  EXPECT_EQ(rebound->PersonSensiStatus, 0);
  auto fee = sql::Find<TradeInfor>(*bl, sql::Where("txhash = ?", kH7));
  ASSERT_EQ(fee->size(), 1u);
  EXPECT_EQ((*fee)[0].Fee, "10");
  EXPECT_EQ((*fee)[0].Amount, "0");
  EXPECT_EQ((*fee)[0].TradeType, "bind-pay");
}

TEST_F(ReplayTest, BadRowsAreLoggedAndSkipped) {
  struct Case {
    std::string events, status;
  };
  const Case cases[] = {
      {"not json", "{}"},
      {R"([{"type":"coin-transfer","attributes":[{"key":"!!","value":"x"}]}])", "{}"},
      {"[]", R"({"A":2})"},
      {"[]", "[1]"},
      {R"({"type":"x"})", "{}"},
  };
  int64_t height = 100;
  for (const auto& c : cases) {
    BlockEvents b;
    b.BlockNum = height;
    b.Events = c.events;
    b.Status = c.status;
    ASSERT_TRUE(sql::Insert(*bl, b));
    Run(height++);
  }
  // An event without attributes, an offer that is not an object and amounts that are no
  // numbers are skipped or written as text, never a crash.
  Store(height, {{"copyright-create", {}},
                 {"coin-transfer", {{"txhash", kH1}, {"from", "nobody"}, {"amount", "lots"}}}},
        {{kH1, 1}});
  Run(height);
  EXPECT_EQ(Count("txhash_infor"), 1);
  auto t = sql::Find<TradeInfor>(*bl);
  ASSERT_EQ(t->size(), 1u);
  EXPECT_EQ((*t)[0].FromBalance, "0.000000");  // no such account
}

TEST(ReplayBasicsTest, BalanceTextsAndSensitiveMarks) {
  EXPECT_EQ(BalanceText("12500000"), "12.500000");
  EXPECT_EQ(BalanceText("0"), "0.000000");
  EXPECT_EQ(BalanceText("7"), "0.000007");
  EXPECT_EQ(BalanceText("1000000"), "1.000000");
  EXPECT_EQ(SensitiveUnloaded(""), (std::pair<int, int>{0, 0}));
  EXPECT_EQ(SensitiveUnloaded("x"), (std::pair<int, int>{0, 1}));
  auto ev = DecodeEvents(R"([{"type":"t","attributes":[{"key":"YQ==","value":null},{"key":"YQ==","value":"Yg=="}]},{}])");
  ASSERT_TRUE(ev);
  ASSERT_EQ(ev->size(), 2u);
  EXPECT_EQ(ArrayToMap((*ev)[0]).at("a"), "b");
  EXPECT_FALSE(DecodeEvents(R"([{"attributes":[{"key":"YQ"}]}])"));  // padding is required
  EXPECT_TRUE(DecodeEvents("null")->empty());
}

}  // namespace
}  // namespace chain::db::blockchain

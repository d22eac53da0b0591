#include "chain/db/blockchain/replay.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>

#include "chain/db/blockchain/events.h"
#include "chain/db/blockchain/queries.h"
#include "chain/db/blockchain/tables.h"
#include "chain/db/client/sequence.h"
#include "chain/db/log.h"
#include "framework/types/address.h"
#include "framework/types/coin.h"
#include "framework/x/auth/keeper/keeper.h"
#include "framework/x/auth/types/codec.h"
#include "framework/x/params/keeper.h"
#include "framework/x/testutil/init.h"
#include "framework/x/testutil/store_fixture.h"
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

// Account addresses of 20 equal bytes.
const std::string& Addr(uint8_t b) {
  static std::map<uint8_t, std::string> made;
  auto it = made.find(b);
  if (it == made.end()) it = made.emplace(b, framework::types::AccAddress(platform::Bytes(20, b)).String()).first;
  return it->second;
}
const std::string& Alice() { return Addr(1); }
const std::string& Bob() { return Addr(2); }
const std::string& Res() { return Addr(3); }
const std::string& Carol() { return Addr(4); }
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
          {"ext", "{}"},           {"publish_price", "2.000000"}, {"to", Res()}};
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
  std::map<std::string, std::string> balances{{Alice(), "12.500000"}, {Bob(), "3.000000"}};
};

// A registration's resource type reaches the integer column as the value it reads back: decimal
// digits as they are, any other text (another client may still sign "video", which the chain
// takes) as the client's one type, the same value the repair of an older build's text rows
// writes; so an index replayed from events and one repaired at start agree.
TEST_F(ReplayTest, ResourceTypesAreStoredAsTheIntegerTheyReadBackAs) {
  struct Case {
    std::string text;
    int64_t stored;
  };
  const std::vector<Case> cases = {{"2", 2}, {"0", 0}, {"video", kClientResourceType}, {"1x", kClientResourceType},
                                   {"", kClientResourceType}, {"-5", kClientResourceType}, {"+5", kClientResourceType}, {"99999999999999999999", kClientResourceType}};
  std::vector<Ev> events;
  std::map<std::string, int> status;
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string hash = std::string(62, 'C') + std::to_string(10 + i);
    Attrs attrs = Create(hash, "QmType" + std::to_string(i), Bob(), "0.3");
    for (auto& [k, v] : attrs) {
      if (k == "resourceType") v = cases[i].text;
    }
    events.push_back({"copyright-create", attrs});
    status[hash] = 1;
  }
  Store(10, events, status);
  Run(10);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("resource type \"" + cases[i].text + "\"");
    auto row = QueryCopyrightByDataHashAndCreator(*bl, "QmType" + std::to_string(i), Bob());
    ASSERT_TRUE(row) << row.error().Text();
    EXPECT_EQ(row->ResourceType, cases[i].stored);
  }
  EXPECT_EQ(*sql::Count<Copyright>(*bl, sql::Where("typeof(resourceType) != 'integer'")), 0);
}

TEST_F(ReplayTest, RegistrationsOfThisNodeAndAnotherBothConfirm) {
  // Alice's registration was sent by this node: its pending row and guard exist.
  Copyright pending;
  pending.DataHash = "QmA";
  pending.Creator = Alice();
  pending.Txhash = kH1;
  pending.Title = "as the REST server wrote it";
  pending.ChargeRate = "0.2";
  ASSERT_TRUE(sql::Insert(*bl, pending));
  ASSERT_TRUE(bl->Exec("insert into bindinfo(creator,id) values(?,?),(?,?)", Alice(), "a", Bob(), "b"));
  auto claim = client::TakeSequence(**dbs.Cl(), Alice(), 4, 100);
  ASSERT_TRUE(claim && client::ConfirmSequence(**dbs.Cl(), *claim, kH1, 100));

  Store(10, {{"copyright-create", Create(kH1, "QmA", Alice(), "0.2")},
             {"copyright-create", Create(kH2, "QmB", Bob(), "0.3")},
             {"withdraw-community-reward", {{"txhash", kH3}}},
             {"copyright-create", {{"txhash", kH3}, {"error", "SendCoins error"}}}},
        {{kH1, 1}, {kH2, 1}, {kH3, 0}});
  Run(10);

  auto a = QueryCopyrightByDataHashAndCreator(*bl, "QmA", Alice());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Status, 1);
  EXPECT_EQ(a->BlockNum, 10);
  EXPECT_EQ(a->Title, "as the REST server wrote it");
  EXPECT_EQ(a->UpdateTime, "2021-01-03 12:00:05");
  EXPECT_EQ(a->PublishPrice, "2.000000");
  auto b = QueryCopyrightByDataHashAndCreator(*bl, "QmB", Bob());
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
  EXPECT_EQ((*charge)[0].Tacc, Res());
  EXPECT_EQ((*charge)[0].FromBalance, "3.000000");
  EXPECT_EQ((*charge)[0].ToBalance, "2.000000");
  EXPECT_EQ((*charge)[0].Time, "2021-01-03 12:00:00");  // block time, UTC+8
  EXPECT_EQ(QueryBindInforByAccount(*bl, Bob())->RateAverage, "0.3");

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
  ASSERT_TRUE(bl->Exec("insert into bindinfo(creator,id) values(?,?)", Alice(), "a"));
  Store(11, {{"copyright-create", Create(kH1, "QmA", Alice(), "0.2")},
             {"coin-transfer", {{"txhash", kH2}, {"from", Alice()}, {"to", Bob()}, {"token", "kqz"},
                                {"amount", "1.000000"}, {"memo", "m"}, {"fee", "0.1"}}},
             {"copyright-delegate", {{"txhash", kH3}, {"validatorAddr", "zulnvaloper1v"},
                                     {"delegateAccount", Alice()}, {"delegateAmount", "100.000000"},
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
  own.Creator = Alice();
  own.Status = 1;
  own.Txhash = kH1;
  own.Files = "[\"f\"]";
  own.DownloadNum = 4;
  ASSERT_TRUE(sql::Insert(*bl, own));
  // The edit endpoint's pending row: refused by the pair's uniqueness, so store it under another
  // creator text the way a second account's edit of the same hash would leave it.
  Copyright editorRow;
  editorRow.DataHash = "QmE";
  editorRow.Creator = Alice() + "x";
  editorRow.Txhash = kH2;
  editorRow.Remark = "editor";
  ASSERT_TRUE(sql::Insert(*bl, editorRow));
  Attrs edit{{"txhash", kH2}, {"datahash", "QmE"}, {"price", "9.000000"}, {"title", "new"},
             {"creator", Alice()}, {"token", "kqz"}, {"rate", "0.5"}, {"fee", "1"},
             {"author", "au2"}, {"finish_time", "70"}, {"publish_time", "80"}};
  // Two blocks carry the same edit event text; the second stands for a block executed again
  // without its height recorded.
  Store(12, {{"copyright-editor", edit}}, {{kH2, 1}});
  Run(12);
  ASSERT_TRUE(bl->Exec("delete from txhash_infor"));
  Run(12);
  auto row = QueryCopyrightByDataHashAndCreator(*bl, "QmE", Alice());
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
                       Alice(), Bob(), Alice()));
  ASSERT_TRUE(bl->Exec("insert into bindinfo(creator,id,downloadNum) values(?,?,8)", Alice(), "a"));
  Store(13, {{"copyright-delete", {{"txhash", kH1}, {"datahash", "QmD"}, {"price", "0.5"},
                                   {"token", "kqz"}, {"creator", Alice()}, {"from", Res()},
                                   {"publish_price", "2.000000"}}}},
        {{kH1, 1}});
  Run(13);
  EXPECT_EQ(*sql::Count<Copyright>(*bl, sql::Where("status = 3")), 2);
  EXPECT_EQ(QueryBindInforByAccount(*bl, Alice())->DownloadNum, 3);
  auto trades = sql::Find<TradeInfor>(*bl, sql::Where("txhash = ?", kH1), {.order = {sql::Asc("uid")}});
  ASSERT_TRUE(trades);
  ASSERT_EQ(trades->size(), 2u);
  EXPECT_EQ((*trades)[0].TradeType, "delete");
  EXPECT_EQ((*trades)[0].Tacc, "zuln1system");
  EXPECT_EQ((*trades)[0].Fee, "0.5");
  EXPECT_EQ((*trades)[1].TradeType, "unpublish");
  EXPECT_EQ((*trades)[1].Facc, Res());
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
        {{"bind-account", {{"txhash", kH1}, {"id", "user1"}, {"intro", "hi"}, {"creator", Alice()}}},
         {"coin-transfer", {{"txhash", kH2}, {"from", Alice()}, {"to", Bob()}, {"token", "kqz"},
                            {"amount", "1.000000"}, {"memo", "m"}, {"fee", "0.1"}}},
         {"delegator-unbonded", {{"txhash", kH3}, {"validAddress", "zulnvaloper1v"},
                                 {"unbondedAccount", Alice()}, {"amount", "5.000000"},
                                 {"finishTime", "not a number"}, {"shares", "5.000000"}}},
         {"delegator-reward", {{"txhash", kH4}, {"from", "zulnvaloper1v"}, {"to", Alice()},
                               {"token", "kqz"}, {"amount", "0.300000"}}},
         {"delegator-reward", {{"txhash", kH4}, {"from", "zulnvaloper1v"}, {"to", Alice()},
                               {"token", "stake"}, {"amount", "0.100000"}}},
         {"validator-reward", {{"txhash", kH5}, {"validator", "zulnvaloper1v"}, {"to", Bob()},
                               {"token", "kqz"}, {"amount", "0.200000"}}},
         {"validator_create", {{"txhash", kH6}, {"validator", "zulnvaloper1w"},
                               {"delegator", Bob()}, {"token", "kqz"}, {"amount", "10.000000"},
                               {"shares", "10.000000"}}}},
        {{kH1, 1}, {kH2, 1}, {kH3, 1}, {kH4, 1}, {kH5, 1}, {kH6, 1}});
  testing::internal::CaptureStdout();
  Run(14);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("transferLogic"), std::string::npos);
  EXPECT_EQ(out.find("insertSql"), std::string::npos);  // this node's pending row was confirmed

  auto bind = QueryBindInforByAccount(*bl, Alice());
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
  EXPECT_EQ((*rewards)[2].DelegatorAddress, Bob());
  auto commission = sql::Find<TradeInfor>(*bl, sql::Where("txhash = ?", kH5));
  ASSERT_EQ(commission->size(), 1u);
  EXPECT_EQ((*commission)[0].Remark, "佣金");
  EXPECT_EQ((*commission)[0].TradeType, "delegate-reward");
  auto created = sql::Find<Delegation>(*bl, sql::Where("txhash = ?", kH6));
  ASSERT_EQ(created->size(), 1u);
  EXPECT_EQ((*created)[0].DeleTime, "2021-01-03 12:00:05");

  // A second binding of the same account rewrites the row in place and records the fee.
  const std::string kH7 = std::string(63, 'A') + "7";
  Store(15, {{"bind-pay", {{"txhash", kH7}, {"from", Alice()}, {"token", "kqz"}, {"amount", "10"}}},
             {"bind-account", {{"txhash", kH7}, {"id", "user2"}, {"intro", ""}, {"creator", Alice()}}}},
        {{kH7, 1}});
  Run(15);
  auto rebound = QueryBindInforByAccount(*bl, Alice());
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


TEST_F(ReplayTest, PurchasesSharesAndTheSplit) {
  // The purchase endpoint's pending row on this node.
  TradeInfor pendingDown;
  pendingDown.Txhash = kH1;
  pendingDown.Facc = Bob();
  pendingDown.Tacc = Res();
  pendingDown.Amount = "5.000000";
  pendingDown.TradeType = "down";
  ASSERT_TRUE(InsertTradeRequest(*bl, pendingDown));
  ASSERT_TRUE(bl->Exec("insert into copyright(datahash,creator,status,downloadNum) values('QmP',?,1,2)", Alice()));
  ASSERT_TRUE(bl->Exec("insert into bindinfo(creator,id,downloadNum) values(?,'a',2)", Alice()));
  balances[Carol()] = "1.500000";
  // The begin block could not pay Carol's part.
  env.failedPayments[{kH1, 0, Carol()}] = "insufficient account funds";
  std::string offer = "{\"" + Carol() + "\":\"1.500000\",\"creator\":\"7.000000\",\"" + Bob() + "\":\"1.500000\"}";
  Store(20,
        {{"copyright-down", {{"txhash", kH1}, {"datahash", "QmP"}, {"downer", Bob()}, {"price", "5.000000"},
                             {"creator", Alice()}, {"token", "kqz"}, {"datahashAccount", Res()}}},
         {"copyright-size-offer", {{"txhash", kH1}, {"datahash", "QmP"},
                                   {"offerAccount", "{\"" + Bob() + "\":1000,\"" + Carol() + "\":250}"}}},
         {"copyright-down-bonus-offer", {{"txhash", kH1}, {"from", Alice()}, {"creator", Alice()},
                                         {"token", "kqz"}, {"offerAccount", offer}}},
         {"copyright-down-bonus-offer", {{"txhash", kH1}, {"from", Alice()}, {"creator", Alice()},
                                         {"token", "kqz"}, {"offerAccount", "[1,2]"}}},
         {"copyright-down-mortg", {{"txhash", kH2}, {"datahash", "QmP"}, {"downer", Bob()},
                                   {"price", "5.000000"}, {"creator", Alice()}, {"token", "kqz"}}},
         {"copyright-down", {{"txhash", kH3}, {"error", "datahash not exist"}}}},
        {{kH1, 1}, {kH2, 1}, {kH3, 0}});
  Run(20);
  auto down = sql::Find<TradeInfor>(*bl, sql::Where("txhash = ?", kH1).And("tradeType = 'down'"));
  ASSERT_EQ(down->size(), 1u);
  EXPECT_EQ((*down)[0].Status, 1);
  EXPECT_EQ((*down)[0].Tacc, Res());  // the pending row keeps its own columns
  EXPECT_EQ((*down)[0].FromBalance, "3.000000");
  EXPECT_EQ(*sql::Count<DataBuyList>(*bl), 2);  // the purchase and the mortgage purchase
  EXPECT_EQ(QueryCopyrightByDataHash(*bl, "QmP")->DownloadNum, 4);
  EXPECT_EQ(QueryBindInforByAccount(*bl, Alice())->DownloadNum, 4);
  auto shares = sql::Find<AccountShare>(*bl, {}, {.order = {sql::Asc("share_size")}});
  ASSERT_EQ(shares->size(), 2u);
  EXPECT_EQ((*shares)[0].ShareSize, 250);
  EXPECT_EQ((*shares)[1].ShareSize, 1000);
  EXPECT_EQ((*shares)[1].TxHash, kH1);

  // The split: members in byte order, the creator's part as "copyright-share", Carol's unpaid
  // part with status 2 and the payment's error; the bad offer wrote nothing.
  auto split = sql::Find<TradeInfor>(
      *bl, sql::Where("txhash = ?", kH1).And("tradeType IN ('bonus','copyright-share')"),
      {.order = {sql::Asc("uid")}});
  ASSERT_EQ(split->size(), 3u);
  EXPECT_EQ((*split)[0].Tacc, Alice());  // the member "creator" sorts first
  EXPECT_EQ((*split)[0].TradeType, "copyright-share");
  EXPECT_EQ((*split)[0].Amount, "7.000000");
  EXPECT_EQ((*split)[0].ToBalance, "12.500000");
  EXPECT_EQ((*split)[0].Status, 1);
  EXPECT_EQ((*split)[1].Tacc, Bob());
  EXPECT_EQ((*split)[1].TradeType, "bonus");
  EXPECT_EQ((*split)[1].Status, 1);
  EXPECT_EQ((*split)[2].Tacc, Carol());
  EXPECT_EQ((*split)[2].Status, 2);
  EXPECT_EQ((*split)[2].Errmsg, "insufficient account funds");
  EXPECT_EQ((*split)[2].ToBalance, "1.500000");
  EXPECT_EQ((*split)[0].Facc, "zuln1system");
}

// A failed split payment is found by its member of the award map: the creator's part and a
// serving part of the same account are two payments, and an address written in capitals in the
// contribution list is paid to its lower-case form but shown under its own text.
TEST_F(ReplayTest, FailedSplitPaymentsAreMatchedByMember) {
  std::string upperCarol = Carol();
  for (auto& ch : upperCarol) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  using chain::node::DueOutcome;
  env.failedPayments = FailedPayments({DueOutcome{kH1, "creator", Alice(), "insufficient account funds"},
                                       DueOutcome{kH1, Alice(), Alice(), ""},
                                       DueOutcome{kH1, upperCarol, Carol(), "insufficient account funds"}});
  const std::string offer = "{\"" + upperCarol + "\":\"1.000000\",\"creator\":\"7.000000\",\"" + Alice() +
                            "\":\"2.000000\"}";
  Store(21,
        {{"copyright-down-bonus-offer", {{"txhash", kH1}, {"from", Res()}, {"creator", Alice()},
                                         {"token", "kqz"}, {"offerAccount", offer}}}},
        {{kH1, 1}});
  Run(21);
  auto rows = sql::Find<TradeInfor>(*bl, sql::Where("txhash = ?", kH1), {.order = {sql::Asc("uid")}});
  ASSERT_EQ(rows->size(), 3u);
  std::map<std::pair<std::string, std::string>, int64_t> status;
  for (const auto& r : *rows) status[{r.TradeType, r.Tacc}] = r.Status;
  EXPECT_EQ((status[{"copyright-share", Alice()}]), 2);
  EXPECT_EQ((status[{"bonus", Alice()}]), 1);
  EXPECT_EQ((status[{"bonus", upperCarol}]), 2);
}

// Two splits of one transaction that name the same member: each row shows its own payment, the
// n-th award event of the transaction matching the begin block's n-th split.
TEST_F(ReplayTest, FailedSplitPaymentsAreMatchedBySplitOfTheTransaction) {
  using chain::node::DueOutcome;
  struct Case {
    const char* name;
    std::vector<DueOutcome> outcomes;
    int64_t first, second;  // Bob's two rows, in event order
  };
  const std::string err = "insufficient account funds";
  const std::vector<Case> cases{
      {"second failed", {{kH1, Bob(), Bob(), "", 0}, {kH1, Bob(), Bob(), err, 1}}, 1, 2},
      {"first failed", {{kH1, Bob(), Bob(), err, 0}, {kH1, Bob(), Bob(), "", 1}}, 2, 1},
      {"both paid", {{kH1, Bob(), Bob(), "", 0}, {kH1, Bob(), Bob(), "", 1}}, 1, 1},
      {"other transaction failed", {{kH2, Bob(), Bob(), err, 1}}, 1, 1},
  };
  int64_t height = 40;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(bl->Exec("delete from trade_infor"));
    ASSERT_TRUE(bl->Exec("delete from txhash_infor"));
    env.failedPayments = FailedPayments(tc.outcomes);
    auto award = [&](const std::string& part) -> Ev {
      return {"copyright-down-bonus-offer",
              {{"txhash", kH1}, {"from", Res()}, {"creator", Alice()}, {"token", "kqz"},
               {"offerAccount", "{\"" + Bob() + "\":\"" + part + "\",\"creator\":\"7.000000\"}"}}};
    };
    Store(height, {award("1.000000"), award("2.000000")}, {{kH1, 1}});
    Run(height);
    ++height;
    auto rows = sql::Find<TradeInfor>(*bl, sql::Where("txhash = ?", kH1).And("tradeType = 'bonus'"),
                                      {.order = {sql::Asc("uid")}});
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].Amount, "1.000000");
    EXPECT_EQ((*rows)[0].Status, tc.first);
    EXPECT_EQ((*rows)[1].Amount, "2.000000");
    EXPECT_EQ((*rows)[1].Status, tc.second);
    EXPECT_EQ((*rows)[1].Errmsg, tc.second == 2 ? err : "");
  }
}

TEST_F(ReplayTest, ComplaintAnswerAndVote) {
  ASSERT_TRUE(bl->Exec(
      "insert into copyright(datahash,creator,status) values('QmC',?,1),('QmC',?,3)", Alice(), Carol()));
  Attrs complain{{"txhash", kH1},          {"datahash", "QmC"},       {"author", "au"},
                 {"productor", "pr"},      {"legalNumber", "L1"},     {"legalTime", "LT"},
                 {"complainInfor", "mine"}, {"complainAccount", Carol()}, {"accuseAccount", Alice()},
                 {"complainId", "C1"},     {"complainTime", "1609640000"}, {"complain_token", "kqz"},
                 {"complain_mortg", "2.000000"}, {"mortg_account", Res()}};
  Store(30, {{"copyright-complain", complain}}, {{kH1, 1}});
  Run(30);
  auto row = QueryComplainByTxhash(*bl, kH1);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Status, 1);
  EXPECT_EQ(row->ComplainStatus, "0");
  EXPECT_EQ(row->CopyrightAddress, Alice());
  auto deposit = sql::Find<TradeInfor>(*bl, sql::Where("txhash = ?", kH1));
  ASSERT_EQ(deposit->size(), 1u);
  EXPECT_EQ((*deposit)[0].TradeType, "complain");

  // Agreement while the complainant already holds a (deleted) row of the resource: its own row
  // goes first, so the hand-over cannot stop on the (datahash, creator) uniqueness.
  Store(31,
        {{"copyright-complain-response",
          {{"txhash", kH2}, {"datahash", "QmC"}, {"complainAccount", Carol()}, {"accuseInfor", "ok"},
           {"accuseStatus", "1"}, {"complainId", "C1"}, {"complainStatus", "1"}, {"remoteIp", "1.2.3.4"},
           {"responseTime", "1609641000"}, {"complain_redeem", "2.000000"},
           {"datahash_account", Res()}, {"accuse_account", Alice()}}},
         {"copyright-complain-vote", {{"txhash", kH3}, {"complainId", "C1"}, {"voteAccount", Bob()},
                                      {"voteStatus", "x"}, {"voteWeight", "250000"}}}},
        {{kH2, 1}, {kH3, 1}});
  Run(31);
  auto holders = sql::Find<Copyright>(*bl, sql::Where("datahash = 'QmC'"));
  ASSERT_EQ(holders->size(), 1u);
  EXPECT_EQ((*holders)[0].Creator, Carol());
  EXPECT_EQ((*holders)[0].Status, 1);
  auto answered = QueryComplainByTxhash(*bl, kH1);
  EXPECT_EQ(answered->ComplainStatus, "1");
  EXPECT_EQ(answered->AccusedStatus, "1");
  EXPECT_EQ(answered->AccusedIp, "1.2.3.4");
  EXPECT_EQ(answered->CopyrightAddress, Carol());
  auto redeem = sql::Find<TradeInfor>(*bl, sql::Where("txhash = ?", kH2));
  ASSERT_EQ(redeem->size(), 1u);
  EXPECT_EQ((*redeem)[0].Tacc, Alice());
  EXPECT_EQ((*redeem)[0].TradeType, "complain-redeem");
  auto votes = sql::Find<ComplainVote>(*bl);
  ASSERT_EQ(votes->size(), 1u);
  EXPECT_EQ((*votes)[0].Weight, "250000");  // the chain's weight, as the event carries it
  EXPECT_EQ((*votes)[0].VoteStatus, 0);
  EXPECT_EQ((*votes)[0].Status, 1);
}

TEST_F(ReplayTest, MortgageMiningAndCertificateRows) {
  env.settings.MiningTradeAccount = "zuln1mining";
  env.settings.NodeAuthTradeAccount = "zuln1nodeauth";
  env.mortgages = [] {
    return std::vector<MortgageEntry>{{Alice(), "zuln1escrow", "kqz", "3.000000", "1.000000", kH1}};
  };
  Store(40,
        {{"mortgage-for-copyright-mortg", {{"txhash", kH1}, {"facc", Alice()}, {"amount", "3.000000"},
                                           {"token", "kqz"}, {"remark", "mining-mortg"},
                                           {"mortgaccount", "zuln1escrow"}, {"fee", "0.5"}}},
         {"mortgage-for-copyright", {{"txhash", kH1}, {"account", Alice()}, {"mortga_mount", "3.000000"},
                                     {"token", "kqz"}, {"copyright_price", "1.000000"},
                                     {"datahash", "QmM"}, {"mortg_status", "2"},
                                     {"txhash_account", "zuln1escrow"}, {"copyright_creator", Bob()}}},
         {"copyright-authorzie-active", {{"txhash", kH2}, {"price", "10"}, {"creator", Bob()}, {"token", "kqz"}}},
         {"mortgage-for-copyright-mortg-status", {{"txhash", kH3}}}},
        {{kH1, 1}, {kH2, 1}, {kH3, 0}});
  Run(40);
  auto m = sql::Find<MortgForCopyright>(*bl);
  ASSERT_EQ(m->size(), 1u);
  EXPECT_EQ((*m)[0].Status, 1);
  EXPECT_EQ((*m)[0].MortgStatus, 2);
  EXPECT_EQ((*m)[0].BlockNum, "40");
  EXPECT_EQ((*m)[0].RedeemTimeStamp, 1609646400 + 86400);
  auto mining = sql::Find<TradeInfor>(*bl, sql::Where("txhash = ?", kH1));
  ASSERT_EQ(mining->size(), 1u);
  EXPECT_EQ((*mining)[0].TradeType, "mining-mortg");
  EXPECT_EQ((*mining)[0].Tacc, "zuln1mining");
  EXPECT_EQ((*mining)[0].Fee, "0.5");
  EXPECT_EQ((*mining)[0].Remark, "");
  auto auth = sql::Find<TradeInfor>(*bl, sql::Where("txhash = ?", kH2));
  ASSERT_EQ(auth->size(), 1u);
  EXPECT_EQ((*auth)[0].TradeType, "node-auth");
  EXPECT_EQ((*auth)[0].Amount, "0");
  EXPECT_EQ((*auth)[0].Fee, "10");

  // The dormant redemption event writes index rows only.
  const std::string kH4 = std::string(63, 'A') + "4";
  Store(41, {{"mortgage-for-account-redeem", {{"txhash", kH4}}}}, {{kH4, 1}});
  Run(41);
  EXPECT_EQ(*sql::Count<TradeInfor>(*bl, sql::Where("txhash = ?", kH4)), 2);
  EXPECT_EQ(*sql::Count<MortgRedeem>(*bl), 1);
  EXPECT_EQ((*sql::Find<MortgForCopyright>(*bl))[0].MortgStatus, 3);
}

// The rows the REST signer writes for a mortgage request of `hash`: sent (status 0) or refused.
void MortgageRequestRow(sql::Database& bl, const std::string& hash, int64_t status, const std::string& errmsg) {
  MortgForCopyright m;
  m.Txhash = hash;
  m.Account = Alice();
  m.Token = "kqz";
  m.CopyrightPrice = "1.000000";
  m.DataHash = "QmM";
  m.CreateTime = "2021-01-02 12:00:00";
  m.Errmsg = errmsg;
  m.CreateTimeStamp = 1609560000;
  m.RedeemTimeStamp = 1609646400;
  m.Status = status;
  m.CopyrightCreator = Bob();
  ASSERT_TRUE(InsertMortgageRequest(bl, m));
}

// Each row of the table in the order written: status, then errmsg/blocknum/mortg_amount/mortg_status.
std::multimap<int64_t, std::string> MortgageRows(sql::Database& bl) {
  std::multimap<int64_t, std::string> rows;
  auto found = sql::Find<MortgForCopyright>(bl, {}, {.order = {sql::Asc("uid")}});
  if (!found) return rows;
  for (const auto& m : *found) {
    rows.emplace(m.Status, m.Errmsg + "/" + m.BlockNum + "/" + m.MortgAmount + "/" + std::to_string(m.MortgStatus));
  }
  return rows;
}

TEST_F(ReplayTest, AMortgageConfirmsTheSentRequestsRowWhateverCameFirst) {
  const Ev mortgage{"mortgage-for-copyright",
                                {{"txhash", kH1}, {"account", Alice()}, {"mortga_mount", "3.000000"},
                                 {"token", "kqz"}, {"copyright_price", "1.000000"}, {"datahash", "QmM"},
                                 {"mortg_status", "2"}, {"txhash_account", "zuln1escrow"},
                                 {"copyright_creator", Bob()}}};
  using Rows = std::multimap<int64_t, std::string>;
  // Two identical requests: the second was refused because the mempool knew its bytes, and its
  // failed row (the same hash) was written before the sent one's pending row. The mining status
  // that follows marks the mortgage, not the refused row.
  MortgageRequestRow(*bl, kH1, 2, "tx already in mempool");
  MortgageRequestRow(*bl, kH1, 0, "");
  Store(40, {mortgage}, {{kH1, 1}});
  Run(40);
  Store(41, {{"mortgage-for-copyright-mortg-status", {{"txhash", kH1}}}}, {{kH1, 1}});
  Run(41);
  EXPECT_EQ(MortgageRows(*bl), (Rows{{1, "/40/3.000000/2"}, {2, "tx already in mempool///0"}}));

  // The replay of the block came before the sent request's row: the replay's row is the
  // request's, and no pending row is added after it. A refused twin's row is still written.
  ASSERT_TRUE(bl->Exec("delete from mortg_for_copyright"));
  Store(42, {mortgage}, {{kH1, 1}});
  Run(42);
  MortgageRequestRow(*bl, kH1, 0, "");
  MortgageRequestRow(*bl, kH1, 2, "tx already in mempool");
  EXPECT_EQ(MortgageRows(*bl), (Rows{{1, "/42/3.000000/2"}, {2, "tx already in mempool///0"}}));

  // The sent one failed in its block: its row takes the chain's error, the twin's keeps its own.
  ASSERT_TRUE(bl->Exec("delete from mortg_for_copyright"));
  MortgageRequestRow(*bl, kH1, 2, "tx already in mempool");
  MortgageRequestRow(*bl, kH1, 0, "");
  Store(43, {{"mortgage-for-copyright", {{"txhash", kH1}, {"error", "insufficient funds"}}}}, {{kH1, 0}});
  Run(43);
  EXPECT_EQ(MortgageRows(*bl), (Rows{{2, "tx already in mempool///0"}, {2, "insufficient funds///0"}}));
}

TEST_F(ReplayTest, ATransferHasOneRowWhetherItsRequestsRowOrItsReplayCameFirst) {
  auto requestRow = [&](const std::string& hash) {
    TradeInfor t;
    t.Txhash = hash;
    t.Facc = Alice();
    t.Tacc = Bob();
    t.Token = "kqz";
    t.Amount = "1.000000";
    t.Time = "2021-01-02 12:00:00";
    t.Remark = "m";
    t.CreateTimeStamp = 1609560000;
    t.TradeType = "transfer";
    t.Fee = "0.1";
    ASSERT_TRUE(InsertTradeRequest(*bl, t));
  };
  auto transfer = [&](const std::string& hash) {
    return Ev{"coin-transfer", {{"txhash", hash}, {"from", Alice()}, {"to", Bob()}, {"token", "kqz"},
                                {"amount", "1.000000"}, {"memo", "m"}, {"fee", "0.1"}}};
  };
  auto rows = [&](const std::string& hash) {
    std::vector<std::string> out;
    auto found = sql::Find<TradeInfor>(*bl, sql::Where("txhash = ?", hash), {.order = {sql::Asc("uid")}});
    if (!found) return out;
    for (const auto& t : *found) {
      out.push_back(t.TradeType + ":" + std::to_string(t.Status) + ":" + std::to_string(t.BlockNum) + ":" + t.Fee);
    }
    return out;
  };
  requestRow(kH1);  // sent, then replayed
  Store(50, {transfer(kH1)}, {{kH1, 1}});
  Run(50);
  EXPECT_EQ(rows(kH1), (std::vector<std::string>{"transfer:1:50:0.1"}));

  Store(51, {transfer(kH2)}, {{kH2, 1}});  // replayed before the request's row was written
  Run(51);
  requestRow(kH2);
  EXPECT_EQ(rows(kH2), (std::vector<std::string>{"transfer:1:51:0.1"}));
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

namespace chain::db::blockchain {
namespace {

// The replay as the application calls it: balances from the account keeper of the begin
// block's context, the guard release once the height has committed.
TEST(ReplayWiringTest, ApplicationFormReadsBalancesAndReleasesAfterCommit) {
  framework::x::testutil::InitModules();
  framework::x::testutil::StoreFixture fx;
  auto paramsKeeper = framework::x::params::NewKeeper(framework::x::auth::types::ModuleCdc(), fx.params, fx.tparams);
  framework::x::auth::keeper::AccountKeeper ak(framework::x::auth::types::ModuleCdc(), fx.acc,
                                                paramsKeeper.Subspace("auth"),
                                                framework::x::auth::types::ProtoBaseAccount);
  auto ctx = fx.Ctx().WithBlockTime(platform::proto::Time::Unix(1609646400, 0));
  auto acc = ak.NewAccountWithAddress(ctx, framework::types::AccAddress(platform::Bytes(20, 1)));
  ASSERT_TRUE(acc->SetCoins(framework::types::NewCoins({framework::types::NewInt64Coin("kqz", 12500000)})));
  ak.SetAccount(ctx, *acc);

  TempDir dir;
  auto dbs = IndexDbs::initDb(MakePaths(dir.path), false);
  sql::Database& bl = **dbs.Bl();
  auto claim = client::TakeSequence(**dbs.Cl(), Alice(), 1, 100);
  ASSERT_TRUE(claim && client::ConfirmSequence(**dbs.Cl(), *claim, kH1, 100));
  BlockEvents row;
  row.BlockNum = 7;
  row.Events = EventsJson({{"coin-transfer", {{"txhash", kH1}, {"from", Alice()}, {"to", Bob()},
                                              {"token", "kqz"}, {"amount", "1.000000"}}}});
  row.Status = StatusJson({{kH1, 1}});
  ASSERT_TRUE(sql::Insert(bl, row));

  auto replay = MakeBlock2Db(dbs, &ak, {}, SensitiveUnloaded);
  auto runBatch = [&](chain::node::IndexBatch& batch) {
    return bl.Transaction([&]() -> platform::Result<void> {
      for (const auto& w : batch.writes()) {
        if (auto x = w(bl); !x) return x;
      }
      return {};
    });
  };
  chain::node::IndexBatch batch7;
  replay(ctx, 7, batch7);
  ASSERT_TRUE(runBatch(batch7));
  auto t = sql::Find<TradeInfor>(bl);
  ASSERT_EQ(t->size(), 1u);
  EXPECT_EQ((*t)[0].FromBalance, "12.500000");
  EXPECT_EQ((*t)[0].ToBalance, "0.000000");  // no account: no record
  EXPECT_EQ((*t)[0].CreateTimeStamp, 1609646400);
  auto guard = [&] {
    return (*sql::Get<client::UserSequence>(**dbs.Cl(), sql::Where("tx_hash = ?", kH1)))->Status;
  };
  EXPECT_EQ(guard(), 0);  // not before the next call, which follows the commit
  chain::node::IndexBatch batch8;
  replay(ctx, 8, batch8);
  EXPECT_EQ(guard(), 1);
}

TEST(ReplaySettingsTest, TradeAccountsAreNetworkDataReadAtStart) {
  TempDir dir;
  const auto path = std::filesystem::path(dir.path) / "trade_accounts.json";
  // No file: the accounts stay empty.
  auto none = LoadReplaySettings(path);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->SystemTradeAccount, "");
  EXPECT_EQ(none->NodeAuthTradeAccount, "");
  {
    std::ofstream(path) << R"({"SystemTradeAccount":"zuln1sys","MiningTradeAccount":"zuln1mine","other":1})";
  }
  auto read = LoadReplaySettings(path);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->SystemTradeAccount, "zuln1sys");
  EXPECT_EQ(read->MiningTradeAccount, "zuln1mine");
  EXPECT_EQ(read->NodeAuthTradeAccount, "");
  // A file that is not such an object stops the start with its path in the error.
  for (const char* bad : {"garbage", "[]", R"({"MiningTradeAccount":7})"}) {
    std::ofstream(path, std::ios::trunc) << bad;
    auto r = LoadReplaySettings(path);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().Text().find(path.string()), std::string::npos) << bad;
  }
}

}  // namespace
}  // namespace chain::db::blockchain

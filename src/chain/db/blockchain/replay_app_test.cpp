// The replay wired into the real chain application: signed transactions delivered in blocks,
// the end block's `block_events` row as the application writes it, and the next begin block
// replaying it into the same `.bl` inside the height's index transaction.
#include <gtest/gtest.h>

#include "chain/db/blockchain/replay.h"
#include "chain/db/blockchain/tables.h"
#include "chain/db/client/sequence.h"
#include "chain/node/handler.h"
#include "chain/testutil/app_fixture.h"
#include "platform/sql/orm.h"

namespace chain::db::blockchain {
namespace {

namespace ft = framework::types;
namespace sql = platform::sql;
namespace t = chain::node::types;
using chain::testutil::TestKey;

constexpr int64_t kUnit = 1'000'000;

TEST(ReplayAppTest, TransfersOfThisNodeAndAnotherEndOnChainWithTheirBalances) {
  chain::testutil::AppFixture f;
  ASSERT_TRUE(SyncAllTables(*f.bl, false));
  platform::testing::TempDir dir;
  // The application's writer, shared (not owned) by the replay's handle.
  std::shared_ptr<sql::Database> bl(f.bl.get(), [](sql::Database*) {});
  IndexDbs dbs(MakePaths(dir.path), bl, InitClientDb((std::filesystem::path(dir.path) / ".cl").string(), false),
               nullptr);
  f.app->SetBlock2Db(MakeBlock2Db(dbs, &f.app->AccountKeeper(), {}, SensitiveUnloaded));

  TestKey val{1}, a{2}, b{3};
  f.InitChain(chain::testutil::AppState(f.app->Codec(), {{&val, 1000 * kUnit}, {&a, 100 * kUnit}, {&b, 100 * kUnit}},
                                        &val, 500 * kUnit));
  f.Block(1, {});
  uint64_t seq = 0;
  auto transfer = [&](int64_t amount) {
    auto m = std::make_shared<t::MsgCopyrightTransfer>();
    m->FromAddress = a.addr;
    m->ToAddress = b.addr;
    m->Amount = chain::testutil::Kqz(amount);
    m->Memo = "hi";
    m->Fee = ft::StandardCoin{"kqz", "0.002"};
    auto tx = chain::testutil::SignedTx({m}, framework::x::auth::types::NewStdFee(200000, {}),
                                        {{&a, f.Number(a.addr), seq++}});
    return f.Encode(tx);
  };
  auto mine = transfer(5 * kUnit);
  auto theirs = transfer(2 * kUnit);
  auto failing = transfer(1000 * kUnit);
  const std::string mineHash = chain::node::formatTxHash(mine);
  const std::string theirsHash = chain::node::formatTxHash(theirs);
  const std::string failingHash = chain::node::formatTxHash(failing);
  // This node's REST server sent the first and the third: their pending rows and the guard.
  for (const auto& h : {mineHash, failingHash}) {
    TradeInfor pending;
    pending.Txhash = h;
    pending.Remark = "sent here";
    ASSERT_TRUE(sql::Insert(*bl, pending));
  }
  auto claim = client::TakeSequence(**dbs.Cl(), a.addr.String(), 1, 100);
  ASSERT_TRUE(claim && client::ConfirmSequence(**dbs.Cl(), *claim, mineHash, 100));

  auto res = f.Block(2, {mine, theirs, failing});
  ASSERT_EQ(res[0].Code, 0u) << res[0].Log;
  ASSERT_EQ(res[1].Code, 0u) << res[1].Log;
  ASSERT_NE(res[2].Code, 0u);
  f.Block(3, {});  // replays height 2

  auto rows = sql::Find<TradeInfor>(*bl, sql::Where("tradeType = 'transfer' OR remark = 'sent here'"),
                                    {.order = {sql::Asc("uid")}});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  auto text = [](int64_t base) { return BalanceText(std::to_string(base)); };
  EXPECT_EQ((*rows)[0].Txhash, mineHash);
  EXPECT_EQ((*rows)[0].Status, 1);
  EXPECT_EQ((*rows)[0].BlockNum, 2);
  EXPECT_EQ((*rows)[0].FromBalance, text(f.Balance(a.addr)));
  EXPECT_EQ((*rows)[0].ToBalance, text(f.Balance(b.addr)));
  EXPECT_EQ((*rows)[1].Txhash, failingHash);
  EXPECT_EQ((*rows)[1].Status, 2);
  EXPECT_NE((*rows)[1].Errmsg.find("insufficient account funds"), std::string::npos);
  EXPECT_EQ((*rows)[2].Txhash, theirsHash);  // built from the event on this node
  EXPECT_EQ((*rows)[2].Status, 1);
  EXPECT_EQ((*rows)[2].Amount, "2.000000");
  EXPECT_EQ((*rows)[2].Fee, "0.002");

  auto results = sql::Find<TxhashInfor>(*bl, sql::Where("blocknum = 2"));
  ASSERT_EQ(results->size(), 3u);
  auto failed = sql::Get<TxhashInfor>(*bl, sql::Where("txhash = ?", failingHash));
  ASSERT_TRUE(failed && *failed);
  EXPECT_EQ((*failed)->Status, 0);
  EXPECT_NE((*failed)->RawLog.find("insufficient account funds"), std::string::npos);

  // Height 3 committed; the next replay call releases the guard.
  f.Block(4, {});
  auto guard = sql::Get<client::UserSequence>(**dbs.Cl(), sql::Where("tx_hash = ?", mineHash));
  ASSERT_TRUE(guard && *guard);
  EXPECT_EQ((*guard)->Status, 1);
}

}  // namespace
}  // namespace chain::db::blockchain

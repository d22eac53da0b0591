// The replay wired into the real chain application: signed transactions delivered in blocks,
// the end block's `block_events` row as the application writes it, and the next begin block
// replaying it into the same `.bl` inside the height's index transaction.
#include <gtest/gtest.h>

#include <mutex>

#include "chain/db/blockchain/replay.h"
#include "chain/db/blockchain/tables.h"
#include "chain/db/client/sequence.h"
#include "chain/node/handler.h"
#include "chain/testutil/app_fixture.h"
#include "engine/abci/client/local_client.h"
#include "framework/store/types/gas.h"
#include "platform/sql/orm.h"

namespace chain::db::blockchain {
namespace {

namespace ft = framework::types;
namespace sql = platform::sql;
namespace t = chain::node::types;
using chain::testutil::TestKey;

constexpr int64_t kUnit = 1'000'000;

// The index files of a test in `dir`, with the application's writer shared (not owned) as `.bl`.
IndexDbs TestDbs(chain::testutil::AppFixture& f, const platform::testing::TempDir& dir) {
  std::shared_ptr<sql::Database> bl(f.bl.get(), [](sql::Database*) {});
  return IndexDbs(MakePaths(dir.path), bl, InitClientDb((std::filesystem::path(dir.path) / ".cl").string(), false),
                  nullptr);
}

TEST(ReplayAppTest, TransfersOfThisNodeAndAnotherEndOnChainWithTheirBalances) {
  chain::testutil::AppFixture f;
  ASSERT_TRUE(SyncAllTables(*f.bl, false));
  platform::testing::TempDir dir;
  IndexDbs dbs = TestDbs(f, dir);
  sql::Database* bl = f.bl.get();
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


// Charges nothing; notes for every charge (each read of the state through a gas-metered store)
// whether the application's lock was held.
class LockProbeMeter final : public framework::store::types::GasMeter {
 public:
  explicit LockProbeMeter(std::shared_ptr<platform::concurrency::Mutex> mtx) : mtx_(std::move(mtx)) {}
  framework::store::types::Gas GasConsumed() const override { return 0; }
  framework::store::types::Gas GasConsumedToLimit() const override { return 0; }
  framework::store::types::Gas Limit() const override { return 0; }
  void ConsumeGas(framework::store::types::Gas, const std::string&) override {
    const bool free = mtx_->try_lock();
    if (free) mtx_->unlock();
    std::lock_guard l(seenMu);
    (free ? readsUnlocked : readsLocked)++;
  }
  bool IsPastLimit() const override { return false; }
  bool IsOutOfGas() const override { return false; }
  std::string String() const override { return "InfiniteGasMeter:\n  consumed: 0"; }

  std::mutex seenMu;
  int readsLocked = 0, readsUnlocked = 0;

 private:
  std::shared_ptr<platform::concurrency::Mutex> mtx_;
};

// Through the engine's in-process client, as the node runs blocks. The replay shows balances
// read from the chain state, whose tree only the holder of the application's lock may read
// (checks of new transactions read it meanwhile). When the previous height's row is not in the
// file yet at a begin block (its transaction failed and waits for the retry), the replay reads
// the balances when its rows are written; that must still happen under the lock, and the rows
// must come out as on the usual road.
TEST(ReplayAppTest, ARetriedHeightsReplayReadsTheStateUnderTheApplicationsLock) {
  chain::testutil::AppFixture f;
  ASSERT_TRUE(SyncAllTables(*f.bl, false));
  platform::testing::TempDir dir;
  IndexDbs dbs = TestDbs(f, dir);
  sql::Database* bl = f.bl.get();
  auto mtx = std::make_shared<platform::concurrency::Mutex>();
  auto probe = std::make_shared<LockProbeMeter>(mtx);
  auto replay = MakeBlock2Db(dbs, &f.app->AccountKeeper(), {}, SensitiveUnloaded);
  f.app->SetBlock2Db([replay, probe](const ft::Context& ctx, int64_t height, chain::node::IndexBatch& batch) {
    replay(ctx.WithGasMeter(probe), height, batch);
  });
  engine::abci::client::LocalClient client(mtx, f.app);

  TestKey val{1}, a{2}, b{3};
  f.InitChain(chain::testutil::AppState(f.app->Codec(), {{&val, 1000 * kUnit}, {&a, 100 * kUnit}, {&b, 100 * kUnit}},
                                        &val, 500 * kUnit));
  f.Block(1, {});
  auto m = std::make_shared<t::MsgCopyrightTransfer>();
  m->FromAddress = a.addr;
  m->ToAddress = b.addr;
  m->Amount = chain::testutil::Kqz(5 * kUnit);
  m->Memo = "hi";
  m->Fee = ft::StandardCoin{"kqz", "0.002"};
  auto transfer = [&](uint64_t seq) {
    return f.Encode(
        chain::testutil::SignedTx({m}, framework::x::auth::types::NewStdFee(200000, {}), {{&a, f.Number(a.addr), seq}}));
  };
  auto heightRecorded = [&](int64_t height) {
    auto n = bl->Query("SELECT 1 FROM index_height WHERE height = ?", height);
    return n && n->rows.size() == 1;
  };

  // Whether the height's index transaction is in once the end block returns (written with the
  // lock free) and once the commit returns.
  auto block = [&](int64_t height, const std::vector<platform::Bytes>& txs, bool atEnd, bool atCommit) {
    engine::abci::types::RequestBeginBlock begin;
    begin.Header.ChainID = "copyright";
    begin.Header.Height = height;
    begin.Header.Time = platform::proto::Time::Unix(1'700'000'000 + height * 5, 0);
    ASSERT_TRUE(client.BeginBlockSync(begin));
    auto status = std::make_shared<engine::abci::types::StatusMap>();
    for (const auto& tx : txs) {
      engine::abci::types::RequestDeliverTx deliver;
      deliver.Tx = tx;
      auto r = client.DeliverTxSync(deliver);
      ASSERT_TRUE(r);
      ASSERT_EQ(r->Code, 0u) << r->Log;
      engine::abci::types::RecordTxStatus(*status, tx, r->Code);
    }
    engine::abci::types::RequestEndBlock end;
    end.Height = height;
    end.Status = status;
    ASSERT_TRUE(client.EndBlockSync(end));
    EXPECT_EQ(heightRecorded(height), atEnd) << "height " << height;
    ASSERT_TRUE(client.CommitSync());
    EXPECT_EQ(heightRecorded(height), atCommit) << "height " << height;
  };

  {
    // A second connection holds the index file's write lock: height 2's transaction fails.
    auto other = sql::Database::Open(f.dir.File(".bl"));
    ASSERT_TRUE(other);
    ASSERT_TRUE((*other)->Exec("BEGIN IMMEDIATE"));
    block(2, {transfer(0)}, false, false);
    ASSERT_EQ(f.app->PendingIndexHeights(), (std::vector<int64_t>{2}));
    ASSERT_TRUE((*other)->Exec("ROLLBACK"));
  }
  // Height 3's begin block finds no row of height 2 in the file; its writes retry height 2
  // first and then replay it, reading the balances then: at the commit, under the lock.
  block(3, {}, false, true);
  EXPECT_TRUE(f.app->PendingIndexHeights().empty());
  const std::string fromAfter2 = BalanceText(std::to_string(f.Balance(a.addr)));
  const std::string toAfter2 = BalanceText(std::to_string(f.Balance(b.addr)));
  // The usual road keeps its writes after the end block with the lock free: a begin block
  // after an empty block (no row, nothing pending), and one whose row is in the file.
  block(4, {transfer(1)}, true, true);
  block(5, {}, true, true);
  {
    std::lock_guard l(probe->seenMu);
    EXPECT_GT(probe->readsLocked, 0);  // the replays did read balances
    EXPECT_EQ(probe->readsUnlocked, 0) << "state read by the replay with the application's lock free";
  }
  auto rows = sql::Find<TradeInfor>(*bl, sql::Where("tradeType = 'transfer'"), {.order = {sql::Asc("uid")}});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].BlockNum, 2);
  EXPECT_EQ((*rows)[0].FromBalance, fromAfter2);
  EXPECT_EQ((*rows)[0].ToBalance, toAfter2);
  EXPECT_EQ((*rows)[1].BlockNum, 4);
  EXPECT_EQ((*rows)[1].FromBalance, BalanceText(std::to_string(f.Balance(a.addr))));
  EXPECT_EQ((*rows)[1].ToBalance, BalanceText(std::to_string(f.Balance(b.addr))));
}

}  // namespace
}  // namespace chain::db::blockchain

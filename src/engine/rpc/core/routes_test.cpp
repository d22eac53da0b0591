#include "engine/rpc/core/routes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/libs/pubsub/query/query.h"
#include "engine/types/codec.h"
#include "engine/types/event_bus.h"

namespace engine::rpc::core {
namespace {

// A mempool whose checks answer a chosen code at once, or refuse with a chosen error.
class FakeMempool final : public mempool::Mempool {
 public:
  uint32_t code = 0;
  std::optional<std::string> refuse;
  std::atomic<int> checks{0};
  std::vector<engine::types::Tx> txs;

  platform::Result<void> CheckTx(const engine::types::Tx& tx, mempool::CheckTxCallback cb,
                                 const mempool::TxInfo&) override {
    ++checks;
    if (refuse) return platform::Err(*refuse);
    abci::types::ResponseCheckTx res;
    res.Code = code;
    res.Log = code ? "refused" : "";
    if (cb) cb(std::make_shared<abci::types::Response>(abci::types::ToResponseCheckTx(res)));
    return {};
  }
  engine::types::Txs ReapMaxBytesMaxGas(int64_t, int64_t) override { return txs; }
  engine::types::Txs ReapMaxTxs(int max) override {
    engine::types::Txs out;
    for (size_t i = 0; i < txs.size() && (max < 0 || static_cast<int>(i) < max); ++i) out.push_back(txs[i]);
    return out;
  }
  void Lock() override {}
  void Unlock() override {}
  platform::Result<void> Update(int64_t, const engine::types::Txs&, const std::vector<abci::types::ResponseDeliverTx>&,
                                mempool::PreCheckFunc, mempool::PostCheckFunc) override {
    return {};
  }
  platform::Result<void> FlushAppConn() override { return {}; }
  void Flush() override {}
  mempool::TxsAvailableChan TxsAvailable() override { return mempool::TxsAvailableChan::Make(0); }
  void EnableTxsAvailable() override {}
  int Size() override { return static_cast<int>(txs.size()); }
  int64_t TxsBytes() override {
    int64_t n = 0;
    for (const auto& t : txs) n += static_cast<int64_t>(t.size());
    return n;
  }
  void InitWAL() override {}
  void CloseWAL() override {}
};

struct Fixture {
  Environment env;
  std::shared_ptr<FakeMempool> mempool = std::make_shared<FakeMempool>();
  std::shared_ptr<engine::types::EventBus> bus = std::make_shared<engine::types::EventBus>();
  CallContext ctx{"127.0.0.1:5555", platform::concurrency::Background()};

  Fixture() {
    engine::types::InitCodec();
    EXPECT_TRUE(bus->Start().has_value());
    env.EventBus = bus;
    env.Mempool = mempool;
    env.Config.MaxSubscriptionClients = 100;
    env.Config.MaxSubscriptionsPerClient = 5;
    env.Config.TimeoutBroadcastTxCommit = std::chrono::seconds(10);
  }
  ~Fixture() { (void)bus->Stop(); }
};

TEST(RPCTxRoutes, BroadcastTxCommitWaitsForItsBlock) {
  Fixture f;
  auto tx = platform::ToBytes("a=1");
  std::thread publisher([&] {
    // The event comes once the route checked the transaction, as a block can only hold it after
    // that. The subscription count alone is not enough: it counts the subscription before the
    // bus's loop has taken it, and an event published in between reaches no one.
    while (f.mempool->checks.load() == 0) std::this_thread::yield();
    engine::types::EventDataTx ev;
    ev.TxResult.Height = 7;
    ev.TxResult.Tx = tx;
    ev.TxResult.Result.Data = platform::ToBytes("ok");
    EXPECT_TRUE(f.bus->PublishEventTx(ev).has_value());
  });
  auto res = BroadcastTxCommit(f.env, f.ctx, tx);
  publisher.join();
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_EQ(res->Height, 7);
  EXPECT_EQ(res->DeliverTx.Data, platform::ToBytes("ok"));
  EXPECT_EQ(res->Hash, engine::types::TxHash(tx));
  // The route's subscription is gone.
  EXPECT_EQ(f.bus->NumClientSubscriptions(f.ctx.RemoteAddr), 0);
}

TEST(RPCTxRoutes, BroadcastTxCommitFailures) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> setup;
    std::string wantErr;  // empty: success with height 0
    int wantChecks;
  } cases[] = {
      {"refused by the application", [](Fixture& f) { f.mempool->code = 3; }, "", 1},
      {"refused by the mempool", [](Fixture& f) { f.mempool->refuse = "mempool is full"; },
       "error on broadcastTxCommit: mempool is full", 1},
      {"time-out",
       [](Fixture& f) { f.env.Config.TimeoutBroadcastTxCommit = std::chrono::milliseconds(20); },
       "timed out waiting for tx to be included in a block", 1},
      {"per-client limit",
       [](Fixture& f) {
         for (int i = 0; i < 5; ++i) {
           auto q = libs::pubsub::query::Query::New("tm.event='Tx' AND tx.height=" + std::to_string(i)).value();
           EXPECT_TRUE(f.bus->Subscribe(platform::concurrency::Background(), f.ctx.RemoteAddr, q).has_value());
         }
       },
       "max_subscriptions_per_client 5 reached", 0},
      {"client limit", [](Fixture& f) { f.env.Config.MaxSubscriptionClients = 0; },
       "max_subscription_clients 0 reached", 0},
      {"bus stopped", [](Fixture& f) { (void)f.bus->Stop(); },
       "failed to subscribe to tx: pubsub server is stopped", 0},
  };
  for (const auto& c : cases) {
    Fixture f;
    c.setup(f);
    auto res = BroadcastTxCommit(f.env, f.ctx, platform::ToBytes("b=2"));
    if (c.wantErr.empty()) {
      ASSERT_TRUE(res.has_value()) << c.name << ": " << res.error().Text();
      EXPECT_EQ(res->CheckTx.Code, 3u);
      EXPECT_EQ(res->Height, 0);
    } else {
      ASSERT_FALSE(res.has_value()) << c.name;
      EXPECT_EQ(res.error().Text(), c.wantErr) << c.name;
    }
    EXPECT_EQ(f.mempool->checks.load(), c.wantChecks) << c.name;
  }
}

TEST(RPCTxRoutes, BroadcastSyncAsyncAndMempoolViews) {
  Fixture f;
  f.mempool->code = 5;
  auto sync = BroadcastTxSync(f.env, f.ctx, platform::ToBytes("x"));
  ASSERT_TRUE(sync.has_value());
  EXPECT_EQ(sync->Code, 5u);
  EXPECT_EQ(sync->Log, "refused");
  auto async = BroadcastTxAsync(f.env, f.ctx, platform::ToBytes("x"));
  ASSERT_TRUE(async.has_value());
  EXPECT_EQ(async->Code, 0u);
  EXPECT_EQ(async->Hash, engine::types::TxHash(platform::ToBytes("x")));
  f.mempool->refuse = "tx already exists in cache";
  EXPECT_EQ(BroadcastTxSync(f.env, f.ctx, platform::ToBytes("x")).error().Text(), "tx already exists in cache");
  EXPECT_EQ(BroadcastTxAsync(f.env, f.ctx, platform::ToBytes("x")).error().Text(), "tx already exists in cache");

  for (int i = 0; i < 150; ++i) f.mempool->txs.push_back(platform::ToBytes("tx" + std::to_string(i)));
  std::pair<int64_t, size_t> limits[] = {{0, 30}, {-1, 30}, {500, 100}, {7, 7}};
  for (auto [limit, want] : limits) {
    auto u = UnconfirmedTxs(f.env, f.ctx, limit);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->Txs.size(), want) << limit;
    EXPECT_EQ(u->Count, static_cast<int64_t>(want));
    EXPECT_EQ(u->Total, 150);
    EXPECT_EQ(u->TotalBytes, f.mempool->TxsBytes());
  }
  auto n = NumUnconfirmedTxs(f.env, f.ctx);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->Count, 150);
  EXPECT_TRUE(n->Txs.empty());
}

TEST(RPCTxRoutes, IndexOff) {
  Fixture f;
  // No index at all, as with indexing off: both routes refuse before reading the query.
  EXPECT_EQ(Tx(f.env, f.ctx, platform::ToBytes("h"), false).error().Text(), "transaction indexing is disabled");
  EXPECT_EQ(TxSearch(f.env, f.ctx, "not a query ((", false, 1, 30).error().Text(), "transaction indexing is disabled");
}

}  // namespace
}  // namespace engine::rpc::core

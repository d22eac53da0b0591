#include "engine/mempool/clist_mempool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "engine/abci/example/counter.h"
#include "engine/abci/example/kvstore.h"
#include "engine/libs/log/filter.h"
#include "engine/libs/log/testing.h"
#include "engine/libs/log/tmfmt_logger.h"
#include "engine/libs/rand/rand.h"
#include "engine/mempool/mock/mempool.h"
#include "engine/proxy/client_creator.h"
#include "platform/testing/expect_panic.h"
#include "platform/testing/temp_dir.h"

namespace engine::mempool {
namespace {

namespace abcitypes = engine::abci::types;
namespace example = engine::abci::example;
namespace fs = std::filesystem;
using platform::Bytes;

// An application whose check wants as much gas as the transaction's first byte says, and
// refuses transactions that begin with 0xFF.
class GasApp : public abcitypes::BaseApplication {
 public:
  abcitypes::ResponseCheckTx CheckTx(const abcitypes::RequestCheckTx& req) override {
    ++checks;
    abcitypes::ResponseCheckTx res;
    if (!req.Tx.empty() && req.Tx[0] == 0xFF) res.Code = 7;
    res.GasWanted = req.Tx.empty() ? 0 : req.Tx[0];
    return res;
  }
  std::atomic<int> checks{0};
};

// A pool over an in-process application, with the consensus connection that commits blocks.
struct Fixture {
  explicit Fixture(std::shared_ptr<abcitypes::Application> application,
                   config::MempoolConfig c = config::DefaultMempoolConfig(),
                   std::vector<CListMempoolOption> options = {})
      : app(std::move(application)),
        cfg(std::make_shared<config::MempoolConfig>(std::move(c))) {
    auto creator = proxy::NewLocalClientCreator(app);
    mempoolConn = std::make_shared<proxy::AppConnMempool>(*creator->NewABCIClient());
    consensusConn = std::make_shared<proxy::AppConnConsensus>(*creator->NewABCIClient());
    queryConn = std::make_shared<proxy::AppConnQuery>(*creator->NewABCIClient());
    mem = NewCListMempool(cfg, mempoolConn, 0, std::move(options));
  }

  // Submits and returns CheckTx's result; `code` gets the answer's code when the callback ran.
  platform::Result<void> Check(const Bytes& tx, TxInfo info = {}, int* calls = nullptr,
                               uint32_t* code = nullptr) {
    return mem->CheckTx(
        tx,
        [&](const abci::client::ResponsePtr& res) {
          if (calls) ++*calls;
          if (code) *code = res->GetCheckTx()->Code;
        },
        info);
  }

  // Delivers `txs` as block `height`, commits the application and updates the pool, as the
  // block executor does.
  void Commit(int64_t height, const types::Txs& txs) {
    std::vector<abcitypes::ResponseDeliverTx> responses;
    for (const auto& tx : txs) {
      auto rr = consensusConn->DeliverTxAsync(abcitypes::RequestDeliverTx{tx, {}});
      responses.push_back(*rr->Response->GetDeliverTx());
    }
    mem->Lock();
    ASSERT_TRUE(mem->FlushAppConn().has_value());
    ASSERT_TRUE(consensusConn->CommitSync().has_value());
    ASSERT_TRUE(mem->Update(height, txs, responses, nullptr, nullptr).has_value());
    mem->Unlock();
  }

  std::shared_ptr<abcitypes::Application> app;
  std::shared_ptr<config::MempoolConfig> cfg;
  std::shared_ptr<proxy::AppConnMempool> mempoolConn;
  std::shared_ptr<proxy::AppConnConsensus> consensusConn;
  std::shared_ptr<proxy::AppConnQuery> queryConn;
  std::shared_ptr<CListMempool> mem;
};

Bytes TxOf(size_t n, uint8_t fill = 0x01) { return Bytes(n, fill); }

TEST(CListMempool, CheckTxRefusesByLimitsInOrder) {
  struct Case {
    const char* name;
    config::MempoolConfig cfg;
    int prefill;         // distinct 8-byte transactions pooled first
    size_t txLen;
    PreCheckFunc pre;
    std::string want;    // the error text, empty for admission
  };
  auto cfg = [](int64_t size, int64_t maxTxsBytes, int64_t maxTxBytes) {
    auto c = config::DefaultMempoolConfig();
    c.Size = size;
    c.MaxTxsBytes = maxTxsBytes;
    c.MaxTxBytes = maxTxBytes;
    return c;
  };
  const Case cases[] = {
      {"count full", cfg(3, 1000, 100), 3, 8, nullptr,
       "mempool is full: number of txs 3 (max: 3), total txs bytes 24 (max: 1000)"},
      {"bytes full", cfg(10, 30, 100), 3, 8, nullptr,
       "mempool is full: number of txs 3 (max: 10), total txs bytes 24 (max: 30)"},
      {"bytes exactly at the limit", cfg(10, 32, 100), 3, 8, nullptr, ""},
      {"full wins over too large", cfg(1, 1000, 8), 1, 9, nullptr,
       "mempool is full: number of txs 1 (max: 1), total txs bytes 8 (max: 1000)"},
      {"largest allowed", config::DefaultMempoolConfig(), 0, 1048576, nullptr, ""},
      {"one byte too large", config::DefaultMempoolConfig(), 0, 1048577, nullptr,
       "Tx too large. Max size is 1048576, but got 1048577"},
      {"too large wins over pre-check", cfg(10, 1000, 4), 0, 8, PreCheckAminoMaxBytes(5),
       "Tx too large. Max size is 4, but got 8"},
      {"pre-check", cfg(10, 1000, 100), 0, 8, PreCheckAminoMaxBytes(9),
       "tx size (including amino overhead) is too big: 10, max: 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CListMempoolOption> opts;
    if (c.pre) opts.push_back(WithPreCheck(c.pre));
    Fixture f(std::make_shared<example::CounterApplication>(false), c.cfg, opts);
    for (int i = 0; i < c.prefill; ++i) ASSERT_TRUE(f.Check(example::CounterTx(i)).has_value());
    int calls = 0;
    auto r = f.Check(TxOf(c.txLen, 0x42), {}, &calls);
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value());
      EXPECT_EQ(calls, 1);
      EXPECT_EQ(f.mem->Size(), c.prefill + 1);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.want);
    EXPECT_EQ(calls, 0) << "the callback runs only when CheckTx succeeds";
    EXPECT_EQ(f.mem->Size(), c.prefill);
    // Nothing was cached: once room is made, the same transaction goes to the application.
  }
  // A transaction that is already pooled is still refused as full when the pool is full.
  Fixture f(std::make_shared<example::CounterApplication>(false), cfg(2, 1000, 100));
  ASSERT_TRUE(f.Check(example::CounterTx(1)).has_value());
  ASSERT_TRUE(f.Check(example::CounterTx(2)).has_value());
  auto r = f.Check(example::CounterTx(1));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsErrMempoolIsFull(r.error()));
}

TEST(CListMempool, ErrorKindsAreToldApartByKindNotText) {
  EXPECT_TRUE(IsErrTxTooLarge(ErrTxTooLarge(1, 2)));
  EXPECT_TRUE(IsErrMempoolIsFull(ErrMempoolIsFull(1, 2, 3, 4)));
  EXPECT_TRUE(IsPreCheckError(ErrPreCheck(platform::Error("x"))));
  EXPECT_FALSE(IsPreCheckError(platform::Error("x")));
  EXPECT_FALSE(IsErrTxTooLarge(ErrMempoolIsFull(1, 2, 3, 4)));
  EXPECT_EQ(ErrTxInCache().Text(), "tx already exists in cache");
  EXPECT_TRUE(platform::Error::Wrap(ErrTxInCache(), "ctx").Is(ErrTxInCache()));
  EXPECT_EQ(ErrPreCheck(platform::Error("reason")).Text(), "reason");
}

TEST(CListMempool, CacheRefusesDuplicatesAndRemembersSenders) {
  auto app = std::make_shared<example::CounterApplication>(false);
  Fixture f(app);
  const Bytes tx = example::CounterTx(5);
  ASSERT_TRUE(f.Check(tx, {1, "peer1"}).has_value());
  int calls = 0;
  auto r = f.Check(tx, {2, "peer2"}, &calls);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrTxInCache()));
  EXPECT_EQ(r.error().Text(), "tx already exists in cache");
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(app->CheckCount(), 1) << "a cached duplicate never reaches the application";
  auto memTx = std::any_cast<mempoolTxPtr>(f.mem->TxsFront()->Value);
  EXPECT_TRUE(memTx->HasSender(1));
  EXPECT_TRUE(memTx->HasSender(2));
  EXPECT_FALSE(memTx->HasSender(3));
  EXPECT_EQ(f.mem->Size(), 1);
  EXPECT_EQ(f.mem->TxsBytes(), 8);
}

TEST(CListMempool, RefusedAndCommittedTransactionsAndTheCache) {
  // Serial counter: a check refuses a nonce below the count of delivered transactions.
  auto app = std::make_shared<example::CounterApplication>(true);
  Fixture f(app);

  // Refused by the application: the callback sees the code, the pool stays empty, and the
  // transaction may be submitted again at once (it reaches the application again).
  const Bytes bad = TxOf(9);  // more than 8 bytes: an encoding error
  uint32_t code = 99;
  int calls = 0;
  ASSERT_TRUE(f.Check(bad, {}, &calls, &code).has_value());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(code, example::CodeTypeEncodingError);
  EXPECT_EQ(f.mem->Size(), 0);
  ASSERT_TRUE(f.Check(bad).has_value());
  EXPECT_EQ(app->CheckCount(), 2);

  // Committed with code 0: refused as already seen afterwards, even though no longer pooled.
  const Bytes t0 = example::CounterTx(0);
  ASSERT_TRUE(f.Check(t0).has_value());
  f.Commit(1, {t0});
  EXPECT_EQ(f.mem->Size(), 0);
  EXPECT_EQ(f.mem->TxsBytes(), 0);
  auto r = f.Check(t0);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrTxInCache()));

  // Committed with another code (nonce 5 while the count is 1): free to come again.
  const Bytes t5 = example::CounterTx(5);
  ASSERT_TRUE(f.Check(t5).has_value());
  f.Commit(2, {t5});
  EXPECT_EQ(f.mem->Size(), 0) << "a committed transaction leaves the pool whatever its code";
  const int64_t before = app->CheckCount();
  ASSERT_TRUE(f.Check(t5).has_value());
  EXPECT_EQ(app->CheckCount(), before + 1);
  EXPECT_EQ(f.mem->Size(), 1);
}

TEST(CListMempool, FlushEmptiesPoolAndCache) {
  auto app = std::make_shared<example::CounterApplication>(false);
  Fixture f(app);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(f.Check(example::CounterTx(i)).has_value());
  f.mem->Flush();
  EXPECT_EQ(f.mem->Size(), 0);
  EXPECT_EQ(f.mem->TxsBytes(), 0);
  EXPECT_EQ(f.mem->TxsFront(), nullptr);
  EXPECT_TRUE(f.mem->ReapMaxTxs(-1).empty());
  ASSERT_TRUE(f.Check(example::CounterTx(3)).has_value()) << "the cache was reset";
  EXPECT_EQ(f.mem->Size(), 1);
}

TEST(CListMempool, EvictedCacheEntryLetsATransactionInTwice) {
  auto c = config::DefaultMempoolConfig();
  c.CacheSize = 2;
  auto app = std::make_shared<example::CounterApplication>(false);
  Fixture f(app, c);
  const Bytes a = example::CounterTx(1);
  ASSERT_TRUE(f.Check(a).has_value());
  ASSERT_TRUE(f.Check(example::CounterTx(2)).has_value());
  ASSERT_TRUE(f.Check(example::CounterTx(3)).has_value());  // evicts a's digest
  ASSERT_TRUE(f.Check(a).has_value());
  EXPECT_EQ(f.mem->Size(), 4);
  EXPECT_EQ(f.mem->TxsBytes(), 32);
  auto reaped = f.mem->ReapMaxTxs(-1);
  ASSERT_EQ(reaped.size(), 4u);
  EXPECT_EQ(reaped.front(), a);
  EXPECT_EQ(reaped.back(), a);
  // Re-pushing moves an entry to the most recently used end: after touching 3, pushing a new
  // digest evicts a (the older of a and 3), not 3.
  EXPECT_FALSE(f.Check(example::CounterTx(3)).has_value());
  ASSERT_TRUE(f.Check(example::CounterTx(4)).has_value());
  EXPECT_FALSE(f.Check(example::CounterTx(3)).has_value());
  // Committing a removes the entry the map knows (the newer one); the older copy stays pooled.
  f.Commit(1, {a});
  EXPECT_EQ(f.mem->Size(), 4);
  EXPECT_EQ(f.mem->ReapMaxTxs(1).front(), a);
}

TEST(CListMempool, ReapByBytesGasAndCount) {
  auto app = std::make_shared<GasApp>();
  Fixture f(app);
  // Gas wanted is the first byte: 1-byte tx of gas 1, 128-byte tx of gas 2, 1-byte tx of gas 3.
  const Bytes t1 = TxOf(1, 1), t2 = TxOf(128, 2), t3 = TxOf(1, 3);
  for (const auto& t : {t1, t2, t3}) ASSERT_TRUE(f.Check(t).has_value());
  struct Case {
    int64_t maxBytes, maxGas;
    size_t want;
  } cases[] = {
      {-1, -1, 3},  {3, -1, 1},   {2, -1, 0},   {133, -1, 1}, {134, -1, 2},
      {137, -1, 3}, {-1, 0, 0},   {-1, 1, 1},   {-1, 2, 1},   {-1, 3, 2},
      {-1, 6, 3},   {134, 3, 2},  {137, 5, 2},  {0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.maxBytes << " bytes, " << c.maxGas << " gas");
    auto got = f.mem->ReapMaxBytesMaxGas(c.maxBytes, c.maxGas);
    ASSERT_EQ(got.size(), c.want);
    const types::Txs all{t1, t2, t3};
    EXPECT_TRUE(std::equal(got.begin(), got.end(), all.begin())) << "a prefix, in arrival order";
  }
  // The walk stops at the first transaction that does not fit, even if later ones would.
  Fixture g(std::make_shared<GasApp>());
  for (const auto& t : {TxOf(1, 1), TxOf(1, 9), Bytes{1, 0}}) ASSERT_TRUE(g.Check(t).has_value());
  EXPECT_EQ(g.mem->ReapMaxBytesMaxGas(-1, 5).size(), 1u);

  Fixture h(std::make_shared<example::CounterApplication>(false));
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(h.Check(example::CounterTx(i)).has_value());
  for (auto [max, want] : {std::pair{30, 30}, {-1, 40}, {0, 0}, {100, 40}}) {
    auto got = h.mem->ReapMaxTxs(max);
    ASSERT_EQ(got.size(), static_cast<size_t>(want));
    for (int i = 0; i < want; ++i) EXPECT_EQ(got[i], example::CounterTx(i));
  }
  EXPECT_EQ(h.mem->Size(), 40) << "reaping leaves the pool as it was";
}

TEST(CListMempool, UpdateRechecksTheRest) {
  auto app = std::make_shared<example::CounterApplication>(true);
  auto metrics = PrometheusMetrics("zidudodaro", {"chain_id", "test"});
  Fixture f(app, config::DefaultMempoolConfig(), {WithMetrics(metrics)});
  // {0x01} is nonce 1 in its short form: another transaction than CounterTx(1), same nonce.
  const Bytes stale = Bytes{0x01};
  const Bytes t7 = example::CounterTx(7), t8 = example::CounterTx(8);
  for (const auto& t : {stale, t7, t8}) ASSERT_TRUE(f.Check(t).has_value());
  const Bytes t0 = example::CounterTx(0), t1 = example::CounterTx(1), t2 = example::CounterTx(2);
  ASSERT_TRUE(f.Check(t0).has_value());
  EXPECT_EQ(metrics.Size(), 4);
  EXPECT_EQ(metrics.TxSizeBytesCount(), 4u);

  // Block 1 holds 0 (pooled), 1 and 2 (never pooled here): the count becomes 3.
  f.Commit(1, {t0, t1, t2});
  EXPECT_EQ(app->RecheckCount(), 3) << "one recheck per transaction left after the commit";
  EXPECT_EQ(metrics.RecheckTimes(), 3);
  EXPECT_EQ(f.mem->ReapMaxTxs(-1), (types::Txs{t7, t8}));
  EXPECT_EQ(f.mem->TxsBytes(), 16);
  EXPECT_EQ(metrics.Size(), 2);
  // The stale transaction left the cache with the pool: it goes to the application again.
  uint32_t code = 0;
  ASSERT_TRUE(f.Check(stale, {}, nullptr, &code).has_value());
  EXPECT_EQ(code, example::CodeTypeBadNonce);
  EXPECT_EQ(metrics.FailedTxs(), 1);

  // An empty remainder runs no recheck.
  f.Commit(2, {example::CounterTx(3), example::CounterTx(4), example::CounterTx(5),
               example::CounterTx(6), t7, t8});
  EXPECT_EQ(f.mem->Size(), 0);
  EXPECT_EQ(app->RecheckCount(), 3);

  // Without recheck the rest stays untouched.
  auto c = config::DefaultMempoolConfig();
  c.Recheck = false;
  auto app2 = std::make_shared<example::CounterApplication>(true);
  Fixture g(app2, c);
  ASSERT_TRUE(g.Check(stale).has_value());
  g.Commit(1, {t0, t1, t2});
  EXPECT_EQ(app2->RecheckCount(), 0);
  EXPECT_EQ(g.mem->Size(), 1);
}

TEST(CListMempool, UpdateTakesNewChecksAndStampsTheHeight) {
  auto app = std::make_shared<GasApp>();
  Fixture f(app);
  ASSERT_TRUE(f.Check(TxOf(1, 4)).has_value());
  ASSERT_TRUE(f.Check(TxOf(1, 2)).has_value());
  // The new post-check refuses gas above 3: the recheck drops the first transaction.
  f.mem->Lock();
  ASSERT_TRUE(f.mem->Update(7, {}, {}, PreCheckAminoMaxBytes(3), PostCheckMaxGas(3)).has_value());
  f.mem->Unlock();
  EXPECT_EQ(f.mem->ReapMaxTxs(-1), (types::Txs{TxOf(1, 2)}));
  // The new pre-check refuses a 2-byte transaction (4 encoded bytes).
  auto r = f.Check(TxOf(2, 1));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsPreCheckError(r.error()));
  ASSERT_TRUE(f.Check(TxOf(1, 1)).has_value());
  auto e = f.mem->TxsFront()->Next();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::any_cast<mempoolTxPtr>(e->Value)->Height(), 7);
  EXPECT_EQ(std::any_cast<mempoolTxPtr>(f.mem->TxsFront()->Value)->Height(), 0);
  // Absent checks leave the pool's own.
  f.mem->Lock();
  ASSERT_TRUE(f.mem->Update(8, {}, {}, nullptr, nullptr).has_value());
  f.mem->Unlock();
  EXPECT_FALSE(f.Check(TxOf(2, 2)).has_value());
}

TEST(CListMempool, PostCheckRefusalIsNotReportedAsAcceptance) {
  auto app = std::make_shared<GasApp>();
  auto metrics = PrometheusMetrics("zidudodaro", {"chain_id"});
  Fixture f(app, config::DefaultMempoolConfig(),
            {WithPostCheck(PostCheckMaxGas(5)), WithMetrics(metrics)});
  abci::client::ResponsePtr seen;
  const Bytes greedy = TxOf(1, 9);
  ASSERT_TRUE(f.mem->CheckTx(greedy, [&](const abci::client::ResponsePtr& r) { seen = r; }, {})
                  .has_value());
  ASSERT_NE(seen, nullptr);
  const auto* res = seen->GetCheckTx();
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(res->Code, kCodeRefusedByPostCheck);
  EXPECT_EQ(res->Codespace, kCodespaceMempool);
  EXPECT_EQ(res->Log, "gas wanted 9 is greater than max gas 5");
  EXPECT_EQ(res->GasWanted, 9);
  EXPECT_EQ(f.mem->Size(), 0);
  EXPECT_EQ(metrics.FailedTxs(), 1);
  // Its cache entry is gone: a second submission asks the application again.
  ASSERT_TRUE(f.Check(greedy).has_value());
  EXPECT_EQ(app->checks.load(), 2);
  // An application refusal reaches the callback unchanged.
  uint32_t code = 0;
  ASSERT_TRUE(f.Check(Bytes{0xFF}, {}, nullptr, &code).has_value());
  EXPECT_EQ(code, 7u);
}

// The pool builds its info lines (the transaction's hash, the whole answer in text) only when
// its logger would write them: the lines a level list lets through are all there, with every
// pair, and the pool answers the same whichever lines are dropped.
TEST(CListMempool, InfoLinesOfChecksComeThroughTheLevelFilterWhole) {
  struct Case {
    const char* list;
    bool bindModule;  // the logger is bound to module "mempool", as the node binds it
    bool written;
  };
  const Case cases[] = {
      {"*:info", false, true},
      {"*:error", false, false},
      {"*:error", true, false},
      {"*:error,mempool:info", true, true},
      {"*:info,mempool:error", true, false},
      {"*:debug,mempool:none", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    auto app = std::make_shared<GasApp>();
    Fixture f(app);
    auto w = std::make_shared<libs::log::testing::CaptureWriter>();
    auto logger = *libs::log::ParseLogLevel(c.list, libs::log::NewTMLogger(w), "error");
    if (c.bindModule) logger = logger->With({"module", "mempool"});
    f.mem->SetLogger(logger);
    const Bytes good = TxOf(3, 2);
    const Bytes bad{0xFF, 1};
    uint32_t code = 99;
    ASSERT_TRUE(f.Check(good, {}, nullptr, &code).has_value());
    EXPECT_EQ(code, 0u);
    ASSERT_TRUE(f.Check(bad, {}, nullptr, &code).has_value());
    EXPECT_EQ(code, 7u);
    EXPECT_EQ(f.mem->Size(), 1);
    if (!c.written) {
      EXPECT_TRUE(w->lines.empty()) << w->lines.front();
      continue;
    }
    ASSERT_EQ(w->lines.size(), 2u);
    const std::string& added = w->lines[0];
    EXPECT_NE(added.find("Added good transaction"), std::string::npos) << added;
    EXPECT_NE(added.find(" tx=" + txID(good) + " res="), std::string::npos) << added;
    EXPECT_NE(added.find("gas_wanted:2"), std::string::npos) << added;
    EXPECT_NE(added.find(" height=0 total=1\n"), std::string::npos) << added;
    const std::string& rejected = w->lines[1];
    EXPECT_NE(rejected.find("Rejected bad transaction"), std::string::npos) << rejected;
    EXPECT_NE(rejected.find(" tx=" + txID(bad) + " peerID= res="), std::string::npos) << rejected;
    EXPECT_NE(rejected.find("code:7"), std::string::npos) << rejected;
    EXPECT_NE(rejected.find(" err=null\n"), std::string::npos) << rejected;
  }
}

TEST(CListMempool, PreAndPostCheckHelpers) {
  struct PreCase {
    size_t len;
    int64_t max;
    std::string want;
  } pre[] = {
      {1, 3, ""},
      {1, 2, "tx size (including amino overhead) is too big: 3, max: 2"},
      {127, 129, ""},
      {128, 130, "tx size (including amino overhead) is too big: 131, max: 130"},
      {0, 2, ""},
  };
  for (const auto& c : pre) {
    auto r = PreCheckAminoMaxBytes(c.max)(Bytes(c.len));
    EXPECT_EQ(r.has_value() ? "" : r.error().Text(), c.want) << c.len;
  }
  struct PostCase {
    int64_t maxGas, gasWanted;
    std::string want;
  } post[] = {
      {-1, -5, ""},
      {-1, 1000000, ""},
      {10, -1, "gas wanted -1 is negative"},
      {10, 10, ""},
      {10, 11, "gas wanted 11 is greater than max gas 10"},
      {0, 0, ""},
  };
  for (const auto& c : post) {
    abcitypes::ResponseCheckTx res;
    res.GasWanted = c.gasWanted;
    auto r = PostCheckMaxGas(c.maxGas)(Bytes{}, res);
    EXPECT_EQ(r.has_value() ? "" : r.error().Text(), c.want) << c.maxGas << "/" << c.gasWanted;
  }
}

TEST(CListMempool, TxsAvailableSignalsOncePerHeight) {
  auto app = std::make_shared<example::CounterApplication>(false);
  Fixture f(app);
  EXPECT_FALSE(static_cast<bool>(f.mem->TxsAvailable())) << "absent until enabled";
  f.mem->EnableTxsAvailable();
  auto ch = f.mem->TxsAvailable();
  EXPECT_FALSE(ch.TryRecv().has_value());
  ASSERT_TRUE(f.Check(example::CounterTx(1)).has_value());
  ASSERT_TRUE(f.Check(example::CounterTx(2)).has_value());
  EXPECT_TRUE(ch.TryRecv().has_value());
  EXPECT_FALSE(ch.TryRecv().has_value()) << "one signal per height";
  ASSERT_TRUE(f.Check(example::CounterTx(3)).has_value());
  EXPECT_FALSE(ch.TryRecv().has_value());
  // After a block the rest is rechecked and the signal is given again for the new height.
  f.Commit(1, {example::CounterTx(1)});
  EXPECT_TRUE(ch.TryRecv().has_value());
  // A block that empties the pool gives none.
  f.Commit(2, {example::CounterTx(2), example::CounterTx(3)});
  EXPECT_FALSE(ch.TryRecv().has_value());
}

TEST(CListMempool, WriteAheadLogAppendsEachAdmittedTransaction) {
  platform::testing::TempDir tmp;
  const fs::path dir = tmp.path / "root";
  auto c = config::DefaultMempoolConfig();
  c.RootDir = dir.string();
  c.WalPath = "data/mempool.wal";
  Fixture f(std::make_shared<example::CounterApplication>(false), c);
  f.mem->InitWAL();
  EXPECT_EQ(fs::status(dir / "data/mempool.wal").permissions() & fs::perms::all,
            fs::perms::owner_all);
  ASSERT_TRUE(f.Check(platform::ToBytes("one")).has_value());
  ASSERT_TRUE(f.Check(platform::ToBytes("two")).has_value());
  EXPECT_FALSE(f.Check(platform::ToBytes("one")).has_value()) << "a duplicate is not logged";
  f.mem->CloseWAL();
  ASSERT_TRUE(f.Check(platform::ToBytes("three")).has_value()) << "no log once closed";
  std::ifstream in(dir / "data/mempool.wal/wal", std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, "one\ntwo\n");
  f.mem->CloseWAL();  // a second close is harmless

  // A folder that cannot be made is fatal.
  auto bad = config::DefaultMempoolConfig();
  bad.RootDir = "/proc/engine-mempool-none";
  bad.WalPath = "wal";
  Fixture g(std::make_shared<example::CounterApplication>(false), bad);
  try {
    g.mem->InitWAL();
    ADD_FAILURE() << "no failure raised";
  } catch (const platform::Panic& p) {
    EXPECT_TRUE(std::string(p.what()).starts_with("Error ensuring WAL dir: ")) << p.what();
  }
}

TEST(CListMempool, InconsistentUpdateArgumentsAreFatal) {
  Fixture f(std::make_shared<example::CounterApplication>(false));
  f.mem->Lock();
  EXPECT_PANIC((void)f.mem->Update(1, {example::CounterTx(1)}, {}, nullptr, nullptr),
               "mempool update: 1 transactions but 0 answers");
  f.mem->Unlock();
}

TEST(MockMempool, DoesNothing) {
  mock::Mempool m;
  bool called = false;
  EXPECT_TRUE(m.CheckTx(Bytes{1}, [&](const abci::client::ResponsePtr&) { called = true; }, {})
                  .has_value());
  EXPECT_FALSE(called);
  EXPECT_TRUE(m.ReapMaxBytesMaxGas(-1, -1).empty());
  EXPECT_TRUE(m.ReapMaxTxs(-1).empty());
  EXPECT_EQ(m.Size(), 0);
  EXPECT_EQ(m.TxsBytes(), 0);
  EXPECT_TRUE(m.Update(1, {Bytes{1}}, {{}}, nullptr, nullptr).has_value());
  EXPECT_TRUE(m.FlushAppConn().has_value());
  auto ch = m.TxsAvailable();
  EXPECT_TRUE(static_cast<bool>(ch));
  EXPECT_FALSE(ch.TryRecv().has_value());
  EXPECT_EQ(m.TxsFront(), nullptr);
  EXPECT_FALSE(static_cast<bool>(m.TxsWaitChan()));
}

// Many submitters race a block producer that reaps, delivers, commits and updates under the
// pool's lock, as consensus does. Every accepted transaction ends either committed exactly once
// or still pooled, and the byte count matches the pool.
TEST(CListMempool, ConcurrentSubmittersAndCommits) {
  auto app = std::make_shared<example::KVStoreApplication>();
  Fixture f(app);
  constexpr int kSubmitters = 6, kPerSubmitter = 300;
  std::atomic<int> done{0};
  std::atomic<int> accepted{0};
  std::vector<std::thread> submitters;
  for (int s = 0; s < kSubmitters; ++s) {
    submitters.emplace_back([&, s] {
      for (int i = 0; i < kPerSubmitter; ++i) {
        // Every transaction is sent twice, by two "peers", to exercise the cache path too.
        const Bytes tx = platform::ToBytes("k" + std::to_string(s) + "_" + std::to_string(i) + "=v");
        for (uint16_t peer : {uint16_t(s + 1), uint16_t(s + 100)}) {
          auto r = f.mem->CheckTx(
              tx, [&](const abci::client::ResponsePtr& res) {
                if (res->GetCheckTx()->Code == 0) ++accepted;
              },
              {peer, ""});
          if (!r) {
            EXPECT_TRUE(r.error().Is(ErrTxInCache())) << r.error().Text();
          }
        }
        if (i % 50 == 0) (void)f.mem->ReapMaxTxs(10);  // readers alongside
      }
      ++done;
    });
  }
  std::set<Bytes> committed;
  int64_t height = 0;
  auto produce = [&] {
    types::Txs block = f.mem->ReapMaxBytesMaxGas(4000, -1);
    for (const auto& tx : block) {
      EXPECT_TRUE(committed.insert(tx).second) << "committed twice: " << platform::ToString(tx);
    }
    f.Commit(++height, block);
  };
  while (done.load() < kSubmitters) produce();
  for (auto& t : submitters) t.join();
  while (f.mem->Size() > 0) produce();
  EXPECT_EQ(static_cast<int>(committed.size()), kSubmitters * kPerSubmitter);
  EXPECT_EQ(accepted.load(), kSubmitters * kPerSubmitter);
  EXPECT_EQ(f.mem->TxsBytes(), 0);
  EXPECT_EQ(app->Size(), static_cast<size_t>(kSubmitters * kPerSubmitter));
}

// Admission from many threads at once, where one caller checks the transactions of others:
// every caller gets the answer and the error of its own transaction, its callback has run
// exactly once when CheckTx returns, a failure raised by the application's check reaches only
// the caller whose transaction raised it, and each caller's transactions enter the pool in the
// order it sent them.
class PickyApp : public abcitypes::BaseApplication {
 public:
  abcitypes::ResponseCheckTx CheckTx(const abcitypes::RequestCheckTx& req) override {
    if (platform::ToString(req.Tx).rfind("boom", 0) == 0) throw platform::Panic("check exploded");
    abcitypes::ResponseCheckTx res;
    res.Code = (req.Tx.back() % 2 == 1) ? 3 : 0;  // odd last byte: refused
    res.Log = platform::ToString(req.Tx);
    return res;
  }
};

TEST(CListMempool, ConcurrentCallersGetTheirOwnAnswersFailuresAndOrder) {
  Fixture f(std::make_shared<PickyApp>());
  constexpr int kCallers = 8, kPerCaller = 150;
  std::vector<std::vector<Bytes>> accepted(kCallers);
  std::vector<std::string> faults(kCallers);
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      auto fault = [&](std::string why) {
        if (faults[c].empty()) faults[c] = std::move(why);
      };
      for (int i = 0; i < kPerCaller; ++i) {
        const bool boom = c == 3 && i % 25 == 7;
        Bytes tx = platform::ToBytes((boom ? "boom" : "tx") + std::to_string(c) + "_" + std::to_string(i));
        tx.push_back(uint8_t(i % 2));
        int calls = 0;
        std::string log;
        uint32_t code = 99;
        try {
          auto r = f.mem->CheckTx(
              tx,
              [&](const abci::client::ResponsePtr& res) {
                ++calls;
                code = res->GetCheckTx()->Code;
                log = res->GetCheckTx()->Log;
              },
              {uint16_t(c + 1), ""});
          if (boom) fault("a raising check returned");
          if (!r) fault("refused: " + r.error().Text());
        } catch (const platform::Panic& e) {
          if (!boom || std::string(e.what()) != "check exploded") fault(std::string("unexpected failure ") + e.what());
          if (calls != 0) fault("callback ran for a raising check");
          continue;
        }
        if (calls != 1) fault("callback ran " + std::to_string(calls) + " times");
        if (log != platform::ToString(tx)) fault("answer of another transaction: " + log);
        if (code != uint32_t(i % 2 == 1 ? 3 : 0)) fault("wrong code " + std::to_string(code));
        if (code == 0) accepted[c].push_back(tx);
      }
    });
  }
  for (auto& t : callers) t.join();
  for (int c = 0; c < kCallers; ++c) EXPECT_EQ(faults[c], "") << "caller " << c;
  // The pool holds each caller's accepted transactions in the order that caller sent them.
  std::vector<size_t> next(kCallers, 0);
  size_t total = 0;
  for (const auto& tx : f.mem->ReapMaxTxs(-1)) {
    const std::string text = platform::ToString(tx);
    const int c = std::stoi(text.substr(2, text.find('_') - 2));
    ASSERT_LT(next[c], accepted[c].size());
    EXPECT_EQ(tx, accepted[c][next[c]]) << "caller " << c << " out of order";
    ++next[c];
    ++total;
  }
  size_t want = 0;
  for (const auto& a : accepted) want += a.size();
  EXPECT_EQ(total, want);
  EXPECT_EQ(want, size_t(kCallers * kPerCaller / 2 - 3));  // the three raising ones were even
}


// Records what the pool lets it do ahead of each check: on which thread, whether the pool's and
// the application's locks were free meanwhile (`probe`), and whether the check came after.
class AheadApp : public abcitypes::BaseApplication {
 public:
  struct Ahead {
    Bytes tx;
    std::thread::id thread;
    bool locksFree;
  };
  void PreVerifyTx(platform::ByteView tx) override {
    const bool free = probe ? probe() : true;
    {
      std::lock_guard lock(mu);
      ahead.push_back({Bytes(tx.begin(), tx.end()), std::this_thread::get_id(), free});
      events.push_back("ahead " + platform::ToString(Bytes(tx.begin(), tx.end())));
    }
    if (raise) throw std::runtime_error("ahead failed");
  }
  abcitypes::ResponseCheckTx CheckTx(const abcitypes::RequestCheckTx& req) override {
    std::lock_guard lock(mu);
    checkThreads.push_back(std::this_thread::get_id());
    events.push_back("check " + platform::ToString(req.Tx));
    abcitypes::ResponseCheckTx res;
    res.Code = req.Tx.back() == 'X' ? 5 : 0;
    return res;
  }
  std::function<bool()> probe;
  bool raise = false;
  std::mutex mu;
  std::vector<Ahead> ahead;
  std::vector<std::thread::id> checkThreads;
  std::vector<std::string> events;
};

// The pool asks the application to work ahead on each transaction it is about to check, on the
// offering thread with neither lock held, and not for a transaction it refuses unasked; what the
// application does there (even raising) changes no answer.
TEST(CListMempool, WorkAheadOfTheCheckRunsUnlockedAndOnlyForTransactionsItChecks) {
  struct Case {
    const char* name;
    config::MempoolConfig cfg;
    std::vector<std::string> before;  // offered first
    std::string tx;
    bool raise;
    std::vector<std::string> wantEvents;  // for `tx`, after those of `before`
    std::string wantError;                // of CheckTx for `tx`
    uint32_t wantCode;
  };
  auto small = [](int64_t size, int64_t maxTxBytes) {
    auto c = config::DefaultMempoolConfig();
    c.Size = size;
    c.MaxTxBytes = maxTxBytes;
    return c;
  };
  const auto def = config::DefaultMempoolConfig();
  const Case cases[] = {
      {"accepted", def, {}, "tx1", false, {"ahead tx1", "check tx1"}, "", 0},
      {"refused by the check", def, {}, "tx1X", false, {"ahead tx1X", "check tx1X"}, "", 5},
      {"raising ahead", def, {}, "tx1", true, {"ahead tx1", "check tx1"}, "", 0},
      {"raising ahead, refused by the check", def, {}, "tx1X", true, {"ahead tx1X", "check tx1X"}, "", 5},
      {"seen before", def, {"tx1"}, "tx1", false, {}, "tx already exists in cache", 0},
      {"too large", small(10, 4), {}, "tx123", false, {}, "Tx too large. Max size is 4, but got 5", 0},
      {"pool full", small(1, 100), {"tx0"}, "tx1", false, {},
       "mempool is full: number of txs 1 (max: 1), total txs bytes 3 (max: 1073741824)", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = std::make_shared<AheadApp>();
    Fixture f(app, c.cfg);
    for (const auto& tx : c.before) ASSERT_TRUE(f.Check(platform::ToBytes(tx)).has_value());
    const size_t skip = app->events.size();
    // From inside the work ahead: another thread must get both locks at once (the pool's by a
    // reap, the application's by a query), and it is waited for only this long. The thread is
    // joined once the check has returned, when the locks are free whatever happened.
    std::thread prober;
    app->probe = [&] {
      std::promise<bool> got;
      auto gotIt = got.get_future();
      prober = std::thread([&, got = std::move(got)]() mutable {
        (void)f.mem->ReapMaxTxs(-1);
        got.set_value(f.queryConn->InfoSync({}).has_value());
      });
      return gotIt.wait_for(std::chrono::seconds(30)) == std::future_status::ready && gotIt.get();
    };
    app->raise = c.raise;
    int calls = 0;
    uint32_t code = 99;
    auto r = f.Check(platform::ToBytes(c.tx), {}, &calls, &code);
    if (prober.joinable()) prober.join();
    std::vector<std::string> events(app->events.begin() + long(skip), app->events.end());
    EXPECT_EQ(events, c.wantEvents);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.wantError);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(code, c.wantCode);
    ASSERT_FALSE(app->ahead.empty());
    EXPECT_TRUE(app->ahead.back().locksFree);
    EXPECT_EQ(app->ahead.back().thread, std::this_thread::get_id());
    EXPECT_EQ(app->checkThreads.back(), std::this_thread::get_id());
    EXPECT_EQ(f.mem->Size(), int(c.before.size()) + (c.wantCode == 0 ? 1 : 0));
  }
}

}  // namespace
}  // namespace engine::mempool

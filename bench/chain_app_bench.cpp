// The chain application's delivery path: create-copyright transactions through the whole
// application (ante chain, router, handler, store, escrow transfer) beside bank sends through a
// base application with the same ante chain; and the end block's index row of 1,000 events
// beside one raw SQLite insert of the same texts.
#include <benchmark/benchmark.h>

#include "chain/node/app.h"
#include "chain/node/types/msgs.h"
#include "chain/testutil/app_fixture.h"
#include "framework/x/testutil/test_app.h"
#include "platform/sql/database.h"
#include "platform/testing/temp_dir.h"

namespace {

namespace ft = framework::types;
namespace at = framework::x::auth::types;
namespace tu = framework::x::testutil;
namespace ct = chain::testutil;

// The argument is the number of transactions per block: the block is ended and committed
// (untimed) after that many, as the engine would. A copyright result carries the block's whole
// event list, so the cost of a delivery grows with its place in the block.

void BM_DeliverTxCreateCopyright(benchmark::State& state) {
  const int kTxsPerBlock = static_cast<int>(state.range(0));
  ct::AppFixture f;
  tu::TestKey val(1), a(2);
  f.InitChain(ct::AppState(f.app->Codec(), {{&val, 1'000'000'000'000}, {&a, 1'000'000'000'000}}, &val, 500'000'000));
  f.Block(1, {});
  const uint64_t number = f.Number(a.addr);
  uint64_t seq = 0;
  int64_t height = 2;
  int inBlock = 0;
  auto begin = [&] {
    engine::abci::types::RequestBeginBlock req;
    req.Header.ChainID = "copyright";
    req.Header.Height = height;
    req.Header.Time = platform::proto::Time::Unix(1'700'000'000 + height * 5, 0);
    (void)f.app->BeginBlock(req);
  };
  auto endAndCommit = [&] {
    engine::abci::types::RequestEndBlock req;
    req.Height = height++;
    (void)f.app->EndBlock(req);
    (void)f.app->Commit();
  };
  begin();
  engine::abci::types::RequestDeliverTx req;
  for (auto _ : state) {
    state.PauseTiming();
    if (inBlock == kTxsPerBlock) {
      endAndCommit();
      begin();
      inBlock = 0;
    }
    auto m = std::make_shared<chain::node::types::MsgCreateCopyright>();
    m->DataHash = "QmBench" + std::to_string(seq);
    m->Price = tu::Kqz(1'000'000);
    m->Creator = a.addr;
    m->UploadPrice = tu::Kqz(1'000'000);
    m->ChargeRate = "0";
    m->Name = "title";
    req.Tx = f.Encode(tu::SignedTx({m}, at::NewStdFee(200000, tu::Kqz(1)), {{&a, number, seq++}}));
    ++inBlock;
    state.ResumeTiming();
    auto res = f.app->DeliverTx(req);
    if (res.Code != 0) state.SkipWithError(res.Log.c_str());
    benchmark::DoNotOptimize(res);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DeliverTxCreateCopyright)->Arg(1)->Arg(100);

void BM_DeliverTxBankSendBaseApp(benchmark::State& state) {
  const int kTxsPerBlock = static_cast<int>(state.range(0));
  tu::TestApp app;
  tu::TestKey a(1), b(2);
  app.InitChain(tu::TestApp::Genesis({{a.addr, 1'000'000'000'000}}));
  int64_t height = 2;
  int inBlock = 0;
  app.BeginBlock(height);
  uint64_t seq = 0;
  engine::abci::types::RequestDeliverTx req;
  for (auto _ : state) {
    state.PauseTiming();
    if (inBlock == kTxsPerBlock) {
      app.EndBlockAndCommit(height++);
      app.BeginBlock(height);
      inBlock = 0;
    }
    req.Tx = app.Encode(tu::SignedTx({tu::SendMsg(a.addr, b.addr, 1)}, at::NewStdFee(200000, tu::Kqz(1)), {{&a, 0, seq++}}));
    ++inBlock;
    state.ResumeTiming();
    auto res = app.app->DeliverTx(req);
    if (res.Code != 0) state.SkipWithError(res.Log.c_str());
    benchmark::DoNotOptimize(res);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DeliverTxBankSendBaseApp)->Arg(1)->Arg(100);

// 1,000 events of 21 attributes, like a block of registrations.
ft::Events ThousandEvents() {
  ft::Events events;
  for (int i = 0; i < 1000; ++i) {
    std::vector<ft::Attribute> attrs;
    for (int j = 0; j < 21; ++j) attrs.push_back({"key" + std::to_string(j), "value-" + std::to_string(i * 21 + j)});
    events.push_back(ft::NewEvent("copyright-create", attrs));
  }
  return events;
}

struct IndexFile {
  IndexFile() {
    auto db = platform::sql::Database::Open(dir.File(".bl"));
    if (!db) throw platform::Panic(db.error().Text());
    bl = std::move(*db);
    ct::CreateIndexTables(*bl);
  }
  platform::testing::TempDir dir{"zuln-bench-bl"};
  std::unique_ptr<platform::sql::Database> bl;
};

void BM_EndBlockRow1000Events(benchmark::State& state) {
  IndexFile idx;
  const ft::Events events = ThousandEvents();
  engine::abci::types::StatusMap status{{std::string(64, 'A'), 1}};
  int64_t height = 0;
  for (auto _ : state) {
    ++height;
    const std::string statusText = chain::node::BlockStatusJSON(status);
    const std::string eventsText = chain::node::BlockEventsJSON(events);
    auto r = idx.bl->Exec(
        "INSERT INTO block_events (blocknum, status, events, createTimeStamp) "
        "SELECT ?, ?, ?, ? WHERE NOT EXISTS (SELECT 1 FROM block_events WHERE blocknum = ?)",
        height, statusText, eventsText, int64_t{1'700'000'000}, height);
    if (!r) state.SkipWithError(r.error().Text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EndBlockRow1000Events);

void BM_RawInsertSameTexts(benchmark::State& state) {
  IndexFile idx;
  const std::string statusText = chain::node::BlockStatusJSON({{std::string(64, 'A'), 1}});
  const std::string eventsText = chain::node::BlockEventsJSON(ThousandEvents());
  int64_t height = 0;
  for (auto _ : state) {
    ++height;
    auto r = idx.bl->Exec("INSERT INTO block_events (blocknum, status, events, createTimeStamp) VALUES (?, ?, ?, ?)",
                          height, statusText, eventsText, int64_t{1'700'000'000});
    if (!r) state.SkipWithError(r.error().Text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawInsertSameTexts);

}  // namespace

BENCHMARK_MAIN();

// The transaction index on LevelDB: blocks written per second (one synced batch per block, every
// event attribute and the height indexed), and searches by an event value and by a height range.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>

#include "engine/libs/pubsub/query/query.h"
#include "engine/libs/rand/rand.h"
#include "engine/state/txindex/kv/kv.h"

namespace {

namespace fs = std::filesystem;
namespace ti = engine::state::txindex;

struct TempIndex {
  TempIndex() : dir(fs::temp_directory_path() / ("bench-txindex-" + engine::libs::rand::Str(10))) {
    fs::create_directories(dir);
    db = *platform::kv::NewDB("tx_index", platform::kv::kGoLevelDBBackend, dir.string());
    idx = ti::kv::NewTxIndex(db, {ti::kv::IndexAllEvents()});
  }
  ~TempIndex() {
    (void)db->Close();
    fs::remove_all(dir);
  }
  fs::path dir;
  std::shared_ptr<platform::kv::DB> db;
  std::shared_ptr<ti::kv::TxIndex> idx;
};

// A block of `n` transactions of 250 bytes, each with a transfer event of three attributes.
ti::Batch Block(int64_t height, int n) {
  ti::Batch b(n);
  for (int i = 0; i < n; ++i) {
    auto r = std::make_shared<engine::types::TxResult>();
    r->Height = height;
    r->Index = static_cast<uint32_t>(i);
    r->Tx = platform::Bytes(250, 0x5A);
    std::memcpy(r->Tx.data(), &height, sizeof height);
    std::memcpy(r->Tx.data() + 8, &i, sizeof i);
    engine::abci::types::Event e;
    e.Type = "transfer";
    e.Attributes.push_back({platform::ToBytes("recipient"),
                            platform::ToBytes("zuln1qypqxpq9qcrsszg2pvxq6rs0zqg3yyc540t8vr"), {}});
    e.Attributes.push_back({platform::ToBytes("sender"), platform::ToBytes("s" + std::to_string(i % 50)), {}});
    e.Attributes.push_back({platform::ToBytes("amount"), platform::ToBytes("100000kqz"), {}});
    r->Result.Events.push_back(std::move(e));
    r->Result.GasWanted = 200000;
    (void)b.Add(std::move(r));
  }
  return b;
}

// Transactions indexed per second, in blocks of range(0) transactions.
void BM_TxIndexAddBatch(benchmark::State& state) {
  TempIndex t;
  const int n = static_cast<int>(state.range(0));
  int64_t height = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto b = Block(++height, n);
    state.ResumeTiming();
    auto r = t.idx->AddBatch(b);
    if (!r) state.SkipWithError(r.error().Text().c_str());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_TxIndexAddBatch)->UseRealTime()->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_TxIndexSearch(benchmark::State& state) {
  TempIndex t;
  for (int64_t h = 1; h <= 200; ++h) (void)t.idx->AddBatch(Block(h, 100));
  auto q = engine::libs::pubsub::query::Query::MustParse(
      state.range(0) == 0 ? "transfer.sender = 's7' AND tx.height = 150"
                          : "tx.height > 100 AND tx.height <= 110 AND transfer.sender = 's7'");
  for (auto _ : state) {
    auto r = t.idx->Search(*q);
    if (!r) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_TxIndexSearch)->UseRealTime()->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

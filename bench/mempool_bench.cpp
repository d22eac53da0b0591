// The pool's admission path with an in-process application: CheckTx of distinct transactions
// (cache, application check, list and map), and the commit of a block with the recheck of the
// transactions left behind.
#include <benchmark/benchmark.h>

#include <cstring>

#include "engine/abci/example/counter.h"
#include "engine/mempool/clist_mempool.h"
#include "engine/proxy/client_creator.h"

namespace {

namespace mp = engine::mempool;
namespace abcitypes = engine::abci::types;

struct Pool {
  Pool() {
    auto creator = engine::proxy::NewLocalClientCreator(
        std::make_shared<engine::abci::example::CounterApplication>(false));
    auto conn = std::make_shared<engine::proxy::AppConnMempool>(*creator->NewABCIClient());
    auto cfg = std::make_shared<engine::config::MempoolConfig>(engine::config::DefaultMempoolConfig());
    mem = mp::NewCListMempool(cfg, conn, 0);
  }
  std::shared_ptr<mp::CListMempool> mem;
};

// A 250-byte transaction numbered n.
platform::Bytes Tx(uint64_t n) {
  platform::Bytes tx(250, 0x5A);
  std::memcpy(tx.data(), &n, sizeof n);
  return tx;
}

void BM_MempoolCheckTx(benchmark::State& state) {
  Pool p;
  uint64_t n = 0;
  for (auto _ : state) {
    if (p.mem->Size() >= 5000) {
      state.PauseTiming();
      p.mem->Flush();
      state.ResumeTiming();
    }
    auto r = p.mem->CheckTx(Tx(n++), nullptr, {});
    if (!r) state.SkipWithError(r.error().Text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MempoolCheckTx);

// A block of the first half of a pool of range(0) transactions is committed; the other half is
// rechecked.
void BM_MempoolUpdateWithRecheck(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  uint64_t next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Pool p;
    engine::types::Txs block;
    for (int i = 0; i < n; ++i) {
      auto tx = Tx(next++);
      (void)p.mem->CheckTx(tx, nullptr, {});
      if (i < n / 2) block.push_back(std::move(tx));
    }
    std::vector<abcitypes::ResponseDeliverTx> responses(block.size());
    state.ResumeTiming();
    p.mem->Lock();
    (void)p.mem->Update(1, block, responses, nullptr, nullptr);
    p.mem->Unlock();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_MempoolUpdateWithRecheck)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

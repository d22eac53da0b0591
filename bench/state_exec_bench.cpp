// Block execution: applying one block of 10,000 small transactions (validation, begin block,
// deliveries with the success map, end block, saved results, commit with the mempool, synced
// state) against an in-process application over a LevelDB state database. Reported per block
// in milliseconds.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "engine/abci/client/local_client.h"
#include "engine/abci/types/application.h"
#include "engine/mempool/mock/mempool.h"
#include "engine/state/execution.h"
#include "engine/state/store.h"
#include "engine/types/test_util.h"

namespace {

using namespace engine;

// Accepts every transaction; counts them for its application hash.
class CountingApp final : public abci::types::BaseApplication {
 public:
  abci::types::ResponseDeliverTx DeliverTx(const abci::types::RequestDeliverTx& req) override {
    ++n_;
    abci::types::ResponseDeliverTx r;
    r.Code = req.Tx.back() == '7' ? 1 : 0;
    return r;
  }
  abci::types::ResponseCommit Commit() override {
    abci::types::ResponseCommit r;
    r.Data = platform::ToBytes(std::to_string(n_));
    return r;
  }

 private:
  int64_t n_ = 0;
};

void BM_ApplyBlock10kTxs(benchmark::State& bs) {
  state::InitCodec();
  const auto dir = std::filesystem::temp_directory_path() / ("state_exec_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    auto db = *platform::kv::NewDB("state", platform::kv::kGoLevelDBBackend, dir.string());
    auto key = types::testing::Key(1);
    types::GenesisDoc doc;
    doc.ChainID = "bench-chain";
    doc.GenesisTime = platform::gotext::Time::Unix(1600000000, 0);
    doc.Validators.push_back(types::GenesisValidator{{}, key.PubKey(), 10, "v"});
    auto st = *state::LoadStateFromDBOrGenesisDoc(*db, doc);
    auto client = std::make_shared<abci::client::LocalClient>(
        std::make_shared<platform::concurrency::Mutex>(), std::make_shared<CountingApp>());
    auto conn = std::make_shared<proxy::AppConnConsensus>(client);
    state::BlockExecutor exec(db, nullptr, conn, std::make_shared<mempool::mock::Mempool>(),
                              std::make_shared<state::MockEvidencePool>());
    types::CommitPtr lastCommit = std::make_shared<types::Commit>();
    int64_t serial = 0;
    for (auto _ : bs) {
      bs.PauseTiming();
      types::Txs txs;
      txs.reserve(10000);
      for (int i = 0; i < 10000; ++i) txs.push_back(platform::ToBytes(fmt::format("key{:08}=value{}", serial++, i)));
      auto block = st.MakeBlock(st.LastBlockHeight + 1, std::move(txs), lastCommit, {},
                                key.PubKey()->Address())
                       .first;
      auto parts = block->MakePartSet(types::kBlockPartSizeBytes);
      types::BlockID id{block->Hash(), parts->Header()};
      bs.ResumeTiming();

      auto next = exec.ApplyBlock(st, id, block);
      if (!next) {
        bs.SkipWithError(next.error().Text().c_str());
        break;
      }

      bs.PauseTiming();
      st = std::move(*next);
      types::Vote v;
      v.Type = types::SignedMsgType::kPrecommit;
      v.Height = block->Header.Height;
      v.BlockID = id;
      v.Timestamp = block->Header.Time.Add(1000000000);
      v.ValidatorAddress = key.PubKey()->Address();
      v.Signature = *key.Sign(v.SignBytes(st.ChainID));
      lastCommit = std::make_shared<types::Commit>(v.Height, 0, id,
                                                   std::vector<types::CommitSig>{types::CommitSigFromVote(&v)});
      bs.ResumeTiming();
    }
    bs.SetItemsProcessed(bs.iterations() * 10000);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ApplyBlock10kTxs)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

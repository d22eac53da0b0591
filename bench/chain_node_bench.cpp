// The chain node of the program (first start, local single-validator network) making empty
// blocks with a commit time-out of 0: blocks per second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "chain/node/chain_node.h"
#include "engine/crypto/cryptoamino/codec.h"
#include "framework/codec/codec.h"
#include "platform/testing/temp_dir.h"

namespace {

using namespace std::chrono_literals;

void BM_EmptyBlocksPerSecond(benchmark::State& state) {
  engine::crypto::cryptoamino::InitCodecs();
  framework::codec::InitCdc();
  platform::testing::TempDir dir;
  const std::string data = (dir.path / ".data").string();
  auto logger = chain::node::CreateLogger(data, "*:error", false);
  if (!logger) {
    state.SkipWithError(logger.error().Text().c_str());
    return;
  }
  auto n = chain::node::NewNode("bench", "copyright", data, "", "0", "0", "tcp://127.0.0.1:0", "127.0.0.1:0", *logger);
  if (!n) {
    state.SkipWithError(n.error().Text().c_str());
    return;
  }
  auto& cs = *(*n)->config->Consensus;
  cs.TimeoutCommit = 0ms;
  cs.TimeoutPropose = 1s;
  (*n)->config->P2P->ListenAddress = "tcp://127.0.0.1:0";
  if (auto r = (*n)->DoStart(false, false); !r) {
    state.SkipWithError(r.error().Text().c_str());
    return;
  }
  while ((*n)->GetBlockHeight() < 3) std::this_thread::sleep_for(10ms);
  int64_t blocks = 0;
  double seconds = 0;
  for (auto _ : state) {
    const int64_t h0 = (*n)->GetBlockHeight();
    const auto t0 = std::chrono::steady_clock::now();
    while ((*n)->GetBlockHeight() < h0 + 50) std::this_thread::sleep_for(1ms);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    blocks += (*n)->GetBlockHeight() - h0;
  }
  state.counters["blocks_per_second"] = blocks / seconds;
  (*n)->Stop();
}
BENCHMARK(BM_EmptyBlocksPerSecond)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

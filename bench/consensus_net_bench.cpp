// Block and transaction throughput of four validators on loopback, each a whole engine node in
// this process, with short consensus time-outs (commit 10 ms). Empty blocks measure the round
// trip of proposal, parts and votes; full blocks carry 1,000 small transactions handed to one
// node's mempool, which gossips them to the proposers.
#include <benchmark/benchmark.h>

#include <string>

#include "engine/consensus/net_test_util.h"

namespace {

using engine::consensus::nettest::Network;
using engine::consensus::nettest::WaitUntil;

void BM_EmptyBlocks(benchmark::State& state) {
  Network net(4);
  if (!WaitUntil([&] { return net.MinHeight() >= 2; })) {
    state.SkipWithError("the network made no blocks");
    return;
  }
  int64_t start = net.MinHeight();
  for (auto _ : state) {
    int64_t h = net.MinHeight();
    if (!WaitUntil([&] { return net.MinHeight() > h; })) {
      state.SkipWithError("the network stalled");
      return;
    }
  }
  int64_t blocks = net.MinHeight() - start;
  state.counters["blocks_per_s"] = benchmark::Counter(static_cast<double>(blocks), benchmark::Counter::kIsRate);
  if (!net.CheckAgreement().empty()) state.SkipWithError("validators disagree");
}
BENCHMARK(BM_EmptyBlocks)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BlocksOf1000Txs(benchmark::State& state) {
  Network net(4);
  if (!WaitUntil([&] { return net.MinHeight() >= 2; })) {
    state.SkipWithError("the network made no blocks");
    return;
  }
  auto& mem = net.Node(0)->Mempool();
  int64_t start = net.MinHeight();
  int64_t txs = 0;
  int batch = 0;
  for (auto _ : state) {
    // 1,000 transactions of about 20 bytes, then wait until every node has committed them.
    for (int i = 0; i < 1000; ++i) {
      std::string tx = "k" + std::to_string(batch) + "_" + std::to_string(i) + "=v";
      (void)mem.CheckTx(platform::Bytes(tx.begin(), tx.end()), nullptr, {});
    }
    ++batch;
    txs += 1000;
    int64_t h = net.MinHeight();
    if (!WaitUntil([&] {
          if (net.MinHeight() <= h) return false;
          for (size_t i = 0; i < net.Size(); ++i) {
            if (net.Node(i)->Mempool().Size() != 0) return false;
          }
          return true;
        })) {
      state.SkipWithError("the network stalled");
      return;
    }
  }
  int64_t blocks = net.MinHeight() - start;
  state.counters["blocks_per_s"] = benchmark::Counter(static_cast<double>(blocks), benchmark::Counter::kIsRate);
  state.counters["txs_per_s"] = benchmark::Counter(static_cast<double>(txs), benchmark::Counter::kIsRate);
  if (!net.CheckAgreement().empty()) state.SkipWithError("validators disagree");
}
BENCHMARK(BM_BlocksOf1000Txs)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// Encoding and decoding of the application-interface records on the engine's busiest road:
// one delivered transaction and its answer.
#include <benchmark/benchmark.h>

#include "engine/abci/types/types.h"

namespace {

namespace t = engine::abci::types;

t::RequestDeliverTx MakeRequest() { return {.Tx = platform::Bytes(250, 0x5A)}; }

t::ResponseDeliverTx MakeResponse() {
  t::ResponseDeliverTx res{.Code = 0, .Data = platform::Bytes(32, 1), .Log = "[]",
                           .GasWanted = 200000, .GasUsed = 61234};
  for (int i = 0; i < 5; ++i) {
    t::Event e{.Type = "transfer"};
    e.Attributes.push_back({.Key = platform::ToBytes("recipient"),
                            .Value = platform::ToBytes("zuln1qypqxpq9qcrsszg2pvxq6rs0zqg3yyc540t8vr")});
    e.Attributes.push_back({.Key = platform::ToBytes("amount"), .Value = platform::ToBytes("100000kqz")});
    res.Events.push_back(std::move(e));
  }
  return res;
}

void BM_EncodeRequestDeliverTx(benchmark::State& state) {
  auto req = MakeRequest();
  for (auto _ : state) benchmark::DoNotOptimize(req.Marshal());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeRequestDeliverTx);

void BM_DecodeRequestDeliverTx(benchmark::State& state) {
  auto bytes = *MakeRequest().Marshal();
  for (auto _ : state) {
    t::RequestDeliverTx req;
    benchmark::DoNotOptimize(req.Unmarshal(bytes));
    benchmark::DoNotOptimize(req);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeRequestDeliverTx);

void BM_EncodeResponseDeliverTx(benchmark::State& state) {
  auto res = MakeResponse();
  for (auto _ : state) benchmark::DoNotOptimize(res.Marshal());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeResponseDeliverTx);

void BM_DecodeResponseDeliverTx(benchmark::State& state) {
  auto bytes = *MakeResponse().Marshal();
  for (auto _ : state) {
    t::ResponseDeliverTx res;
    benchmark::DoNotOptimize(res.Unmarshal(bytes));
    benchmark::DoNotOptimize(res);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeResponseDeliverTx);

}  // namespace

BENCHMARK_MAIN();

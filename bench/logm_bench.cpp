// Cost of a log line through the layer and of metric updates and scrapes.
#include <benchmark/benchmark.h>

#include "platform/log/formats.h"
#include "platform/log/logger.h"
#include "platform/metrics/counter.h"
#include "platform/metrics/histogram.h"
#include "platform/metrics/registry.h"
#include "platform/metrics/summary.h"

namespace {

using namespace platform;

// Discards lines after they are formatted, so the figures show the layer's own cost.
class NullSink : public log::Sink {
 public:
  Result<void> Write(std::string_view line) override {
    benchmark::DoNotOptimize(line.data());
    return {};
  }
};

template <class F>
log::Logger MakeLogger() {
  log::Core::Options o;
  o.outputs.push_back({std::make_shared<NullSink>(), std::make_shared<F>(), log::Level::kTrace});
  return log::Logger(std::make_shared<log::Core>(std::move(o)), {.threshold = log::Level::kInfo})
      .With({{"module", "consensus"}});
}

template <class F>
void BM_LogLine(benchmark::State& state) {
  log::Logger logger = MakeLogger<F>();
  for (auto _ : state) {
    logger.Info("Executed block", {{"height", 118}, {"validTxs", 2}, {"hash", "5F3A9C"}});
  }
}
BENCHMARK(BM_LogLine<log::KeyValueFormatter>)->ThreadRange(1, 4);
BENCHMARK(BM_LogLine<log::JsonFormatter>)->ThreadRange(1, 4);

void BM_FilteredLine(benchmark::State& state) {
  log::Logger logger = MakeLogger<log::KeyValueFormatter>();
  for (auto _ : state) logger.Debug("not written", {{"height", 118}});
}
BENCHMARK(BM_FilteredLine);

void BM_CounterInc(benchmark::State& state) {
  static metrics::CounterVec counter(metrics::Opts{"", "", "c_total", "h"}, {"peer_id"});
  for (auto _ : state) counter.WithLabelValues({"peer"}).Inc();
}
BENCHMARK(BM_CounterInc)->ThreadRange(1, 4);

void BM_HistogramObserve(benchmark::State& state) {
  static metrics::Histogram h(metrics::ExponentialBuckets(1, 3, 17));
  double v = 0;
  for (auto _ : state) h.Observe(v += 7);
}
BENCHMARK(BM_HistogramObserve)->ThreadRange(1, 4);

void BM_SummaryObserve(benchmark::State& state) {
  static metrics::Summary s(metrics::SummaryOpts{.objectives = {{0.5, 0.05}, {0.99, 0.001}}});
  double v = 0;
  for (auto _ : state) s.Observe(v += 0.001);
}
BENCHMARK(BM_SummaryObserve);

void BM_Expose(benchmark::State& state) {
  metrics::Registry reg;
  auto c = std::make_shared<metrics::CounterVec>(metrics::Opts{"z", "p2p", "bytes_total", "h"},
                                                 std::vector<std::string>{"peer_id", "chID"});
  auto h = std::make_shared<metrics::HistogramVec>(metrics::Opts{"z", "state", "t", "h"},
                                                   metrics::LinearBuckets(1, 10, 10));
  (void)reg.Register(c);
  (void)reg.Register(h);
  for (int i = 0; i < state.range(0); ++i) {
    c->WithLabelValues({std::to_string(i), "0x30"}).Add(i);
  }
  h->WithLabelValues().Observe(5);
  for (auto _ : state) benchmark::DoNotOptimize(reg.Expose());
}
BENCHMARK(BM_Expose)->Arg(100)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();

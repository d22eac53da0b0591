// Costs of the IPFS node's logging: a JSON log line, an event and a span while nobody listens
// (they must cost next to nothing), and the mirror writer's record distribution.
#include <benchmark/benchmark.h>

#include <memory>

#include "ipfs/log/eventlog.h"
#include "ipfs/log/log.h"
#include "ipfs/log/tracer/tracer.h"
#include "ipfs/log/writer/writer.h"
#include "platform/log/sink.h"

namespace {

class Discard : public ipfs::log::writer::WriteCloser {
 public:
  platform::Result<size_t> Write(std::string_view d) override { return d.size(); }
  platform::Result<void> Close() override { return {}; }
};

void BM_LogLine(benchmark::State& state) {
  ipfs::log::SetStdoutForTesting(std::make_shared<platform::log::FunctionSink>(
      [](std::string_view) -> platform::Result<void> { return {}; }));
  ipfs::log::InitCore();
  auto l = ipfs::log::CoreLogger("bench").logger;
  for (auto _ : state) l.Infow("block stored", {{"cid", "bafy"}, {"size", 262144}});
  ipfs::log::SetStdoutForTesting(nullptr);
}
BENCHMARK(BM_LogLine);

void BM_DebugLineFiltered(benchmark::State& state) {
  auto l = ipfs::log::CoreLogger("bench-debug").logger;
  for (auto _ : state) l.Debugf("wants {}", 3);
}
BENCHMARK(BM_DebugLineFiltered);

void BM_EventNobodyListens(benchmark::State& state) {
  auto el = ipfs::log::Logger("bench-event");
  platform::concurrency::Context ctx;
  for (auto _ : state) el->Event(ctx, "handled", {ipfs::log::Metadata{{"peer", "Qm"}}});
}
BENCHMARK(BM_EventNobodyListens);

void BM_SpanNobodyListens(benchmark::State& state) {
  ipfs::log::writer::MirrorWriter group;
  auto tracer = ipfs::log::tracer::New(nullptr, group);
  for (auto _ : state) {
    auto span = tracer->StartSpan("op");
    span->SetTag("system", std::string("bench"));
    span->Finish();
  }
}
BENCHMARK(BM_SpanNobodyListens);

void BM_SpanRecorded(benchmark::State& state) {
  ipfs::log::writer::MirrorWriter group;
  group.AddWriter(std::make_shared<Discard>());
  auto tracer = ipfs::log::tracer::New(std::make_shared<ipfs::log::tracer::LoggableSpanRecorder>(group), group);
  for (auto _ : state) {
    auto span = tracer->StartSpan("op");
    span->SetTag("system", std::string("bench"));
    span->LogKV({std::string("k"), int64_t{1}});
    span->Finish();
  }
}
BENCHMARK(BM_SpanRecorded);

void BM_MirrorWriterRecord(benchmark::State& state) {
  ipfs::log::writer::MirrorWriter mw;
  for (int i = 0; i < state.range(0); ++i) mw.AddWriter(std::make_shared<Discard>());
  const std::string record(200, 'r');
  for (auto _ : state) mw.Write(record);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(record.size()));
}
BENCHMARK(BM_MirrorWriterRecord)->Arg(1)->Arg(4);

}  // namespace

BENCHMARK_MAIN();

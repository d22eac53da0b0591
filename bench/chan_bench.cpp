// Channel hand-off between two threads: one sends, the other receives, for unbuffered and
// buffered channels, plainly and through Select. Items per second is the hand-off rate.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "platform/concurrency/chan.h"
#include "platform/concurrency/select.h"
#include "platform/concurrency/thread.h"

namespace {

using platform::concurrency::Chan;
using platform::concurrency::Select;
using platform::concurrency::Thread;

void BM_ChanHandOff(benchmark::State& state) {
  const auto cap = static_cast<size_t>(state.range(0));
  auto ch = Chan<int64_t>::Make(cap);
  Thread consumer("bench-recv", [ch] {
    for (;;) {
      if (!ch.Recv().ok) return;
    }
  });
  int64_t i = 0;
  for (auto _ : state) ch.Send(i++);
  ch.Close();
  consumer.Join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChanHandOff)->Arg(0)->Arg(1)->Arg(128)->UseRealTime();

void BM_SelectHandOff(benchmark::State& state) {
  const auto cap = static_cast<size_t>(state.range(0));
  auto ch = Chan<int64_t>::Make(cap);
  // A second case on each side that never fires, so every Select waits on two channels.
  auto neverSent = Chan<int64_t>::Make(0);
  auto neverReceived = Chan<int64_t>::Make(0);
  Thread consumer("bench-recv", [ch, neverSent] {
    bool open = true;
    while (open) {
      Select().Recv(ch, [&](int64_t, bool ok) { open = ok; }).Recv(neverSent).Run();
    }
  });
  int64_t i = 0;
  for (auto _ : state) Select().Send(ch, i++).Send(neverReceived, 0).Run();
  ch.Close();
  consumer.Join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SelectHandOff)->Arg(0)->Arg(128)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

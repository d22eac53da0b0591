// Channel costs.
//
// - Hand-off between two threads, for unbuffered and buffered channels, plainly and through
//   Select. Items per second is the hand-off rate.
// - Wake-ups of many waiting receivers: 1,000 threads block on one channel and a sender wakes
//   them one by one. Items per second is wake-ups per second; cpu_us_per_recv is the CPU time
//   of the whole process per receive (spinning waiters show here).
// - A receive that blocks for a while: cpu_us_per_recv is the receiving thread's own CPU time
//   per receive, which is what a waiting thread costs the machine.
// - Heap allocations per Select of three cases (one ready), counted by this program's
//   operator new.
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "platform/concurrency/chan.h"
#include "platform/concurrency/select.h"
#include "platform/concurrency/thread.h"

namespace {
std::atomic<uint64_t> gAllocs{0};
}  // namespace

// GCC cannot tell that these replace the global pair, and warns that free() meets new.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(size_t n, std::align_val_t al) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  const auto a = static_cast<size_t>(al);
  if (void* p = std::aligned_alloc(a, (n + a - 1) / a * a + (n ? 0 : a))) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using platform::concurrency::Chan;
using platform::concurrency::Empty;
using platform::concurrency::Select;
using platform::concurrency::Thread;

double CpuSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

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

void BM_WakeWaitingReceivers(benchmark::State& state) {
  const auto receivers = static_cast<size_t>(state.range(0));
  auto ch = Chan<int64_t>::Make(0);
  std::vector<Thread> threads;
  threads.reserve(receivers);
  for (size_t r = 0; r < receivers; ++r) {
    threads.emplace_back("bench-recv", [ch] {
      while (ch.Recv().ok) {
      }
    });
  }
  const double cpu0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  int64_t i = 0;
  for (auto _ : state) ch.Send(i++);
  const double cpu = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
  ch.Close();
  for (auto& t : threads) t.Join();
  state.SetItemsProcessed(state.iterations());
  state.counters["cpu_us_per_recv"] = cpu * 1e6 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_WakeWaitingReceivers)->Arg(1000)->UseRealTime()->MinTime(2.0);

void BM_BlockedRecvCpu(benchmark::State& state) {
  const auto wait = std::chrono::microseconds(state.range(0));
  auto ch = Chan<int64_t>::Make(0);
  std::atomic<double> receiverCpu{0};
  Thread receiver("bench-recv", [ch, &receiverCpu] {
    const double cpu0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    while (ch.Recv().ok) {
    }
    receiverCpu = CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpu0;
  });
  int64_t i = 0;
  for (auto _ : state) {
    // The receiver is parked by now: each Send wakes a thread that waited `wait`.
    std::this_thread::sleep_for(wait);
    ch.Send(i++);
  }
  ch.Close();
  receiver.Join();
  state.SetItemsProcessed(state.iterations());
  state.counters["cpu_us_per_recv"] = receiverCpu * 1e6 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BlockedRecvCpu)->Arg(200)->UseRealTime();

void BM_SelectAllocations(benchmark::State& state) {
  auto ready = Chan<int64_t>::Make(1);
  auto idle = Chan<int64_t>::Make(0);
  auto done = Chan<Empty>::Make(0);
  int64_t got = 0;
  const uint64_t allocs0 = gAllocs.load();
  for (auto _ : state) {
    ready.TrySend(1);
    Select()
        .Recv(ready, [&](int64_t v) { got += v; })
        .Send(idle, 2, [] {})
        .Recv(done, [] {})
        .Run();
  }
  const uint64_t allocs = gAllocs.load() - allocs0;
  benchmark::DoNotOptimize(got);
  state.counters["allocs_per_select"] =
      static_cast<double>(allocs) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SelectAllocations);

}  // namespace

BENCHMARK_MAIN();

// Publish/subscribe throughput: 100 subscribers, each with its own query, every message
// matching all of them (the loop evaluates 100 queries and delivers 100 copies per publish).
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <vector>

#include "engine/libs/pubsub/pubsub.h"
#include "engine/libs/pubsub/query/query.h"
#include "platform/concurrency/thread.h"

namespace {

using engine::libs::pubsub::Events;
using engine::libs::pubsub::Server;
using engine::libs::pubsub::SubscriptionPtr;
using engine::libs::pubsub::query::Query;
using platform::concurrency::Background;

void BM_PublishTo100Subscribers(benchmark::State& state) {
  constexpr int kSubs = 100;
  Server server;
  (void)server.Start();
  std::vector<SubscriptionPtr> subs;
  for (int i = 0; i < kSubs; ++i) {
    auto q = Query::MustParse("tm.event = 'Tx' AND tx.height > " + std::to_string(i));
    subs.push_back(*server.Subscribe(Background(), "client-" + std::to_string(i), q, {1 << 16}));
  }
  std::vector<platform::concurrency::Thread> readers;
  std::atomic<int64_t> received{0};
  for (auto& s : subs) {
    readers.emplace_back("reader", [&, s] {
      while (true) {
        auto [m, ok] = s->Out().Recv();
        if (!ok || m.Data().type() == typeid(bool)) return;
        received.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  Events ev{{"tm.event", {"Tx"}}, {"tx.hash", {"ABCDEF"}}, {"tx.height", {"1000"}}};
  for (auto _ : state) {
    (void)server.PublishWithEvents(Background(), 1, ev);
  }
  // A last message tells each reader to end; publishing is not timed from here on.
  (void)server.PublishWithEvents(Background(), true, ev);
  for (auto& r : readers) r.Join();
  state.SetItemsProcessed(state.iterations());
  state.counters["deliveries/s"] =
      benchmark::Counter(static_cast<double>(received.load()), benchmark::Counter::kIsRate);
  (void)server.Stop();
}
BENCHMARK(BM_PublishTo100Subscribers)->UseRealTime();

// The loop's own cost: the same 100 subscriptions with room for every message and no reader
// waiting, drained outside the timed region.
void BM_PublishTo100SubscribersNoWaiters(benchmark::State& state) {
  constexpr int kSubs = 100;
  constexpr int kBatch = 1000;
  Server server;
  (void)server.Start();
  std::vector<SubscriptionPtr> subs;
  for (int i = 0; i < kSubs; ++i) {
    auto q = Query::MustParse("tm.event = 'Tx' AND tx.height > " + std::to_string(i));
    subs.push_back(*server.Subscribe(Background(), "client-" + std::to_string(i), q, {kBatch + 1}));
  }
  Events ev{{"tm.event", {"Tx"}}, {"tx.hash", {"ABCDEF"}}, {"tx.height", {"1000"}}};
  int64_t n = 0;
  for (auto _ : state) {
    (void)server.PublishWithEvents(Background(), 1, ev);
    if (++n % kBatch == 0) {
      state.PauseTiming();
      // The last publish may still be delivering: wait until its copies arrived, then drain.
      for (auto& s : subs) {
        for (int i = 0; i < kBatch; ++i) (void)s->Out().Recv();
      }
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["deliveries/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kSubs), benchmark::Counter::kIsRate);
  (void)server.Stop();
}
BENCHMARK(BM_PublishTo100SubscribersNoWaiters)->UseRealTime();

void BM_QueryMatch(benchmark::State& state) {
  auto q = Query::MustParse("tm.event = 'Tx' AND tx.height > 5 AND block.time >= TIME 2020-01-01T00:00:00Z");
  Events ev{{"tm.event", {"Tx"}}, {"tx.height", {"1000"}}, {"block.time", {"2021-03-04T05:06:07Z"}}};
  for (auto _ : state) benchmark::DoNotOptimize(q->Matches(ev));
}
BENCHMARK(BM_QueryMatch);

void BM_QueryParse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Query::New("tm.event = 'Tx' AND tx.height > 5"));
}
BENCHMARK(BM_QueryParse);

}  // namespace

BENCHMARK_MAIN();

// Gossipsub deliveries from one publisher to 10 subscribers on loopback, beside the yardstick
// of writing the same messages straight onto one stream per subscriber. Items are deliveries
// (messages times subscribers). Each pair runs three times, interleaved, in one run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "p2p/host/basic/basic_host.h"
#include "p2p/pubsub/pubsub.h"
#include "p2p/swarm/testing.h"
#include "platform/concurrency/executor.h"
#include "platform/net/message.h"

namespace {

namespace cc = platform::concurrency;
namespace pubsub = p2p::pubsub;
using namespace std::chrono_literals;

constexpr int kSubscribers = 10;
// Within the default queues (32 RPCs per peer, 32 messages per subscription), so that nothing
// is dropped: the benchmark measures delivery.
constexpr int kBatch = 25;
constexpr char kDirect[] = "/bench/direct/1.0.0";

struct Node {
  Node() : n(p2p::swarm::testing::MakeNode(p2p::swarm::testing::Security::Plaintext)) {
    host = *p2p::host::basic::BasicHost::NewHost(cc::Background(), n.sw, {});
    ps = *pubsub::PubSub::NewGossipSub(host, {});
  }
  ~Node() {
    ps->Close();
    (void)host->Close();
  }
  p2p::swarm::testing::Node n;
  std::shared_ptr<p2p::host::basic::BasicHost> host;
  std::shared_ptr<pubsub::PubSub> ps;
};

struct Setup {
  Setup() {
    // The publisher is in the topic too, so the subscribers graft into its mesh.
    own = *pub.ps->Subscribe("bench");
    for (int i = 0; i < kSubscribers; ++i) {
      subs.push_back(std::make_unique<Node>());
      auto& s = *subs.back();
      auto r = cc::RunSync(cc::ExecutorPool::Network().Executor(),
                           s.host->Connect(cc::Background(), {pub.n.id, pub.n.sw->ListenAddresses()}));
      if (!r) std::abort();
      subscriptions.push_back(*s.ps->Subscribe("bench"));
      // The yardstick's receiver counts the frames it reads.
      s.host->SetStreamHandler(kDirect, [this](p2p::core::network::StreamPtr st) -> cc::Task<void> {
        return readFrames(this, std::move(st));
      });
    }
    while (pub.ps->MeshPeers("bench").size() < size_t(kSubscribers)) std::this_thread::sleep_for(10ms);
    for (auto& s : subs) {
      auto st = cc::RunSync(cc::ExecutorPool::Network().Executor(),
                            pub.host->NewStream(cc::Background(), s->n.id, {kDirect}));
      if (!st) std::abort();
      direct.push_back(*st);
    }
  }
  static cc::Task<void> readFrames(Setup* self, p2p::core::network::StreamPtr st) {
    for (;;) {
      auto rd = platform::net::ReadVarintMessage(*st, 1 << 20, p2p::core::network::Deadline{});
      platform::Result<platform::Bytes> m = co_await std::move(rd);
      if (!m) co_return;
      self->directReceived.fetch_add(1);
    }
  }
  Node pub;
  std::shared_ptr<pubsub::Subscription> own;
  std::vector<std::unique_ptr<Node>> subs;
  std::vector<std::shared_ptr<pubsub::Subscription>> subscriptions;
  std::vector<p2p::core::network::StreamPtr> direct;
  std::atomic<int64_t> directReceived{0};
};

Setup* setup = nullptr;

void BM_DirectStreamWrites(benchmark::State& state) {
  auto& s = *setup;
  // One write per message and stream, the streams written at once, each by a coroutine of its
  // own, as the router's per-peer writers do.
  auto frame = std::make_shared<platform::Bytes>();
  platform::net::AppendVarintMessage(*frame, platform::Bytes(256, 0x61));
  auto writeBatch = [](p2p::core::network::StreamPtr st, std::shared_ptr<platform::Bytes> f) -> cc::Task<void> {
    for (int i = 0; i < kBatch; ++i) {
      auto w = st->AsyncWrite(*f);
      (void)co_await std::move(w);
    }
  };
  for (auto _ : state) {
    int64_t want = s.directReceived.load() + int64_t(kBatch) * kSubscribers;
    for (auto& st : s.direct) cc::Spawn(cc::ExecutorPool::Network().Executor(), writeBatch(st, frame));
    while (s.directReceived.load() < want) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * kBatch * kSubscribers);
}

void BM_GossipsubDeliveries(benchmark::State& state) {
  auto& s = *setup;
  platform::Bytes data(256, 0x61);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) (void)s.pub.ps->Publish("bench", data);
    // Every subscriber takes the whole batch; a delivery lost to a full queue stops the run.
    for (int i = 0; i < kBatch; ++i) (void)s.own->Next(cc::Background());
    for (auto& sub : s.subscriptions) {
      for (int i = 0; i < kBatch; ++i) {
        auto [ctx, cancel] = cc::WithTimeout(cc::Background(), 10s);
        auto [m, ok] = sub->Next(ctx);
        cancel();
        if (!ok) {
          state.SkipWithError("a delivery was lost");
          return;
        }
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch * kSubscribers);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  setup = new Setup();
  for (int i = 0; i < 3; ++i) {
    benchmark::RegisterBenchmark("BM_DirectStreamWrites", BM_DirectStreamWrites)->UseRealTime()->MinTime(1.0);
    benchmark::RegisterBenchmark("BM_GossipsubDeliveries", BM_GossipsubDeliveries)->UseRealTime()->MinTime(1.0);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (auto& st : setup->direct) (void)st->Reset();
  delete setup;
  return 0;
}

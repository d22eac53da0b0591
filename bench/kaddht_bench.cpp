// Provider look-ups among 50 in-process DHT hosts on loopback, beside the yardstick of single
// GET_PROVIDERS round trips to a connected peer over the same transport. Each pair runs three
// times, interleaved, in one run.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <memory>
#include <random>
#include <vector>

#include "p2p/host/basic/basic_host.h"
#include "p2p/kaddht/dht.h"
#include "p2p/swarm/testing.h"
#include "platform/concurrency/executor.h"
#include "platform/multiformats/multihash.h"

namespace {

namespace cc = platform::concurrency;
namespace kaddht = p2p::kaddht;
using namespace std::chrono_literals;

constexpr size_t kHosts = 50;
constexpr int kContents = 20;

struct Node {
  explicit Node(std::vector<p2p::core::peer::AddrInfo> boot)
      : n(p2p::swarm::testing::MakeNode(p2p::swarm::testing::Security::Plaintext)) {
    host = *p2p::host::basic::BasicHost::NewHost(cc::Background(), n.sw, {});
    kaddht::Config cfg;
    cfg.BootstrapPeers = std::move(boot);
    cfg.AutoRefresh = false;
    dht = *kaddht::IpfsDHT::New(host, cfg);
  }
  p2p::core::peer::AddrInfo Info() const { return {n.id, n.sw->ListenAddresses()}; }
  p2p::swarm::testing::Node n;
  std::shared_ptr<p2p::host::basic::BasicHost> host;
  std::shared_ptr<kaddht::IpfsDHT> dht;
};

platform::cid::Cid CidOf(int i) {
  auto mh = platform::multiformats::Sum(platform::AsBytes("content " + std::to_string(i)),
                                        platform::multiformats::kSha2_256);
  return *platform::cid::Cid::NewV1(0x55, *mh);
}

// Built once: 50 hosts bootstrapped in a line (twice round), each of the first kContents
// providing one block.
std::vector<std::unique_ptr<Node>>* built = nullptr;

std::vector<std::unique_ptr<Node>>& Network() {
  static std::vector<std::unique_ptr<Node>>* nodes = [] {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    auto* v = new std::vector<std::unique_ptr<Node>>();
    for (size_t i = 0; i < kHosts; ++i) {
      std::vector<p2p::core::peer::AddrInfo> boot;
      if (i > 0) boot.push_back(v->back()->Info());
      v->push_back(std::make_unique<Node>(boot));
    }
    for (int round = 0; round < 2; ++round)
      for (size_t i = 1; i < kHosts; ++i) (void)(*v)[i]->dht->Bootstrap(cc::Background());
    for (int i = 0; i < kContents; ++i) (void)(*v)[size_t(i)]->dht->Provide(cc::Background(), CidOf(i), true);
    built = v;
    return v;
  }();
  return *nodes;
}

void BM_GetProvidersRoundTrip(benchmark::State& state) {
  auto& nodes = Network();
  Node& a = *nodes[kHosts - 1];
  Node& b = *nodes[kHosts - 2];
  const auto cid = CidOf(0);
  platform::Bytes mh(cid.Hash().begin(), cid.Hash().end());
  auto ex = cc::ExecutorPool::Network().Executor();
  for (auto _ : state) {
    auto r = cc::RunSync(ex, a.dht->SendRequest(cc::Background(), b.n.id,
                                                 kaddht::pb::Message::New(kaddht::pb::MessageType::GET_PROVIDERS, mh)));
    if (!r) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ProviderLookup(benchmark::State& state) {
  auto& nodes = Network();
  std::mt19937 rng(7);
  size_t found = 0, asked = 0;
  for (auto _ : state) {
    // An asker that provides nothing; nothing is cached, so every look-up walks the network.
    Node& asker = *nodes[kContents + rng() % (kHosts - kContents)];
    int content = int(rng() % kContents);
    auto [ctx, cancel] = cc::WithTimeout(cc::Background(), 30s);
    auto ch = asker.dht->FindProvidersAsync(ctx, CidOf(content), 1);
    auto [info, ok] = ch.Recv();
    cancel();
    ++asked;
    if (ok) ++found;
  }
  if (found != asked) state.SkipWithError("a look-up found no provider");
  state.SetItemsProcessed(state.iterations());
}

int Register = [] {
  for (int i = 0; i < 3; ++i) {
    benchmark::RegisterBenchmark("BM_GetProvidersRoundTrip", BM_GetProvidersRoundTrip)->UseRealTime()->MinTime(1.0);
    benchmark::RegisterBenchmark("BM_ProviderLookup", BM_ProviderLookup)->UseRealTime()->MinTime(1.0);
  }
  return 0;
}();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The hosts end before the process-wide pools they run on.
  if (built) {
    for (auto& n : *built) {
      n->dht->Close();
      (void)n->host->Close();
    }
    delete built;
  }
  return 0;
}

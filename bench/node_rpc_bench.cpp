// The engine node's RPC routes on a running single-validator node (key-value test application).
//
//   bench_node_rpc                   in-process cost of the "status" and "abci_query" handlers
//   bench_node_rpc --serve PORT DIR  runs the node with its RPC on 127.0.0.1:PORT and its data in
//                                    DIR until SIGINT or SIGTERM (bench/node_rpc_bench.sh drives
//                                    wrk against it beside nginx)
#include <benchmark/benchmark.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "engine/abci/example/kvstore.h"
#include "engine/crypto/ed25519/ed25519.h"
#include "engine/node/node.h"
#include "engine/store/store.h"
#include "engine/privval/file_pv.h"
#include "engine/proxy/client_creator.h"
#include "engine/rpc/core/routes.h"
#include "engine/types/codec.h"
#include "platform/gotext/time.h"
#include "platform/testing/temp_dir.h"

namespace {

using namespace engine;

struct RunningNode {
  std::shared_ptr<node::Node> node;
  std::shared_ptr<abci::example::KVStoreApplication> app = std::make_shared<abci::example::KVStoreApplication>();
};

std::unique_ptr<RunningNode> StartNode(const std::string& dir, const std::string& rpcAddr) {
  types::InitCodec();
  auto cfg = std::make_shared<config::Config>(config::DefaultConfig());
  cfg->SetRoot(dir);
  cfg->RPC->ListenAddress = rpcAddr;
  cfg->RPC->MaxOpenConnections = 900;
  cfg->RPC->MaxSubscriptionClients = 100;
  cfg->RPC->MaxSubscriptionsPerClient = 5;
  cfg->P2P->ListenAddress = "tcp://127.0.0.1:0";
  cfg->P2P->PexReactor = false;
  cfg->Instrumentation->Prometheus = false;
  cfg->TxIndex->Indexer = "kv";
  cfg->TxIndex->IndexAllKeys = true;
  cfg->Consensus->TimeoutCommit = std::chrono::milliseconds(200);
  std::filesystem::create_directories(dir + "/config");
  std::filesystem::create_directories(dir + "/data");
  auto pv = std::make_shared<privval::FilePV>(privval::LoadOrGenFilePV(dir + "/config/pv_key.json", dir + "/data/pv_state.json"));
  types::GenesisDoc g;
  g.ChainID = "bench-chain";
  g.GenesisTime = platform::gotext::Time::Now();
  g.AppHash = libs::bytes::HexBytes(platform::Bytes(8, 0));
  types::GenesisValidator v;
  v.PubKey = pv->GetPubKey();
  v.Power = 10;
  g.Validators.push_back(v);
  auto key = p2p::NodeKey{std::make_shared<crypto::ed25519::PrivKeyEd25519>(crypto::ed25519::GenPrivKey())};
  auto rn = std::make_unique<RunningNode>();
  auto n = node::NewNode(cfg, pv, key, proxy::NewLocalClientCreator(rn->app),
                         [g]() -> platform::Result<types::GenesisDoc> { return g; }, node::DefaultDBProvider,
                         node::DefaultMetricsProvider(cfg->Instrumentation), nullptr);
  if (!n) {
    std::fprintf(stderr, "node: %s\n", n.error().Text().c_str());
    return nullptr;
  }
  rn->node = *n;
  if (auto s = rn->node->Start(); !s) {
    std::fprintf(stderr, "start: %s\n", s.error().Text().c_str());
    return nullptr;
  }
  return rn;
}

// One node for the in-process benchmarks, with a few blocks behind it.
RunningNode& Shared() {
  static platform::testing::TempDir dir;
  static auto rn = [] {
    auto r = StartNode(dir.path.string(), "tcp://127.0.0.1:0");
    while (r && r->node->BlockStore()->Height() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return r;
  }();
  return *rn;
}

void BM_StatusRoute(benchmark::State& state) {
  auto& env = Shared().node->RPCEnvironment();
  rpc::core::CallContext ctx;
  for (auto _ : state) benchmark::DoNotOptimize(rpc::core::Status(env, ctx));
}
BENCHMARK(BM_StatusRoute)->Threads(1)->Threads(4);

void BM_ABCIQueryRoute(benchmark::State& state) {
  auto& env = Shared().node->RPCEnvironment();
  rpc::core::CallContext ctx;
  auto data = platform::ToBytes("missing-key");
  for (auto _ : state) benchmark::DoNotOptimize(rpc::core::ABCIQuery(env, ctx, "", data, 0, false));
}
BENCHMARK(BM_ABCIQueryRoute)->Threads(1)->Threads(4);

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "--serve") {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    auto rn = StartNode(argv[3], std::string("tcp://127.0.0.1:") + argv[2]);
    if (!rn) return 1;
    std::printf("%s\n", rn->node->RPCListenAddresses().front().c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    (void)rn->node->Stop();
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

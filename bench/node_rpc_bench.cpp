// The engine node's RPC routes on a running single-validator node (key-value test application).
//
//   bench_node_rpc                   in-process cost of the "status" and "abci_query" handlers,
//                                    and a fresh websocket's "status" while other websockets
//                                    hold commit broadcasts waiting for their block (0 waiting
//                                    is the yardstick: the same path on an idle node)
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
#include "platform/encoding/base64.h"
#include "platform/gotext/time.h"
#include "platform/websocket/websocket.h"
#include "platform/testing/temp_dir.h"

namespace {

using namespace engine;

struct RunningNode {
  std::shared_ptr<node::Node> node;
  std::shared_ptr<abci::example::KVStoreApplication> app = std::make_shared<abci::example::KVStoreApplication>();
};

std::unique_ptr<RunningNode> StartNode(const std::string& dir, const std::string& rpcAddr,
                                       std::chrono::milliseconds timeoutCommit = std::chrono::milliseconds(200),
                                       std::chrono::milliseconds timeoutBroadcast = std::chrono::seconds(10),
                                       int maxSubscriptionClients = 100) {
  types::InitCodec();
  auto cfg = std::make_shared<config::Config>(config::DefaultConfig());
  cfg->SetRoot(dir);
  cfg->RPC->ListenAddress = rpcAddr;
  cfg->RPC->MaxOpenConnections = 900;
  cfg->RPC->MaxSubscriptionClients = maxSubscriptionClients;
  cfg->RPC->MaxSubscriptionsPerClient = 5;
  cfg->P2P->ListenAddress = "tcp://127.0.0.1:0";
  cfg->P2P->PexReactor = false;
  cfg->Instrumentation->Prometheus = false;
  cfg->TxIndex->Indexer = "kv";
  cfg->TxIndex->IndexAllKeys = true;
  cfg->Consensus->TimeoutCommit = timeoutCommit;
  cfg->RPC->TimeoutBroadcastTxCommit = timeoutBroadcast;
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

// A node whose first block is ten minutes away (a height starts once the commit time-out after
// the last one passed), so a commit broadcast waits (up to five minutes) for as long as a
// benchmark runs.
RunningNode* waitingNode = nullptr;
RunningNode& Waiting() {
  static platform::testing::TempDir dir;
  static auto rn = [] {
    // Every waiting commit is a subscriber until its connection's subscriptions are gone.
    auto r = StartNode(dir.path.string(), "tcp://127.0.0.1:0", std::chrono::minutes(10), std::chrono::minutes(5), 800);
    waitingNode = r.get();
    return r;
  }();
  return *rn;
}

std::unique_ptr<platform::websocket::Conn> DialOrDie(const std::string& url) {
  auto c = platform::websocket::Dial(url);
  if (!c) {
    std::fprintf(stderr, "dial %s: %s\n", url.c_str(), c.error().Text().c_str());
    std::exit(1);
  }
  return std::move(*c);
}

void BM_WebsocketStatusBesideWaitingCommits(benchmark::State& state) {
  auto& rn = Waiting();
  const std::string url = "ws://" + rn.node->RPCListenAddresses().front() + "/websocket";
  auto& env = rn.node->RPCEnvironment();
  static int nextTx = 0;
  const int64_t pooled = env.Mempool->Size();
  std::vector<std::unique_ptr<platform::websocket::Conn>> holders;
  for (int64_t i = 0; i < state.range(0); ++i) {
    holders.push_back(DialOrDie(url));
    const std::string kv = "bench" + std::to_string(nextTx++) + "=1";
    const std::string msg = R"({"jsonrpc":"2.0","id":1,"method":"broadcast_tx_commit","params":{"tx":")" +
                            platform::encoding::Base64Encode(platform::ToBytes(kv)) + "\"}}";
    (void)holders.back()->WriteText(msg);
  }
  // Every commit has passed its check and waits for the block.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (env.Mempool->Size() < pooled + state.range(0)) {
    if (std::chrono::steady_clock::now() > limit) {
      state.SkipWithError("the commits never all reached the mempool");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (auto _ : state) {
    auto c = DialOrDie(url);
    (void)c->WriteText(R"({"jsonrpc":"2.0","id":2,"method":"status","params":{}})");
    auto m = c->ReadMessage();
    if (!m) state.SkipWithError("status got no answer");
  }
  state.counters["waiting"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_WebsocketStatusBesideWaitingCommits)->Arg(0)->Arg(4)->Arg(40)->Unit(benchmark::kMillisecond)->UseRealTime();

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
  // Stopped while the shared pools still run: its websockets end on them, and the pools go with
  // the process's static objects, maybe before the node's.
  if (waitingNode) (void)waitingNode->node->Stop();
  return 0;
}

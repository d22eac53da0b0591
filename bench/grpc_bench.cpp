// The gRPC broadcast beside the JSON-RPC broadcast on one running single-validator node
// (key-value test application), 64 callers at once, each over a connection of its own.
//
//   BM_GRPCPing/threads:64                Ping: the gRPC round trip alone
//   BM_GRPCBroadcastTx/threads:64         BroadcastTx: check, then the wait for the block
//   BM_JSONRPCBroadcastTxSync/threads:64  POST of "broadcast_tx_sync": check only
//   BM_JSONRPCBroadcastTxCommit/threads:64  POST of "broadcast_tx_commit": the gRPC call's work
//
// Transactions per second are the items_per_second counters; the figure asked for is gRPC /
// JSON-RPC "broadcast_tx_sync" (goal >= 1.0); gRPC / "broadcast_tx_commit" is the like-for-like
// one, since BroadcastTx waits for the transaction's block as the commit route does. The node's
// blocks follow each other with a 1 ms commit time-out, so a block takes whatever is in the
// mempool; blocks_per_second shows how fast they come, which bounds every call that waits for one.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
// Abseil, through gRPC, defines some of our annotation names: ours take their place.
#include "platform/concurrency/absl_annotations.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "engine/abci/example/kvstore.h"
#include "engine/crypto/ed25519/ed25519.h"
#include "engine/node/node.h"
#include "engine/privval/file_pv.h"
#include "engine/proxy/client_creator.h"
#include "engine/store/store.h"
#include "rpc/grpc/types.grpc.pb.h"  // generated below gen/ from engine/rpc/grpc/types.proto
#include "engine/types/codec.h"
#include "platform/encoding/base64.h"
#include "platform/gotext/time.h"
#include "platform/http/client.h"
#include "platform/testing/temp_dir.h"

namespace {

using namespace engine;
namespace pb = ::zidudodaro::rpc::grpc;

constexpr int kCallers = 64;

struct RunningNode {
  platform::testing::TempDir dir;
  std::shared_ptr<node::Node> node;
  std::shared_ptr<abci::example::KVStoreApplication> app = std::make_shared<abci::example::KVStoreApplication>();
  std::string rpcAddr, grpcAddr;
};

RunningNode* Start() {
  types::InitCodec();
  auto rn = new RunningNode;
  const std::string dir = rn->dir.path.string();
  auto cfg = std::make_shared<config::Config>(config::DefaultConfig());
  cfg->SetRoot(dir);
  cfg->RPC->ListenAddress = "tcp://127.0.0.1:0";
  cfg->RPC->GRPCListenAddress = "tcp://127.0.0.1:0";
  cfg->RPC->MaxOpenConnections = 900;
  cfg->RPC->MaxSubscriptionClients = 200;
  cfg->RPC->MaxSubscriptionsPerClient = 5;
  cfg->P2P->ListenAddress = "tcp://127.0.0.1:0";
  cfg->P2P->PexReactor = false;
  cfg->Instrumentation->Prometheus = false;
  cfg->TxIndex->Indexer = "kv";
  cfg->Mempool->Size = 2000000;
  cfg->Mempool->CacheSize = 1000000;
  cfg->Consensus->TimeoutCommit = std::chrono::milliseconds(1);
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
  auto n = node::NewNode(cfg, pv, key, proxy::NewLocalClientCreator(rn->app),
                         [g]() -> platform::Result<types::GenesisDoc> { return g; }, node::DefaultDBProvider,
                         node::DefaultMetricsProvider(cfg->Instrumentation), nullptr);
  if (!n) {
    std::fprintf(stderr, "node: %s\n", n.error().Text().c_str());
    std::exit(1);
  }
  rn->node = *n;
  if (auto s = rn->node->Start(); !s) {
    std::fprintf(stderr, "start: %s\n", s.error().Text().c_str());
    std::exit(1);
  }
  rn->rpcAddr = rn->node->RPCListenAddresses().front();
  rn->grpcAddr = rn->node->GRPCListenAddress();
  return rn;
}

// One node for both benchmarks, stopped at exit.
RunningNode& Shared() {
  static std::unique_ptr<RunningNode> rn(Start());
  return *rn;
}

std::atomic<uint64_t> g_counter{0};
std::atomic<bool> g_reported{false};

// The first failed answer of a run, so that a broken benchmark says why.
void ReportOnce(const std::string& what) {
  if (!g_reported.exchange(true)) std::fprintf(stderr, "first failure: %s\n", what.c_str());
}

std::string NextTx(const char* kind) {
  return std::string(kind) + "-" + std::to_string(g_counter.fetch_add(1)) + "=v";
}

// Blocks the node committed per second while a benchmark ran. A call that waits for its block
// waits about one and a half block times (the rest of the block being built when it arrives,
// then its own), so callers / (1.5 / blocks per second) bounds the rate of every waiting call,
// whatever carries it.
class BlockRate {
 public:
  explicit BlockRate(RunningNode& rn)
      : rn_(rn), first_(rn.node->BlockStore()->Height()), began_(std::chrono::steady_clock::now()) {}
  void Report(benchmark::State& state) const {
    if (state.thread_index() != 0) return;  // one figure for the run, not one per caller
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - began_).count();
    state.counters["blocks_per_second"] = static_cast<double>(rn_.node->BlockStore()->Height() - first_) / secs;
  }

 private:
  RunningNode& rn_;
  int64_t first_;
  std::chrono::steady_clock::time_point began_;
};

// The bare gRPC round trip on the same server and connections: what the transport costs a call
// before any route runs.
void BM_GRPCPing(benchmark::State& state) {
  auto& rn = Shared();
  ::grpc::ChannelArguments args;
  args.SetInt("grpc.use_local_subchannel_pool", 1);
  args.SetInt("bench-caller", state.thread_index());  // a connection per caller
  auto ch = ::grpc::CreateCustomChannel(rn.grpcAddr, ::grpc::InsecureChannelCredentials(), args);
  auto stub = pb::BroadcastAPI::NewStub(ch);
  int64_t failed = 0;
  for (auto _ : state) {
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    pb::RequestPing req;
    pb::ResponsePing res;
    if (auto st = stub->Ping(&ctx, req, &res); !st.ok()) {
      ++failed;
      ReportOnce(st.error_message());
    }
  }
  state.SetItemsProcessed(state.iterations() - failed);
  state.counters["failed"] = benchmark::Counter(static_cast<double>(failed), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_GRPCPing)->Threads(kCallers)->UseRealTime()->MinTime(3.0);

void BM_GRPCBroadcastTx(benchmark::State& state) {
  auto& rn = Shared();
  ::grpc::ChannelArguments args;
  args.SetInt("grpc.use_local_subchannel_pool", 1);
  args.SetInt("bench-caller", state.thread_index());  // a connection per caller
  auto ch = ::grpc::CreateCustomChannel(rn.grpcAddr, ::grpc::InsecureChannelCredentials(), args);
  auto stub = pb::BroadcastAPI::NewStub(ch);
  int64_t failed = 0;
  BlockRate blocks(rn);
  for (auto _ : state) {
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    pb::RequestBroadcastTx req;
    req.set_tx(NextTx("grpc"));
    pb::ResponseBroadcastTx res;
    auto st = stub->BroadcastTx(&ctx, req, &res);
    if (!st.ok() || res.deliver_tx().code() != 0) {
      ++failed;
      ReportOnce(st.ok() ? res.DebugString() : st.error_message());
    }
  }
  // Transactions that made it, per second.
  state.SetItemsProcessed(state.iterations() - failed);
  state.counters["failed"] = benchmark::Counter(static_cast<double>(failed), benchmark::Counter::kAvgThreads);
  blocks.Report(state);
}
BENCHMARK(BM_GRPCBroadcastTx)->Threads(kCallers)->UseRealTime()->MinTime(5.0);

// A JSON-RPC broadcast by `method` over one kept-alive connection per caller.
void JSONRPCBroadcast(benchmark::State& state, const char* method) {
  auto& rn = Shared();
  platform::http::Client client;
  const std::string url = "http://" + rn.rpcAddr + "/";
  int64_t failed = 0;
  BlockRate blocks(rn);
  for (auto _ : state) {
    auto tx = NextTx(method);
    std::string body = std::string(R"({"jsonrpc":"2.0","id":1,"method":")") + method + R"(","params":{"tx":")" +
                       platform::encoding::Base64Encode(platform::ByteView(reinterpret_cast<const uint8_t*>(tx.data()), tx.size())) +
                       R"("}})";
    auto r = client.Post(url, "application/json", body);
    if (!r || r->status != 200 || r->body.find("\"error\"") != std::string::npos) {
      ++failed;
      ReportOnce(r ? r->body : r.error().Text());
    }
  }
  // Transactions that made it, per second.
  state.SetItemsProcessed(state.iterations() - failed);
  state.counters["failed"] = benchmark::Counter(static_cast<double>(failed), benchmark::Counter::kAvgThreads);
  blocks.Report(state);
}

void BM_JSONRPCBroadcastTxSync(benchmark::State& state) { JSONRPCBroadcast(state, "broadcast_tx_sync"); }

// The same wait as the gRPC call's, over JSON-RPC: the like-for-like yardstick.
void BM_JSONRPCBroadcastTxCommit(benchmark::State& state) { JSONRPCBroadcast(state, "broadcast_tx_commit"); }
BENCHMARK(BM_JSONRPCBroadcastTxCommit)->Threads(kCallers)->UseRealTime()->MinTime(5.0);
// Last: it fills the mempool faster than blocks empty it.
BENCHMARK(BM_JSONRPCBroadcastTxSync)->Threads(kCallers)->UseRealTime()->MinTime(5.0);

}  // namespace

BENCHMARK_MAIN();

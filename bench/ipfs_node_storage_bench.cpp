// Reading 256 KiB blocks through the IPFS node's whole storage stack (retrying datastore, block
// store, safety check, ARC cache, identity store, CID-version fallback, GC blockstore) over the
// default mount tree (flat-file store for "/blocks", LevelDB for the rest, each inside its
// measuring layer), beside Get of the same bytes on a bare flat-file datastore, in the same run
// on the same disk. The goal: the stack keeps at least 0.8 of the bare store's rate.
// Rates are wall-clock (real time): both rows read files.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "bench_files.h"
#include "ipfs_blocks.h"
#include "ipfs/core/node/storage.h"
#include "platform/blockstore/blockstore.h"
#include "platform/datastore/flatfs.h"
#include "platform/datastore/leveldb.h"
#include "platform/datastore/measure.h"
#include "platform/datastore/mount.h"
#include "platform/ipld/raw.h"
#include "platform/metrics/registry.h"

namespace {

using namespace platform;
namespace fs = std::filesystem;
namespace node = ipfs::core::node;

constexpr size_t kBlock = 256 << 10;
constexpr int kBlocks = 200;

fs::path BenchDir() {
  static fs::path dir = bench_files::ScratchDir("zuln_ipfs_node_storage_bench_");
  return dir;
}

const std::vector<ipld::Block>& Blocks() {
  static const std::vector<ipld::Block> blocks = bench_blocks::RandomRawBlocks(kBlocks, kBlock, 7);
  return blocks;
}

const datastore::ShardFunc kShard{datastore::ShardFunc::Kind::kNextToLast, 2};

// The default mount tree of a new repository, built directly.
std::shared_ptr<datastore::Datastore> DefaultMount() {
  fs::path root = BenchDir() / "repo";
  auto flat = datastore::FlatfsDatastore::CreateOrOpen((root / "blocks").string(), kShard, true);
  auto level = datastore::LevelDatastore::Open((root / "datastore").string(),
                                               datastore::Compression::kNone);
  if (!flat || !level) std::abort();
  auto& reg = metrics::DefaultRegistry();
  auto mflat = datastore::MeasureDatastore::New(*flat, "flatfs.datastore", reg);
  auto mlevel = datastore::MeasureDatastore::New(*level, "leveldb.datastore", reg);
  if (!mflat || !mlevel) std::abort();
  return std::make_shared<datastore::MountDatastore>(std::vector<datastore::Mount>{
      {datastore::Key("/blocks"), *mflat}, {datastore::Key("/"), *mlevel}});
}

struct Stack {
  std::shared_ptr<ipfs::repo::Mock> repo;
  node::Lifecycle lc;
  std::shared_ptr<blockstore::Blockstore> blocks;
  Stack() {
    repo = std::make_shared<ipfs::repo::Mock>(ipfs::config::Config{}, DefaultMount());
    repo->C->Datastore = ipfs::config::DefaultDatastoreConfig();
    auto g = node::Storage(true, false, concurrency::Background(), *repo, lc);
    if (!g) std::abort();
    blocks = g->Blocks.Blockstore;
    for (const auto& b : Blocks()) {
      if (!blocks->Put(b)) std::abort();
    }
  }
  ~Stack() {
    (void)lc.Stop();
    (void)repo->Close();
  }
};

void BM_NodeStackGet256KiB(benchmark::State& state) {
  static Stack stack;
  size_t i = 0;
  for (auto _ : state) {
    auto b = stack.blocks->Get(Blocks()[i++ % kBlocks].Cid());
    if (!b) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(b);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kBlock);
}
BENCHMARK(BM_NodeStackGet256KiB)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_BareFlatfsGet256KiB(benchmark::State& state) {
  static std::shared_ptr<datastore::Datastore> flat = [] {
    auto s = datastore::FlatfsDatastore::CreateOrOpen((BenchDir() / "bare").string(), kShard, true);
    if (!s) std::abort();
    for (const auto& b : Blocks()) {
      // The key the flat-file store sees below the "/blocks" mount.
      datastore::Key k("/" + blockstore::CidToDsKey(b.Cid()).BaseNamespace());
      if (!(*s)->Put(k, b.RawData())) std::abort();
    }
    return std::shared_ptr<datastore::Datastore>(*s);
  }();
  size_t i = 0;
  for (auto _ : state) {
    datastore::Key k("/" + blockstore::CidToDsKey(Blocks()[i++ % kBlocks].Cid()).BaseNamespace());
    auto v = flat->Get(k);
    if (!v) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kBlock);
}
BENCHMARK(BM_BareFlatfsGet256KiB)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return bench_files::RunAndRemove(argc, argv, BenchDir()); }

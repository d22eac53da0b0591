// The serving side of the block exchange against the store it reads: one peer's full want
// list of 1,024 held 256 KiB blocks (256 MiB) served by the decision engine — size look-ups
// and block reads through its worker pool, task blocks in the peer task queue, envelopes
// through the rendezvous outbox, MessageSent — beside reading the same blocks from the same
// LevelDB blockstore in one loop. Both rows report bytes per second; the goal is that the
// engine keeps at least half the loop's rate. The store reads a block's whole value to learn
// its size, so the engine reads every byte twice there; the ".../cached" rows run both over
// the node's own stack (the ARC cache in front, which remembers sizes), as a node serves.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>

#include "ipfs_blocks.h"
#include "ipfs/bitswap/decision/engine.h"
#include "platform/blockstore/caching.h"
#include "platform/concurrency/executor.h"
#include "platform/datastore/leveldb.h"

namespace {

namespace cc = platform::concurrency;
namespace decision = ipfs::bitswap::decision;

constexpr int kBlocks = 1024;
constexpr size_t kBlockSize = 256 * 1024;

struct NoTags final : decision::PeerTagger {
  void TagPeer(const p2p::core::peer::ID&, std::string_view, int) override {}
  void UntagPeer(const p2p::core::peer::ID&, std::string_view) override {}
};

// One store of the blocks for the whole run, in a temporary folder removed at exit.
struct Store {
  std::filesystem::path dir;
  std::shared_ptr<platform::datastore::LevelDatastore> ds;
  std::shared_ptr<platform::blockstore::Blockstore> bs;
  std::shared_ptr<platform::blockstore::CachedBlockstore> cached;
  std::vector<platform::cid::Cid> cids;

  Store() {
    char tmpl[] = "/tmp/bitswap-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    ds = *platform::datastore::LevelDatastore::Open((dir / "blocks").string(),
                                                    platform::datastore::Compression::kNone);
    bs = platform::blockstore::NewBlockstore(ds);
    auto blocks = bench_blocks::RandomRawBlocks(kBlocks, kBlockSize, 57);
    for (auto& b : blocks) cids.push_back(b.Cid());
    for (size_t i = 0; i < blocks.size(); i += 64) {
      std::vector<platform::ipld::Block> batch(blocks.begin() + static_cast<ptrdiff_t>(i),
                                               blocks.begin() + static_cast<ptrdiff_t>(std::min(i + 64, blocks.size())));
      (void)bs->PutMany(batch);
    }
    platform::blockstore::CacheOpts opts = platform::blockstore::DefaultCacheOpts();
    opts.HasBloomFilterSize = 0;
    cached = *platform::blockstore::NewCachedBlockstore(bs, opts);
  }
  ~Store() {
    cached->Close();
    (void)ds->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Store& TheStore() {
  static Store s;
  return s;
}

std::shared_ptr<platform::blockstore::Blockstore> Pick(const benchmark::State& state) {
  Store& s = TheStore();
  return state.range(0) ? std::shared_ptr<platform::blockstore::Blockstore>(s.cached) : s.bs;
}

void BM_ReadLoop(benchmark::State& state) {
  Store& s = TheStore();
  auto bs = Pick(state);
  for (auto _ : state) {
    size_t bytes = 0;
    for (const auto& c : s.cids) {
      auto b = bs->Get(c);
      bytes += b->Size();
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBlocks * kBlockSize));
}

void BM_EngineServesFullWantlist(benchmark::State& state) {
  Store& s = TheStore();
  auto [ctx, cancel] = cc::WithCancel(cc::Background());
  decision::SupplierRecord record;
  decision::EngineOptions opts;
  opts.Record = &record;
  auto engine = decision::Engine::NewEngine(ctx, Pick(state), std::make_shared<NoTags>(), nullptr, opts);
  auto px = cc::Process::New();
  engine->StartWorkers(ctx, px);
  int round = 0;
  for (auto _ : state) {
    const auto peer = p2p::core::peer::ID::FromRaw("bench peer " + std::to_string(round++));
    auto m = ipfs::bitswap::message::NewMsgWithWallet(true, "");
    for (int i = 0; i < kBlocks; ++i) m->AddEntry(s.cids[static_cast<size_t>(i)], kBlocks - i);
    cc::BlockOn(engine->MessageReceived(ctx, peer, m));
    size_t served = 0;
    while (served < static_cast<size_t>(kBlocks)) {
      auto [slot, ok] = engine->Outbox().Recv();
      if (!ok) break;
      auto [env, got] = slot.Recv();
      if (!got) continue;
      engine->MessageSent(env.Peer, *env.Message);
      served += env.Message->Blocks().size();
      env.Sent();
    }
    engine->PeerDisconnected(peer);
    if (served != static_cast<size_t>(kBlocks)) state.SkipWithError("not every block was served");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBlocks * kBlockSize));
  cancel();
  (void)px->Close();
  engine.reset();
}

}  // namespace

// Argument 0: the plain LevelDB blockstore; 1: the same behind the node's ARC cache.
BENCHMARK(BM_ReadLoop)->ArgName("cached")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_EngineServesFullWantlist)
    ->ArgName("cached")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3)
    ->UseRealTime();
BENCHMARK_MAIN();

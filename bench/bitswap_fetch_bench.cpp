// The fetching side of the block exchange end to end: a 256 MiB file as 1,024 blocks of
// 256 KiB, held by one exchange on a LevelDB blockstore and fetched by a fresh exchange (on an
// in-memory blockstore) over the in-process network, with the sessions, want manager, message
// queues, decision engine and task workers all in the path, beside reading the same blocks
// from the holder's blockstore in one loop. Both rows report bytes per second; the goal is
// that the fetch keeps at least half the loop's rate.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "ipfs/bitswap/bitswap.h"
#include "ipfs/bitswap/testnet/virtual.h"
#include "ipfs_blocks.h"
#include "platform/concurrency/executor.h"
#include "platform/blockstore/caching.h"
#include "platform/datastore/leveldb.h"

namespace {

namespace cc = platform::concurrency;
namespace bitswap = ipfs::bitswap;

constexpr int kBlocks = 1024;
constexpr size_t kBlockSize = 256 * 1024;

struct Holder {
  std::filesystem::path dir;
  std::shared_ptr<platform::datastore::LevelDatastore> ds;
  std::shared_ptr<platform::blockstore::Blockstore> bs;
  // The holder serves through the node's own stack: the ARC cache in front, which remembers
  // sizes, so the engine's size look-ups do not read every block a second time.
  std::shared_ptr<platform::blockstore::CachedBlockstore> cached;
  std::vector<platform::cid::Cid> cids;
  std::shared_ptr<bitswap::testnet::VirtualNetwork> net = bitswap::testnet::VirtualNetwork::New();
  p2p::core::peer::ID id = p2p::core::peer::ID::FromRaw("holder");
  std::shared_ptr<bitswap::Bitswap> ex;

  Holder() {
    char tmpl[] = "/tmp/bitswap-fetch-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    ds = *platform::datastore::LevelDatastore::Open((dir / "blocks").string(), platform::datastore::Compression::kNone);
    bs = platform::blockstore::NewBlockstore(ds);
    auto blocks = bench_blocks::RandomRawBlocks(kBlocks, kBlockSize, 91);
    for (auto& b : blocks) cids.push_back(b.Cid());
    for (size_t i = 0; i < blocks.size(); i += 64) {
      std::vector<platform::ipld::Block> batch(blocks.begin() + static_cast<ptrdiff_t>(i),
                                               blocks.begin() + static_cast<ptrdiff_t>(std::min(i + 64, blocks.size())));
      (void)bs->PutMany(batch);
    }
    platform::blockstore::CacheOpts opts = platform::blockstore::DefaultCacheOpts();
    opts.HasBloomFilterSize = 0;
    cached = *platform::blockstore::NewCachedBlockstore(bs, opts);
    ex = bitswap::Bitswap::New(cc::Background(), net->Adapter(id), cached, {bitswap::ProvideEnabled(false)});
  }
  ~Holder() {
    (void)ex->Close();
    ex.reset();
    cached->Close();
    (void)ds->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Made on first use and destroyed before main returns, while the shared pools still run.
std::unique_ptr<Holder> holder;
Holder& TheHolder() {
  if (!holder) holder = std::make_unique<Holder>();
  return *holder;
}

void BM_ReadLocalBlockstore(benchmark::State& state) {
  Holder& h = TheHolder();
  for (auto _ : state) {
    size_t bytes = 0;
    for (const auto& c : h.cids) bytes += h.bs->Get(c)->Size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBlocks * kBlockSize));
}

// CPU time of every thread of the process, in seconds.
double ProcessCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Where the fetch's CPU goes and how often threads go to sleep, by thread kind: the network
// pool ("net-<i>"), the blocking pool ("blocking-<i>") and every other thread. Read from each
// thread's scheduler figures, so a fetch that trades CPU on one pool for wake-ups on another
// shows as such rather than as one process-wide sum.
enum Kind { kNet, kBlocking, kOther, kKinds };
struct ThreadFigures {
  int kind = kOther;
  double cpuNs = 0;
  double sleeps = 0;  // voluntary context switches: each one a sleep, then a wake-up
};
std::map<std::string, ThreadFigures> ReadThreads() {
  std::map<std::string, ThreadFigures> out;
  std::error_code ec;
  for (const auto& dirent : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    const std::filesystem::path d = dirent.path();
    ThreadFigures t;
    std::string comm;
    if (std::ifstream f(d / "comm"); !(f >> comm)) continue;
    if (comm.rfind("net-", 0) == 0) t.kind = kNet;
    else if (comm.rfind("blocking-", 0) == 0) t.kind = kBlocking;
    if (std::ifstream f(d / "schedstat"); !(f >> t.cpuNs)) continue;
    std::ifstream st(d / "status");
    for (std::string line; std::getline(st, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) t.sleeps = std::stod(line.substr(24));
    }
    out[d.filename().string()] = t;
  }
  return out;
}
struct KindTotals {
  double cpuNs[kKinds] = {};
  double sleeps[kKinds] = {};
  void Add(const std::map<std::string, ThreadFigures>& before, const std::map<std::string, ThreadFigures>& after) {
    for (const auto& [tid, a] : after) {
      ThreadFigures b;
      if (auto it = before.find(tid); it != before.end()) b = it->second;
      cpuNs[a.kind] += a.cpuNs - b.cpuNs;
      sleeps[a.kind] += a.sleeps - b.sleeps;
    }
  }
};

void BM_FetchBetweenTwoExchanges(benchmark::State& state) {
  Holder& h = TheHolder();
  int round = 0;
  // The fetch's work is spread over the pools' threads, so the calling thread's CPU time says
  // little: this counts what all threads spent while the fetch ran.
  double processCpu = 0;
  KindTotals kinds;
  for (auto _ : state) {
    // Only the fetch is timed, as the loop times only its reads: making, connecting and
    // closing the fetching exchange are set-up.
    state.PauseTiming();
    const auto id = p2p::core::peer::ID::FromRaw("fetcher " + std::to_string(round++));
    auto store = platform::blockstore::NewBlockstore(std::make_shared<platform::datastore::MapDatastore>());
    auto fetcher = bitswap::Bitswap::New(cc::Background(), h.net->Adapter(id), store, {bitswap::ProvideEnabled(false)});
    h.net->ConnectPeers(h.id, id);
    const auto threads0 = ReadThreads();
    state.ResumeTiming();
    const double cpu0 = ProcessCpuSeconds();
    auto got = fetcher->GetBlocks(cc::Background(), h.cids);
    processCpu += ProcessCpuSeconds() - cpu0;
    state.PauseTiming();
    kinds.Add(threads0, ReadThreads());
    if (!got || got->size() != static_cast<size_t>(kBlocks)) state.SkipWithError("not every block came");
    h.net->DisconnectPeers(h.id, id);
    (void)fetcher->Close();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBlocks * kBlockSize));
  state.counters["process_cpu_ms"] = benchmark::Counter(processCpu * 1e3, benchmark::Counter::kAvgIterations);
  const char* names[kKinds] = {"net", "blocking", "other"};
  const double blocks = static_cast<double>(state.iterations()) * kBlocks;
  for (int k = 0; k < kKinds; ++k) {
    state.counters[std::string("cpu_ms_") + names[k]] =
        benchmark::Counter(kinds.cpuNs[k] * 1e-6, benchmark::Counter::kAvgIterations);
    state.counters[std::string("sleeps_per_block_") + names[k]] = blocks > 0 ? kinds.sleeps[k] / blocks : 0;
  }
}

}  // namespace

// Interleaved, three rounds each, so both rows see the same load.
BENCHMARK(BM_ReadLocalBlockstore)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_FetchBetweenTwoExchanges)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_ReadLocalBlockstore)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_FetchBetweenTwoExchanges)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_ReadLocalBlockstore)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_FetchBetweenTwoExchanges)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  holder.reset();
  return 0;
}

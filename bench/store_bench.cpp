// Commit cost of the persistent store: N changed keys committed into a tree of one million keys
// in a real LevelDB folder. The time per commit should follow N, not the tree's size.
//
// The fixture measures the steady state of a node, not the aftermath of its own bulk load:
// after loading the tree it compacts the LevelDB folder (the load leaves hundreds of megabytes
// of level-0 tables whose compaction would stall the timed writes) and runs a few untimed
// commits (the first large allocation after the load's millions of freed nodes pays for the
// allocator's consolidation of them).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <leveldb/db.h>

#include <filesystem>
#include <random>

#include "framework/store/rootmulti/store.h"
#include "platform/kv/level_db.h"

namespace {

namespace types = framework::store::types;
using framework::store::rootmulti::Store;

constexpr int kTreeSize = 1'000'000;

struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<platform::kv::DB> db;
  std::shared_ptr<types::KVStoreKey> key = types::NewKVStoreKey("main");
  std::unique_ptr<Store> store;
  std::mt19937_64 rng{1};

  Fixture() {
    dir = std::filesystem::temp_directory_path() / ("store_bench_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    db = *platform::kv::LevelDB::Open(dir.string(), platform::kv::LevelDBOptions::StateStore());
    store = std::make_unique<Store>(db);
    store->MountStoreWithDB(key, types::StoreType::IAVL, nullptr);
    (void)store->LoadLatestVersion();
    auto st = store->GetKVStore(*key);
    for (int i = 0; i < kTreeSize; ++i) {
      std::string k = "key" + std::to_string(i);
      st->Set(platform::AsBytes(k), platform::AsBytes("initial value of " + k));
    }
    store->Commit();
    store.reset();
    (void)db->Close();
    db.reset();
    Compact();
    db = *platform::kv::LevelDB::Open(dir.string(), platform::kv::LevelDBOptions::StateStore());
    store = std::make_unique<Store>(db);
    store->MountStoreWithDB(key, types::StoreType::IAVL, nullptr);
    if (!store->LoadLatestVersion()) std::abort();
    for (int round = 0; round < 3; ++round) {
      ChangeKeys(1'000);
      store->Commit();
    }
  }

  void Compact() const {
    leveldb::DB* raw = nullptr;
    leveldb::Options options;
    if (!leveldb::DB::Open(options, dir.string(), &raw).ok()) std::abort();
    raw->CompactRange(nullptr, nullptr);
    delete raw;
  }

  void ChangeKeys(int64_t changes) {
    auto st = store->GetKVStore(*key);
    for (int64_t i = 0; i < changes; ++i) {
      std::string k = "key" + std::to_string(rng() % kTreeSize);
      st->Set(platform::AsBytes(k), platform::AsBytes("changed " + std::to_string(rng())));
    }
  }
  ~Fixture() {
    store.reset();
    (void)db->Close();
    std::filesystem::remove_all(dir);
  }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

void BM_CommitChangedKeys(benchmark::State& state) {
  Fixture& f = Shared();
  const int64_t changes = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    f.ChangeKeys(changes);
    state.ResumeTiming();
    benchmark::DoNotOptimize(f.store->Commit());
  }
  state.counters["keys/s"] = benchmark::Counter(static_cast<double>(changes), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_CommitChangedKeys)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();

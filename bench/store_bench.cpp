// Commit cost of the persistent store: N changed keys committed into a tree of one million keys
// in a real LevelDB folder. The time per commit should follow N, not the tree's size.
#include <benchmark/benchmark.h>

#include <unistd.h>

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
    db = *platform::kv::LevelDB::Open(dir.string());
    store = std::make_unique<Store>(db);
    store->MountStoreWithDB(key, types::StoreType::IAVL, nullptr);
    (void)store->LoadLatestVersion();
    auto st = store->GetKVStore(*key);
    for (int i = 0; i < kTreeSize; ++i) {
      std::string k = "key" + std::to_string(i);
      st->Set(platform::AsBytes(k), platform::AsBytes("initial value of " + k));
    }
    store->Commit();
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
    auto st = f.store->GetKVStore(*f.key);
    for (int64_t i = 0; i < changes; ++i) {
      std::string k = "key" + std::to_string(f.rng() % kTreeSize);
      st->Set(platform::AsBytes(k), platform::AsBytes("changed " + std::to_string(f.rng())));
    }
    state.ResumeTiming();
    benchmark::DoNotOptimize(f.store->Commit());
  }
  state.counters["keys/s"] = benchmark::Counter(static_cast<double>(changes), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_CommitChangedKeys)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();

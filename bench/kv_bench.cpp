// Key-value store speed: put, get and range scan on the memory and LevelDB backends with one
// million keys (16-byte keys, 32-byte values).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/kv/db.h"
#include "platform/kv/level_db.h"
#include "platform/kv/mem_db.h"

namespace {

using platform::ByteView;
using platform::kv::DB;

constexpr int kKeys = 1'000'000;

std::filesystem::path BenchDir() {
  static const std::filesystem::path dir = [] {
    std::random_device rd;
    auto p = std::filesystem::temp_directory_path() / ("zuln_kv_bench_" + std::to_string(rd()));
    std::filesystem::create_directories(p);
    return p;
  }();
  return dir;
}

// Key i of the key space, in a scrambled order so that puts do not arrive sorted.
void KeyFor(uint64_t i, char (&out)[17]) {
  uint64_t x = (i * 0x9E3779B97F4A7C15ull) ^ (i >> 7);
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(x));
}

const std::string kValue(32, 'v');

std::shared_ptr<DB> Open(bool level, const std::string& name) {
  if (!level) return platform::kv::NewMemDB();
  std::filesystem::remove_all(BenchDir() / (name + ".db"));
  auto db = platform::kv::NewGoLevelDB(name, BenchDir().string());
  if (!db) std::abort();
  return *db;
}

// One database per backend filled with the full key space, shared by the read benchmarks.
std::shared_ptr<DB> filled[2];

std::shared_ptr<DB> Filled(bool level) {
  auto& db = filled[level ? 1 : 0];
  if (db) return db;
  db = Open(level, "filled");
  char key[17];
  auto batch = db->NewBatch();
  for (int i = 0; i < kKeys; ++i) {
    KeyFor(uint64_t(i), key);
    (void)batch->Set(platform::AsBytes(std::string_view(key, 16)), platform::AsBytes(kValue));
    if (i % 10000 == 9999) {
      (void)batch->Write();
      batch = db->NewBatch();
    }
  }
  (void)batch->Write();
  return db;
}

void BM_Put(benchmark::State& state, bool level) {
  auto db = Open(level, "put");
  char key[17];
  uint64_t i = 0;
  for (auto _ : state) {
    KeyFor(i++, key);
    auto r = db->Set(platform::AsBytes(std::string_view(key, 16)), platform::AsBytes(kValue));
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BatchPut(benchmark::State& state, bool level) {
  auto db = Open(level, "batchput");
  char key[17];
  uint64_t i = 0;
  for (auto _ : state) {
    auto batch = db->NewBatch();
    for (int k = 0; k < 1000; ++k) {
      KeyFor(i++, key);
      (void)batch->Set(platform::AsBytes(std::string_view(key, 16)), platform::AsBytes(kValue));
    }
    auto r = batch->Write();
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}

void BM_Get(benchmark::State& state, bool level) {
  auto db = Filled(level);
  std::mt19937_64 rng(1);
  char key[17];
  for (auto _ : state) {
    KeyFor(rng() % kKeys, key);
    auto v = db->Get(platform::AsBytes(std::string_view(key, 16)));
    if (!v || !v->has_value()) state.SkipWithError("missing key");
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Scan(benchmark::State& state, bool level, bool reverse) {
  auto db = Filled(level);
  int64_t items = 0;
  for (auto _ : state) {
    auto it = reverse ? db->ReverseIterator(ByteView(), ByteView())
                      : db->Iterator(ByteView(), ByteView());
    size_t bytes = 0;
    for (; (*it)->Valid(); (*it)->Next()) {
      bytes += (*it)->Key().size() + (*it)->Value().size();
      ++items;
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(items);
}

}  // namespace

// Puts write exactly one million fresh keys; scans walk all one million keys per iteration.
BENCHMARK_CAPTURE(BM_Put, mem, false)->Iterations(kKeys)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Put, leveldb, true)->UseRealTime()->Iterations(kKeys)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BatchPut, mem, false)->Iterations(kKeys / 1000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BatchPut, leveldb, true)->UseRealTime()
    ->Iterations(kKeys / 1000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Get, mem, false);
BENCHMARK_CAPTURE(BM_Get, leveldb, true)->UseRealTime();
BENCHMARK_CAPTURE(BM_Scan, mem_forward, false, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Scan, leveldb_forward, true, false)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Scan, mem_reverse, false, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Scan, leveldb_reverse, true, true)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (auto& db : filled) db.reset();
  std::filesystem::remove_all(BenchDir());
  return 0;
}

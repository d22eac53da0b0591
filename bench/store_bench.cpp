// Commit cost of the persistent store: N changed keys committed into a tree of one million keys
// in a real LevelDB folder. The time per commit should follow N, not the tree's size.
//
// The fixture measures the steady state of a node, not the aftermath of its own bulk load:
// after loading the tree it compacts the LevelDB folder (the load leaves hundreds of megabytes
// of level-0 tables whose compaction would stall the timed writes) and runs a few untimed
// commits (the first large allocation after the load's millions of freed nodes pays for the
// allocator's consolidation of them).
//
// Beside each commit size, in the same run, the floor of the same work: the records a commit of
// that size writes (captured from an untimed commit), hashed with SHA-256 each and written as
// one synced batch into a LevelDB folder of their own with the state-store options. The row
// reports the floor's time and the ratio of the commit's time to it. The floor starts once the
// commit's release of the nodes it let go of (a thread of the tree's own) has finished, so the
// two never share the machine.
//
// What a long chain costs a tree that changes little per block (a store of a node idling with a
// block a second): the heap bytes the tree holds per saved version, after saving N versions and
// after a start (`Load`) over them, with the node cache kept small so that what grows with the
// chain shows; the time of that start against the chain's length; and the time of a view of an
// old version (a query at a height). The heap held is the allocator's count of bytes in use
// with the tree open less the same count once it is destroyed, the database still open.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <leveldb/db.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <utility>
#include <vector>

#include "framework/iavl/tree.h"
#include "framework/store/iavl/store.h"
#include "framework/store/rootmulti/store.h"
#include "platform/crypto/hash.h"
#include "platform/kv/level_db.h"
#include "platform/testing/temp_dir.h"

namespace {

namespace types = framework::store::types;
using framework::store::rootmulti::Store;

constexpr int kTreeSize = 1'000'000;

using Records = std::vector<std::pair<platform::Bytes, platform::Bytes>>;

// A batch that passes every operation on and, while its database records, keeps a copy of the
// records it sets.
class RecordingBatch final : public platform::kv::Batch {
 public:
  RecordingBatch(std::unique_ptr<platform::kv::Batch> inner, Records* out) : inner_(std::move(inner)), out_(out) {}
  platform::Result<void> Set(platform::ByteView key, platform::ByteView value) override {
    if (out_) out_->emplace_back(platform::Bytes(key.begin(), key.end()), platform::Bytes(value.begin(), value.end()));
    return inner_->Set(key, value);
  }
  platform::Result<void> Delete(platform::ByteView key) override { return inner_->Delete(key); }
  platform::Result<void> Write() override { return inner_->Write(); }
  platform::Result<void> WriteSync() override { return inner_->WriteSync(); }
  void Close() override { inner_->Close(); }

 private:
  std::unique_ptr<platform::kv::Batch> inner_;
  Records* out_;
};

// The state database, with the records of its batches captured while `recording` is set.
class RecordingDB final : public platform::kv::DB {
 public:
  explicit RecordingDB(std::shared_ptr<platform::kv::DB> inner) : inner_(std::move(inner)) {}
  bool recording = false;
  Records records;

  platform::Result<std::optional<platform::Bytes>> Get(platform::ByteView key) override { return inner_->Get(key); }
  platform::Result<bool> Has(platform::ByteView key) override { return inner_->Has(key); }
  platform::Result<void> Set(platform::ByteView key, platform::ByteView value) override { return inner_->Set(key, value); }
  platform::Result<void> SetSync(platform::ByteView key, platform::ByteView value) override {
    return inner_->SetSync(key, value);
  }
  platform::Result<void> Delete(platform::ByteView key) override { return inner_->Delete(key); }
  platform::Result<void> DeleteSync(platform::ByteView key) override { return inner_->DeleteSync(key); }
  platform::Result<std::unique_ptr<platform::kv::Iterator>> Iterator(platform::ByteView start,
                                                                     platform::ByteView end) override {
    return inner_->Iterator(start, end);
  }
  platform::Result<std::unique_ptr<platform::kv::Iterator>> ReverseIterator(platform::ByteView start,
                                                                            platform::ByteView end) override {
    return inner_->ReverseIterator(start, end);
  }
  std::unique_ptr<platform::kv::Batch> NewBatch() override {
    return std::make_unique<RecordingBatch>(inner_->NewBatch(), recording ? &records : nullptr);
  }
  platform::Result<void> Close() override { return inner_->Close(); }
  std::map<std::string, std::string> Stats() override { return inner_->Stats(); }

 private:
  std::shared_ptr<platform::kv::DB> inner_;
};

struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<platform::kv::DB> db;
  std::shared_ptr<RecordingDB> recorder;
  std::shared_ptr<platform::kv::DB> floorDB;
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
    recorder = std::make_shared<RecordingDB>(db);
    store = std::make_unique<Store>(recorder);
    store->MountStoreWithDB(key, types::StoreType::IAVL, nullptr);
    if (!store->LoadLatestVersion()) std::abort();
    floorDB = *platform::kv::LevelDB::Open((dir / "floor").string(), platform::kv::LevelDBOptions::StateStore());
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
  void WaitReleased() const {
    static_cast<framework::store::iavl::Store&>(*store->GetCommitKVStore(*key)).Tree()->WaitReleased();
  }

  // The records of a commit of `changes` keys, from a commit made now.
  Records CaptureCommit(int64_t changes) {
    ChangeKeys(changes);
    recorder->recording = true;
    store->Commit();
    recorder->recording = false;
    return std::move(recorder->records);
  }

  // The floor: SHA-256 of each record and one synced batch of them all; its wall-clock seconds.
  double WriteFloor(const Records& records) {
    auto t0 = std::chrono::steady_clock::now();
    auto batch = floorDB->NewBatch();
    for (const auto& [k, v] : records) {
      benchmark::DoNotOptimize(platform::crypto::Sha256(v));
      if (!batch->Set(k, v)) std::abort();
    }
    if (!batch->WriteSync()) std::abort();
    batch->Close();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }

  ~Fixture() {
    store.reset();
    (void)floorDB->Close();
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
  const Records records = f.CaptureCommit(changes);
  double commitSeconds = 0;
  double floorSeconds = 0;
  for (auto _ : state) {
    f.ChangeKeys(changes);
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(f.store->Commit());
    const double commit = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(commit);
    commitSeconds += commit;
    // The commit frees the nodes it let go of on a thread of its own, which a node overlaps with
    // the next block; the floor must not share the machine with it.
    f.WaitReleased();
    floorSeconds += f.WriteFloor(records);
  }
  size_t bytes = 0;
  for (const auto& [k, v] : records) bytes += k.size() + v.size();
  state.counters["keys/s"] = benchmark::Counter(static_cast<double>(changes), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["records"] = static_cast<double>(records.size());
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["floor_ms"] = floorSeconds * 1000 / static_cast<double>(state.iterations());
  state.counters["ratio"] = commitSeconds / floorSeconds;
}
// Wall-clock time of the commit alone (manual time); the floor runs after it in each iteration.
BENCHMARK(BM_CommitChangedKeys)->UseManualTime()->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(5);

// Bytes the allocator has handed out and not had back, every arena and large mapping counted.
double HeapInUse() {
  struct mallinfo2 mi = ::mallinfo2();
  return static_cast<double>(mi.uordblks + mi.hblkhd);
}

constexpr int kSmallTreeKeys = 16;
constexpr int64_t kSmallCache = 64;
const platform::Bytes kTreePrefix = platform::ToBytes("s/k:main/");

// Saves `versions` versions, each changing one key of a small tree, as a node commits a block.
void SaveVersions(framework::iavl::MutableTree& tree, platform::kv::DB& db, int64_t versions) {
  for (int64_t v = 1; v <= versions; ++v) {
    std::string k = "key" + std::to_string(v % kSmallTreeKeys);
    tree.Set(platform::AsBytes(k), platform::AsBytes("value at " + std::to_string(v)));
    auto batch = db.NewBatch();
    benchmark::DoNotOptimize(tree.SaveVersion(*batch));
    if (!batch->Write()) std::abort();
    batch->Close();
    tree.Flushed();
  }
  tree.WaitReleased();
}

// A database holding a chain of `versions` versions of a small tree, written once per length
// and reopened so that the reads come from its tables.
struct Chain {
  platform::testing::TempDir dir{"store_bench_chain"};
  std::shared_ptr<platform::kv::DB> db;

  explicit Chain(int64_t versions) {
    db = *platform::kv::LevelDB::Open(dir.path.string(), platform::kv::LevelDBOptions::StateStore());
    {
      framework::iavl::MutableTree tree(db, kTreePrefix, static_cast<size_t>(kSmallCache));
      if (!tree.Load()) std::abort();
      SaveVersions(tree, *db, versions);
    }
    (void)db->Close();
    db = *platform::kv::LevelDB::Open(dir.path.string(), platform::kv::LevelDBOptions::StateStore());
  }
  ~Chain() { (void)db->Close(); }
};

Chain& ChainOf(int64_t versions) {
  static std::map<int64_t, std::unique_ptr<Chain>> chains;
  auto& c = chains[versions];
  if (!c) c = std::make_unique<Chain>(versions);
  return *c;
}

// Heap held by the tree per version, after saving N versions and after a start over them, with
// a node cache of the given size (the small one shows what grows with the chain; the tree's
// default shows the most the cache of a store changed in every block comes to hold).
void BM_TreeHeapPerVersion(benchmark::State& state) {
  const int64_t versions = state.range(0);
  const auto cache = static_cast<size_t>(state.range(1));
  double savedHeld = 0;
  double loadedHeld = 0;
  for (auto _ : state) {
    platform::testing::TempDir dir("store_bench_heap");
    auto db = *platform::kv::LevelDB::Open(dir.path.string(), platform::kv::LevelDBOptions::StateStore());
    {
      auto tree = std::make_unique<framework::iavl::MutableTree>(db, kTreePrefix, cache);
      if (!tree->Load()) std::abort();
      SaveVersions(*tree, *db, versions);
      // Closed first: a memory table the database flushes in the background would otherwise
      // be freed between the two counts and taken for the tree's.
      (void)db->Close();
      const double open = HeapInUse();
      tree.reset();
      savedHeld = open - HeapInUse();
    }
    db = *platform::kv::LevelDB::Open(dir.path.string(), platform::kv::LevelDBOptions::StateStore());
    {
      const double before = HeapInUse();
      auto tree = std::make_unique<framework::iavl::MutableTree>(db, kTreePrefix, cache);
      if (tree->Load().value_or(-1) != versions) std::abort();
      // What the start left in the heap at all, the database's caches of what it read among it.
      state.counters["start_heap_KB"] = (HeapInUse() - before) / 1e3;
      (void)db->Close();
      const double open = HeapInUse();
      tree.reset();
      loadedHeld = open - HeapInUse();
    }
  }
  state.counters["saved_B/version"] = savedHeld / static_cast<double>(versions);
  state.counters["loaded_B/version"] = loadedHeld / static_cast<double>(versions);
  state.counters["saved_held_KB"] = savedHeld / 1e3;
}
BENCHMARK(BM_TreeHeapPerVersion)
    ->ArgNames({"versions", "cache"})
    ->Args({10'000, kSmallCache})
    ->Args({100'000, kSmallCache})
    ->Args({100'000, 100'000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// A start over a chain of N versions: the tree made and its latest version loaded.
void BM_TreeLoadAfterVersions(benchmark::State& state) {
  Chain& chain = ChainOf(state.range(0));
  for (auto _ : state) {
    framework::iavl::MutableTree tree(chain.db, kTreePrefix, static_cast<size_t>(kSmallCache));
    benchmark::DoNotOptimize(tree.Load());
  }
}
BENCHMARK(BM_TreeLoadAfterVersions)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

// A view of an old version and one read through it, as a query at a height does.
void BM_TreeViewOfOldVersion(benchmark::State& state) {
  const int64_t versions = state.range(0);
  Chain& chain = ChainOf(versions);
  framework::iavl::MutableTree tree(chain.db, kTreePrefix, static_cast<size_t>(kSmallCache));
  if (!tree.Load()) std::abort();
  std::mt19937_64 rng(3);
  for (auto _ : state) {
    auto view = tree.GetImmutable(1 + static_cast<int64_t>(rng() % static_cast<uint64_t>(versions - 1)));
    if (!view) std::abort();
    benchmark::DoNotOptimize(view->Get(platform::AsBytes("key7")));
  }
}
BENCHMARK(BM_TreeViewOfOldVersion)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

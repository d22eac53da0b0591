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
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <leveldb/db.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <utility>
#include <vector>

#include "framework/store/iavl/store.h"
#include "framework/store/rootmulti/store.h"
#include "platform/crypto/hash.h"
#include "platform/kv/level_db.h"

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

}  // namespace

BENCHMARK_MAIN();

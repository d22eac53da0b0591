#include "platform/kv/level_db.h"

#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/iterator.h>
#include <leveldb/write_batch.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "platform/concurrency/mutex.h"

namespace platform::kv {

#if defined(__SANITIZE_THREAD__)
#define ZULN_LEVELDB_ONE_WRITER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZULN_LEVELDB_ONE_WRITER 1
#endif
#endif

struct LevelDB::Handle {
  std::unique_ptr<const leveldb::FilterPolicy> filter;
  std::unique_ptr<leveldb::Cache> cache;
  std::unique_ptr<leveldb::DB> db;  // destroyed before `filter` and `cache`, which it uses
  std::atomic<bool> closed{false};
  size_t kept_batch_bytes = 0;
  concurrency::Mutex spare_mu;
  std::unique_ptr<leveldb::WriteBatch> spare_batch GUARDED_BY(spare_mu);  // empty, kept buffer
#ifdef ZULN_LEVELDB_ONE_WRITER
  // Under the thread sanitizer, batches enter the database one at a time. When writers queue
  // behind one another, the library's leading writer appends the others' batches to its own,
  // ordered with their filling only by the library's own mutex. The sanitizer cannot see that
  // mutex: every call the library makes itself is ignored (its memtable publishes entries
  // through atomics compiled into it, uninstrumented), the lock calls included. The append's
  // copy, though, runs in the standard string's members that our objects compile and export
  // (the library's calls bind to them), so each merged batch shows as a race of the leading
  // writer's copy with the other writer's filling, with no frame of ours but the string's, and
  // only a line naming the whole library could drop it (its functions are not exported, so a
  // report names none of them), hiding our own accesses through it as well. One writer at a
  // time, no batch is merged with another thread's. The release path stays checked all the
  // same: every access of ours is the same with or without this lock, and the order the lock
  // adds between two writes is one the library's own mutex gives them in every build, since
  // each write takes it on entry.
  concurrency::Mutex write_mu;
#endif

  ~Handle() { db.reset(); }

  std::unique_ptr<leveldb::WriteBatch> TakeBatch() {
    {
      concurrency::ScopedLock lock(spare_mu);
      if (spare_batch) return std::move(spare_batch);
    }
    return std::make_unique<leveldb::WriteBatch>();
  }
  void ReturnBatch(std::unique_ptr<leveldb::WriteBatch> batch) {
    if (batch->ApproximateSize() > kept_batch_bytes) return;
    batch->Clear();
    concurrency::ScopedLock lock(spare_mu);
    if (!spare_batch) spare_batch = std::move(batch);
  }
};

namespace {

leveldb::Slice ToSlice(ByteView b) {
  return leveldb::Slice(reinterpret_cast<const char*>(b.data()), b.size());
}
ByteView FromSlice(const leveldb::Slice& s) {
  return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Held around every write into the database (see Handle::write_mu); nothing otherwise.
class OneWriter {
 public:
#ifdef ZULN_LEVELDB_ONE_WRITER
  explicit OneWriter(LevelDB::Handle& h) : lock_(h.write_mu) {}

 private:
  concurrency::ScopedLock lock_;
#else
  explicit OneWriter(LevelDB::Handle&) {}
#endif
};

Error StatusError(const leveldb::Status& s) { return Error(s.ToString()); }
Error ClosedError() { return Error("leveldb: closed"); }

// An iterator standing on `key`, null when the key is absent. What a presence or size check
// needs without copying the value out: a Get would copy the whole value, an iterator only
// points at it. Deleted keys are skipped by the iterator, so a Seek that lands elsewhere
// (on a longer key the asked one is a prefix of, or past the end) means absent.
Result<std::unique_ptr<leveldb::Iterator>> Seek(LevelDB::Handle& h, ByteView key) {
  std::unique_ptr<leveldb::Iterator> it(h.db->NewIterator(leveldb::ReadOptions()));
  leveldb::Slice k = ToSlice(key);
  it->Seek(k);
  if (it->Valid()) {
    if (it->key() == k) return it;
    return nullptr;
  }
  if (!it->status().ok()) return Err(StatusError(it->status()));
  return nullptr;
}

class LevelDBIterator final : public Iterator {
 public:
  LevelDBIterator(std::shared_ptr<LevelDB::Handle> handle, ByteView start, ByteView end,
                  bool reverse)
      : handle_(std::move(handle)), start_(start.begin(), start.end()),
        end_(end.begin(), end.end()), reverse_(reverse) {
    if (!start_.empty() && !end_.empty() && Compare(start_, end_) >= 0) return;
    leveldb::ReadOptions ro;
    it_.reset(handle_->db->NewIterator(ro));
    if (!reverse_) {
      if (start_.empty()) {
        it_->SeekToFirst();
      } else {
        it_->Seek(ToSlice(start_));
      }
    } else {
      if (end_.empty()) {
        it_->SeekToLast();
      } else {
        it_->Seek(ToSlice(end_));
        if (it_->Valid()) {
          it_->Prev();  // the first key at or above `end` is outside the range
        } else {
          it_->SeekToLast();
        }
      }
    }
    Check();
  }

  ~LevelDBIterator() override { Close(); }

  ByteView Start() const override { return start_; }
  ByteView End() const override { return end_; }
  bool Valid() const override { return valid_; }

  void Next() override {
    CheckValid();
    if (reverse_) {
      it_->Prev();
    } else {
      it_->Next();
    }
    Check();
  }

  ByteView Key() const override {
    CheckValid();
    return FromSlice(it_->key());
  }
  ByteView Value() const override {
    CheckValid();
    return FromSlice(it_->value());
  }

  Result<void> Error() const override {
    if (it_ && !it_->status().ok()) return Err(StatusError(it_->status()));
    return {};
  }

  void Close() override {
    valid_ = false;
    it_.reset();  // before the handle, which may hold the last reference to the database
    handle_.reset();
  }

 private:
  void CheckValid() const {
    if (!valid_) throw Panic("iterator is invalid");
  }

  void Check() {
    valid_ = false;
    if (!it_->Valid()) return;
    ByteView key = FromSlice(it_->key());
    if (!reverse_ && !end_.empty() && Compare(key, end_) >= 0) return;
    if (reverse_ && !start_.empty() && Compare(key, start_) < 0) return;
    valid_ = true;
  }

  std::shared_ptr<LevelDB::Handle> handle_;
  Bytes start_;
  Bytes end_;
  bool reverse_;
  std::unique_ptr<leveldb::Iterator> it_;
  bool valid_ = false;
};

class LevelDBBatch final : public Batch {
 public:
  explicit LevelDBBatch(std::shared_ptr<LevelDB::Handle> handle) : handle_(std::move(handle)) {
    if (handle_) batch_ = handle_->TakeBatch();
  }
  ~LevelDBBatch() override { Close(); }

  Result<void> Set(ByteView key, ByteView value) override {
    if (!handle_) return Err("leveldb: batch has been written or closed");
    batch_->Put(ToSlice(key), ToSlice(value));
    return {};
  }
  Result<void> Delete(ByteView key) override {
    if (!handle_) return Err("leveldb: batch has been written or closed");
    batch_->Delete(ToSlice(key));
    return {};
  }
  Result<void> Write() override { return Apply(false); }
  Result<void> WriteSync() override { return Apply(true); }
  void Close() override {
    if (handle_ && batch_) handle_->ReturnBatch(std::move(batch_));
    batch_.reset();
    handle_.reset();
  }

 private:
  Result<void> Apply(bool sync) {
    if (!handle_) return Err("leveldb: batch has been written or closed");
    if (handle_->closed.load()) return Err(ClosedError());
    leveldb::WriteOptions wo;
    wo.sync = sync;
    OneWriter one(*handle_);
    leveldb::Status s = handle_->db->Write(wo, batch_.get());
    if (!s.ok()) return Err(StatusError(s));
    Close();
    return {};
  }

  std::shared_ptr<LevelDB::Handle> handle_;
  std::unique_ptr<leveldb::WriteBatch> batch_;  // set while `handle_` is
};

}  // namespace

LevelDB::LevelDB(std::string path, std::shared_ptr<Handle> handle)
    : path_(std::move(path)), handle_(std::move(handle)) {}

LevelDB::~LevelDB() { (void)Close(); }

Result<std::shared_ptr<LevelDB>> LevelDB::Open(const std::string& path, LevelDBOptions options) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return Err("Error initializing DB: " + ec.message());
  auto handle = std::make_shared<Handle>();
  handle->filter.reset(leveldb::NewBloomFilterPolicy(10));
  leveldb::Options lo;
  lo.create_if_missing = true;
  lo.filter_policy = handle->filter.get();
  if (options.cache_bytes > 0) {
    handle->cache.reset(leveldb::NewLRUCache(options.cache_bytes));
    lo.block_cache = handle->cache.get();
  }
  if (options.write_buffer_bytes > 0) lo.write_buffer_size = options.write_buffer_bytes;
  if (options.max_file_bytes > 0) lo.max_file_size = options.max_file_bytes;
  handle->kept_batch_bytes = options.kept_batch_bytes;
  lo.compression = options.compression ? leveldb::kSnappyCompression : leveldb::kNoCompression;
  leveldb::DB* raw = nullptr;
  leveldb::Status s = leveldb::DB::Open(lo, path, &raw);
  if (!s.ok()) return Err("Error initializing DB: " + s.ToString());
  handle->db.reset(raw);
  return std::shared_ptr<LevelDB>(new LevelDB(path, std::move(handle)));
}

Result<std::shared_ptr<LevelDB>> NewGoLevelDB(std::string_view name, std::string_view dir,
                                              LevelDBOptions options) {
  std::filesystem::path p = std::filesystem::path(dir) / (std::string(name) + ".db");
  return LevelDB::Open(p.string(), options);
}

std::shared_ptr<LevelDB::Handle> LevelDB::Current() const {
  std::shared_lock lock(mu_);
  return handle_;
}

Result<std::optional<Bytes>> LevelDB::Get(ByteView key) {
  std::shared_lock lock(mu_);
  if (!handle_) return Err(ClosedError());
  std::string value;
  leveldb::Status s = handle_->db->Get(leveldb::ReadOptions(), ToSlice(key), &value);
  if (s.IsNotFound()) return std::optional<Bytes>();
  if (!s.ok()) return Err(StatusError(s));
  // Copied as bytes of one type, one memcpy: built from the string's char iterators the
  // vector would convert every byte on its own.
  const auto* p = reinterpret_cast<const uint8_t*>(value.data());
  return std::optional<Bytes>(std::in_place, p, p + value.size());
}

Result<std::optional<SharedBytes>> LevelDB::GetShared(ByteView key) {
  std::shared_lock lock(mu_);
  if (!handle_) return Err(ClosedError());
  auto value = std::make_shared<std::string>();
  leveldb::Status s = handle_->db->Get(leveldb::ReadOptions(), ToSlice(key), value.get());
  if (s.IsNotFound()) return std::optional<SharedBytes>();
  if (!s.ok()) return Err(StatusError(s));
  ByteView view = AsBytes(*value);
  return std::optional<SharedBytes>(std::in_place, std::shared_ptr<const void>(std::move(value)),
                                    view);
}

Result<bool> LevelDB::Has(ByteView key) {
  std::shared_lock lock(mu_);
  if (!handle_) return Err(ClosedError());
  auto it = Seek(*handle_, key);
  if (!it) return std::unexpected(it.error());
  return *it != nullptr;
}

Result<std::optional<size_t>> LevelDB::ValueSize(ByteView key) {
  std::shared_lock lock(mu_);
  if (!handle_) return Err(ClosedError());
  auto it = Seek(*handle_, key);
  if (!it) return std::unexpected(it.error());
  if (!*it) return std::optional<size_t>();
  return std::optional<size_t>((*it)->value().size());
}

Result<void> LevelDB::Put(ByteView key, ByteView value, bool sync) {
  std::shared_lock lock(mu_);
  if (!handle_) return Err(ClosedError());
  leveldb::WriteOptions wo;
  wo.sync = sync;
  OneWriter one(*handle_);
  leveldb::Status s = handle_->db->Put(wo, ToSlice(key), ToSlice(value));
  if (!s.ok()) return Err(StatusError(s));
  return {};
}

Result<void> LevelDB::Remove(ByteView key, bool sync) {
  std::shared_lock lock(mu_);
  if (!handle_) return Err(ClosedError());
  leveldb::WriteOptions wo;
  wo.sync = sync;
  OneWriter one(*handle_);
  leveldb::Status s = handle_->db->Delete(wo, ToSlice(key));
  if (!s.ok()) return Err(StatusError(s));
  return {};
}

Result<void> LevelDB::Set(ByteView key, ByteView value) { return Put(key, value, false); }
Result<void> LevelDB::SetSync(ByteView key, ByteView value) { return Put(key, value, true); }
Result<void> LevelDB::Delete(ByteView key) { return Remove(key, false); }
Result<void> LevelDB::DeleteSync(ByteView key) { return Remove(key, true); }

Result<std::unique_ptr<kv::Iterator>> LevelDB::NewIterator(ByteView start, ByteView end,
                                                           bool reverse) {
  std::shared_ptr<Handle> h = Current();
  if (!h) return Err(ClosedError());
  return std::unique_ptr<kv::Iterator>(
      std::make_unique<LevelDBIterator>(std::move(h), start, end, reverse));
}

Result<std::unique_ptr<kv::Iterator>> LevelDB::Iterator(ByteView start, ByteView end) {
  return NewIterator(start, end, false);
}

Result<std::unique_ptr<kv::Iterator>> LevelDB::ReverseIterator(ByteView start, ByteView end) {
  return NewIterator(start, end, true);
}

std::unique_ptr<kv::Batch> LevelDB::NewBatch() {
  // A batch made after Close keeps no handle and refuses every operation.
  return std::make_unique<LevelDBBatch>(Current());
}

Result<void> LevelDB::Close() {
  std::unique_lock lock(mu_);
  if (handle_) {
    handle_->closed.store(true);
    handle_.reset();  // the folder is released once open iterators and batches are gone too
  }
  return {};
}

std::map<std::string, std::string> LevelDB::Stats() {
  std::map<std::string, std::string> out;
  std::shared_lock lock(mu_);
  if (!handle_) return out;
  static constexpr const char* kProps[] = {
      "leveldb.stats",
      "leveldb.sstables",
      "leveldb.approximate-memory-usage",
      "leveldb.num-files-at-level0",
      "leveldb.num-files-at-level1",
      "leveldb.num-files-at-level2",
      "leveldb.num-files-at-level3",
      "leveldb.num-files-at-level4",
      "leveldb.num-files-at-level5",
      "leveldb.num-files-at-level6",
  };
  for (const char* p : kProps) {
    std::string v;
    if (handle_->db->GetProperty(p, &v)) out.emplace(p, std::move(v));
  }
  return out;
}

}  // namespace platform::kv

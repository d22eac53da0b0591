#include "platform/datastore/leveldb.h"

#include <filesystem>

#include "platform/kv/level_db.h"

namespace platform::datastore {
namespace {

class LevelBatch final : public Batch {
 public:
  explicit LevelBatch(std::unique_ptr<kv::Batch> b) : b_(std::move(b)) {}
  Result<void> Put(const Key& k, ByteView value) override {
    if (done_) return std::unexpected(ErrBatchCommitted());
    return b_->Set(AsBytes(k.String()), value);
  }
  Result<void> Delete(const Key& k) override {
    if (done_) return std::unexpected(ErrBatchCommitted());
    return b_->Delete(AsBytes(k.String()));
  }
  Result<void> Commit() override {
    if (done_) return std::unexpected(ErrBatchCommitted());
    done_ = true;
    return b_->Write();
  }

 private:
  std::unique_ptr<kv::Batch> b_;
  bool done_ = false;
};

}  // namespace

Result<Compression> ParseCompression(std::string_view s) {
  if (s.empty()) return Compression::kDefault;
  if (s == "none") return Compression::kNone;
  if (s == "snappy") return Compression::kSnappy;
  return Err("unrecognized value for compression: " + std::string(s));
}

Result<std::shared_ptr<LevelDatastore>> LevelDatastore::Open(const std::string& path,
                                                             Compression compression) {
  kv::LevelDBOptions o;
  o.compression = compression != Compression::kNone;
  auto db = kv::LevelDB::Open(path, o);
  if (!db) return std::unexpected(db.error());
  return std::shared_ptr<LevelDatastore>(new LevelDatastore(std::move(*db), path));
}

Result<Bytes> LevelDatastore::Get(const Key& k) {
  auto v = db_->Get(AsBytes(k.String()));
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::unexpected(ErrNotFound());
  return std::move(**v);
}

Result<SharedBytes> LevelDatastore::GetShared(const Key& k) {
  auto v = db_->GetShared(AsBytes(k.String()));
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::unexpected(ErrNotFound());
  return std::move(**v);
}

Result<bool> LevelDatastore::Has(const Key& k) { return db_->Has(AsBytes(k.String())); }

Result<int64_t> LevelDatastore::GetSize(const Key& k) {
  auto n = db_->ValueSize(AsBytes(k.String()));
  if (!n) return std::unexpected(n.error());
  if (!*n) return std::unexpected(ErrNotFound());
  return static_cast<int64_t>(**n);
}

Result<std::unique_ptr<Results>> LevelDatastore::Query(const datastore::Query& q) {
  std::string prefix = q.Prefix.empty() ? "/" : CleanKey(q.Prefix);
  // Every key below "/a" lies in ["/a/", "/a0"): "0" follows "/" in byte order.
  std::string start = prefix == "/" ? "" : prefix + "/";
  std::string end = prefix == "/" ? "" : prefix + "0";
  auto it = db_->Iterator(AsBytes(start), AsBytes(end));
  if (!it) return std::unexpected(it.error());
  std::shared_ptr<kv::Iterator> iter(std::move(*it));
  bool keysOnly = q.KeysOnly;
  auto source = [iter, keysOnly]() -> Result<std::optional<Entry>> {
    if (!iter->Valid()) {
      auto err = iter->Error();
      iter->Close();
      if (!err) return std::unexpected(err.error());
      return std::optional<Entry>();
    }
    Entry e;
    e.Key = std::string(AsStringView(iter->Key()));
    ByteView v = iter->Value();
    e.Size = static_cast<int64_t>(v.size());
    if (!keysOnly) e.Value.assign(v.begin(), v.end());
    iter->Next();
    return std::optional<Entry>(std::move(e));
  };
  return NaiveQueryApply(q, ResultsFromFunction(std::move(source)));
}

Result<void> LevelDatastore::Put(const Key& k, ByteView value) {
  return db_->Set(AsBytes(k.String()), value);
}

Result<void> LevelDatastore::Delete(const Key& k) { return db_->Delete(AsBytes(k.String())); }

Result<void> LevelDatastore::Sync(const Key&) {
  // An empty synced batch makes LevelDB sync its log, and with it every earlier write.
  auto b = db_->NewBatch();
  return b->WriteSync();
}

Result<void> LevelDatastore::Close() { return db_->Close(); }

Result<std::unique_ptr<Batch>> LevelDatastore::Batch() {
  return std::unique_ptr<datastore::Batch>(std::make_unique<LevelBatch>(db_->NewBatch()));
}

Result<uint64_t> LevelDatastore::DiskUsage() {
  std::error_code ec;
  uint64_t total = 0;
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec)) total += it->file_size(ec);
  }
  if (ec) return Err("du " + path_ + ": " + ec.message());
  return total;
}

}  // namespace platform::datastore

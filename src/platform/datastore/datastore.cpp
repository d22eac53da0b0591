#include "platform/datastore/datastore.h"

#include <unistd.h>

#include <cstring>
#include <utility>
#include <functional>
#include <vector>

namespace platform::datastore {
namespace {

// Gathers writes and hands them, in order, to `apply` at Commit. Shared bytes stay unchanged
// until then, so they are kept instead of copied.
class GatheringBatch final : public Batch {
 public:
  struct Op {
    Key key;
    SharedBytes value;
    bool del;
  };
  using Apply = std::function<Result<void>(std::vector<Op>&)>;

  explicit GatheringBatch(Apply apply) : apply_(std::move(apply)) {}

  Result<void> Put(const Key& k, ByteView value) override {
    return PutShared(k, SharedBytes::Copy(value));
  }
  Result<void> PutShared(const Key& k, const SharedBytes& value) override {
    if (done_) return std::unexpected(ErrBatchCommitted());
    ops_.push_back({k, value, false});
    return {};
  }
  Result<void> Delete(const Key& k) override {
    if (done_) return std::unexpected(ErrBatchCommitted());
    ops_.push_back({k, {}, true});
    return {};
  }
  Result<void> Commit() override {
    if (done_) return std::unexpected(ErrBatchCommitted());
    done_ = true;
    auto r = apply_(ops_);
    if (!r) return r;
    ops_.clear();
    return {};
  }

 private:
  Apply apply_;
  std::vector<Op> ops_;
  bool done_ = false;
};

}  // namespace

const Error& ErrNotFound() {
  static const auto* e = new Error("datastore: key not found");
  return *e;
}

const Error& ErrBatchCommitted() {
  static const auto* e = new Error("datastore: batch already committed");
  return *e;
}

const Error& ErrNotCached() {
  static const auto* e = new Error("datastore: value not in memory");
  return *e;
}

Result<SharedBytes> Datastore::GetSharedCached(const Key&) {
  return std::unexpected(ErrNotCached());
}

ValueFile::~ValueFile() {
  if (fd_ >= 0) ::close(fd_);
}

ValueFile::ValueFile(ValueFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), offset_(o.offset_), size_(o.size_) {}

ValueFile& ValueFile::operator=(ValueFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    offset_ = o.offset_;
    size_ = o.size_;
  }
  return *this;
}

Result<ValueFile> Datastore::OpenCachedFile(const Key&) { return std::unexpected(ErrNotCached()); }

Result<uint64_t> Datastore::GetCachedInto(const Key& k, Pieces into) {
  auto v = GetSharedCached(k);
  if (!v) return std::unexpected(v.error());
  CopyInto(v->View(), into);
  return static_cast<uint64_t>(v->size());
}

void CopyInto(ByteView value, Pieces into) {
  size_t total = 0;
  for (auto p : into) total += p.size();
  if (total != value.size()) return;
  size_t at = 0;
  for (auto p : into) {
    if (!p.empty()) std::memcpy(p.data(), value.data() + at, p.size());
    at += p.size();
  }
}

Result<std::unique_ptr<Batch>> Datastore::Batch() { return NewBasicBatch(*this); }

Result<SharedBytes> Datastore::GetShared(const Key& k) {
  auto v = Get(k);
  if (!v) return std::unexpected(v.error());
  return SharedBytes(std::move(*v));
}

std::unique_ptr<Batch> NewBasicBatch(Datastore& ds) {
  return std::make_unique<GatheringBatch>([&ds](std::vector<GatheringBatch::Op>& ops) -> Result<void> {
    for (const auto& op : ops) {
      auto r = op.del ? ds.Delete(op.key) : ds.Put(op.key, op.value.View());
      if (!r) return r;
    }
    return {};
  });
}

Result<Bytes> MapDatastore::Get(const Key& k) {
  std::lock_guard lock(mu_);
  auto it = values_.find(k.String());
  if (it == values_.end()) return std::unexpected(ErrNotFound());
  return it->second.ToBytes();
}

Result<SharedBytes> MapDatastore::GetShared(const Key& k) {
  std::lock_guard lock(mu_);
  auto it = values_.find(k.String());
  if (it == values_.end()) return std::unexpected(ErrNotFound());
  return it->second;
}

Result<bool> MapDatastore::Has(const Key& k) {
  std::lock_guard lock(mu_);
  return values_.contains(k.String());
}

Result<int64_t> MapDatastore::GetSize(const Key& k) {
  std::lock_guard lock(mu_);
  auto it = values_.find(k.String());
  if (it == values_.end()) return std::unexpected(ErrNotFound());
  return static_cast<int64_t>(it->second.size());
}

Result<std::unique_ptr<Results>> MapDatastore::Query(const datastore::Query& q) {
  // A snapshot: later writes do not disturb the results.
  std::vector<Entry> all;
  {
    std::lock_guard lock(mu_);
    std::string prefix = q.Prefix.empty() ? "/" : CleanKey(q.Prefix);
    for (auto it = values_.lower_bound(prefix); it != values_.end(); ++it) {
      if (prefix != "/" && !it->first.starts_with(prefix)) break;
      if (!MatchesPrefix(prefix, it->first)) continue;
      Entry e{it->first, q.KeysOnly ? Bytes{} : it->second.ToBytes(),
              static_cast<int64_t>(it->second.size())};
      all.push_back(std::move(e));
    }
  }
  return NaiveQueryApply(q, ResultsFromEntries(std::move(all)));
}

Result<void> MapDatastore::Put(const Key& k, ByteView value) {
  std::lock_guard lock(mu_);
  values_[k.String()] = SharedBytes::Copy(value);
  return {};
}

// The writes are applied under one hold of the map's lock, and shared bytes are kept as given:
// a receive path's blocks are stored without a copy that way.
Result<std::unique_ptr<Batch>> MapDatastore::Batch() {
  return std::unique_ptr<datastore::Batch>(
      std::make_unique<GatheringBatch>([this](std::vector<GatheringBatch::Op>& ops) -> Result<void> {
        std::lock_guard lock(mu_);
        for (auto& op : ops) {
          if (op.del) {
            values_.erase(op.key.String());
          } else {
            values_[op.key.String()] = std::move(op.value);
          }
        }
        return {};
      }));
}

Result<void> MapDatastore::Delete(const Key& k) {
  std::lock_guard lock(mu_);
  values_.erase(k.String());
  return {};
}

Result<uint64_t> MapDatastore::DiskUsage() {
  std::lock_guard lock(mu_);
  uint64_t n = 0;
  for (const auto& [k, v] : values_) n += k.size() + v.size();
  return n;
}

}  // namespace platform::datastore

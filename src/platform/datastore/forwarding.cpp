#include "platform/datastore/forwarding.h"

#include <array>

namespace platform::datastore {

std::string_view ForwardedOpName(ForwardedOp op) {
  static constexpr std::array<std::string_view, 19> kNames = {
      "Get",   "GetCached", "GetCachedInto", "OpenCachedFile", "Has",            "GetSize",  "Query",
      "Put",   "Delete",    "Sync",          "Close",          "Batch",          "Check",    "Scrub",
      "CollectGarbage",     "DiskUsage",     "BatchPut",       "BatchDelete",    "BatchCommit"};
  return kNames[static_cast<size_t>(op)];
}

// The child's batch, each write bracketed by the store's Begin and End. It holds the store
// where the store is shared-owned, and goes before it: the child's batch may refer to the child.
class ForwardingBatch final : public Batch {
 public:
  ForwardingBatch(std::unique_ptr<Batch> b, ForwardingDatastore& ds)
      : keep_(ds.weak_from_this().lock()), b_(std::move(b)), ds_(ds) {}
  Result<void> Put(const Key& k, ByteView value) override {
    const uint64_t t = ds_.Begin(ForwardedOp::kBatchPut, k.String());
    auto r = b_->Put(k, value);
    ds_.End(ForwardedOp::kBatchPut, t, r.has_value(), static_cast<int64_t>(value.size()));
    return r;
  }
  Result<void> PutShared(const Key& k, const SharedBytes& value) override {
    const uint64_t t = ds_.Begin(ForwardedOp::kBatchPut, k.String());
    auto r = b_->PutShared(k, value);
    ds_.End(ForwardedOp::kBatchPut, t, r.has_value(), static_cast<int64_t>(value.size()));
    return r;
  }
  Result<void> Delete(const Key& k) override {
    const uint64_t t = ds_.Begin(ForwardedOp::kBatchDelete, k.String());
    auto r = b_->Delete(k);
    ds_.End(ForwardedOp::kBatchDelete, t, r.has_value(), -1);
    return r;
  }
  Result<void> Commit() override {
    const uint64_t t = ds_.Begin(ForwardedOp::kBatchCommit, {});
    auto r = b_->Commit();
    ds_.End(ForwardedOp::kBatchCommit, t, r.has_value(), -1);
    return r;
  }

 private:
  std::shared_ptr<ForwardingDatastore> keep_;  // null for a store not shared-owned
  std::unique_ptr<Batch> b_;
  ForwardingDatastore& ds_;
};

uint64_t ForwardingDatastore::Begin(ForwardedOp, std::string_view) { return 0; }
void ForwardingDatastore::End(ForwardedOp, uint64_t, bool, int64_t) {}
bool ForwardingDatastore::Again(ForwardedOp, int, Error&) { return false; }

std::optional<ForwardingDatastore::Target> ForwardingDatastore::Route(const Key& k) {
  return Target{child_.get(), std::nullopt};
}

Error ForwardingDatastore::Unrouted(const Key&) const { return ErrNotFound(); }

// A key's call: to the store that serves the key, bracketed; what `absent` gives when none does.
// `size` gives the bytes End is told from the call's result (-1 when none, -2 for a read from
// memory that did not give the whole value).
template <class R, class Absent, class Call, class Size>
R ForwardingDatastore::Forward(ForwardedOp op, const Key& k, Absent&& absent, Call&& call, Size&& size) {
  const uint64_t t = Begin(op, k.String());
  auto target = Route(k);
  R r = target ? R(call(*target->store, target->key ? *target->key : k)) : R(absent());
  for (int tries = 1; target && !r.has_value() && Again(op, tries, r.error()); ++tries) {
    r = R(call(*target->store, target->key ? *target->key : k));
  }
  const int64_t bytes = size(r);
  End(op, t, r.has_value() && bytes != -2, bytes < 0 ? -1 : bytes);
  return r;
}

// A call on the whole store: to the child, bracketed.
template <class R, class Call>
R ForwardingDatastore::Whole(ForwardedOp op, std::string_view key, Call&& call) {
  const uint64_t t = Begin(op, key);
  R r = call(*child_);
  for (int tries = 1; !r.has_value() && Again(op, tries, r.error()); ++tries) r = call(*child_);
  End(op, t, r.has_value(), -1);
  return r;
}

namespace {
constexpr auto kNoBytes = [](const auto&) -> int64_t { return -1; };
constexpr auto kNotFound = [] { return std::unexpected(ErrNotFound()); };
}  // namespace

Result<Bytes> ForwardingDatastore::Get(const Key& k) {
  return Forward<Result<Bytes>>(
      ForwardedOp::kGet, k, kNotFound, [](Datastore& d, const Key& key) { return d.Get(key); },
      [](const Result<Bytes>& r) { return r ? static_cast<int64_t>(r->size()) : int64_t{-1}; });
}

Result<SharedBytes> ForwardingDatastore::GetShared(const Key& k) {
  return Forward<Result<SharedBytes>>(
      ForwardedOp::kGet, k, kNotFound,
      [](Datastore& d, const Key& key) { return d.GetShared(key); },
      [](const Result<SharedBytes>& r) { return r ? static_cast<int64_t>(r->size()) : int64_t{-1}; });
}

Result<SharedBytes> ForwardingDatastore::GetSharedCached(const Key& k) {
  return Forward<Result<SharedBytes>>(
      ForwardedOp::kGetCached, k, kNotFound,
      [](Datastore& d, const Key& key) { return d.GetSharedCached(key); },
      [](const Result<SharedBytes>& r) { return r ? static_cast<int64_t>(r->size()) : int64_t{-1}; });
}

Result<uint64_t> ForwardingDatastore::GetCachedInto(const Key& k, Pieces into) {
  return Forward<Result<uint64_t>>(
      ForwardedOp::kGetCachedInto, k, kNotFound,
      [into](Datastore& d, const Key& key) { return d.GetCachedInto(key, into); },
      [into](const Result<uint64_t>& r) -> int64_t {
        if (!r) return -1;
        uint64_t total = 0;
        for (auto p : into) total += p.size();
        // A length that does not fit the pieces laid nothing there: not served.
        return *r == total ? static_cast<int64_t>(*r) : int64_t{-2};
      });
}

Result<ValueFile> ForwardingDatastore::OpenCachedFile(const Key& k) {
  return Forward<Result<ValueFile>>(
      ForwardedOp::kOpenCachedFile, k, kNotFound,
      [](Datastore& d, const Key& key) { return d.OpenCachedFile(key); },
      [](const Result<ValueFile>& r) { return r ? static_cast<int64_t>(r->Size()) : int64_t{-1}; });
}

Result<bool> ForwardingDatastore::Has(const Key& k) {
  return Forward<Result<bool>>(
      ForwardedOp::kHas, k, [] { return Result<bool>(false); }, [](Datastore& d, const Key& key) { return d.Has(key); }, kNoBytes);
}

Result<int64_t> ForwardingDatastore::GetSize(const Key& k) {
  return Forward<Result<int64_t>>(
      ForwardedOp::kGetSize, k, kNotFound,
      [](Datastore& d, const Key& key) { return d.GetSize(key); }, kNoBytes);
}

Result<void> ForwardingDatastore::Put(const Key& k, ByteView value) {
  return Forward<Result<void>>(
      ForwardedOp::kPut, k, [this, &k] { return Result<void>(std::unexpected(Unrouted(k))); },
      [value](Datastore& d, const Key& key) { return d.Put(key, value); },
      [n = static_cast<int64_t>(value.size())](const Result<void>&) { return n; });
}

Result<void> ForwardingDatastore::Delete(const Key& k) {
  return Forward<Result<void>>(
      ForwardedOp::kDelete, k, [] { return Result<void>{}; }, [](Datastore& d, const Key& key) { return d.Delete(key); },
      kNoBytes);
}

Result<std::unique_ptr<Results>> ForwardingDatastore::Query(const datastore::Query& q) {
  return Whole<Result<std::unique_ptr<Results>>>(ForwardedOp::kQuery, q.Prefix,
                                                 [&q](Datastore& d) { return d.Query(q); });
}

Result<void> ForwardingDatastore::Sync(const Key& prefix) {
  return Whole<Result<void>>(ForwardedOp::kSync, prefix.String(), [&prefix](Datastore& d) { return d.Sync(prefix); });
}

Result<void> ForwardingDatastore::Close() {
  return Whole<Result<void>>(ForwardedOp::kClose, {}, [](Datastore& d) { return d.Close(); });
}

Result<std::unique_ptr<Batch>> ForwardingDatastore::Batch() {
  auto b = Whole<Result<std::unique_ptr<datastore::Batch>>>(ForwardedOp::kBatch, {},
                                                            [](Datastore& d) { return d.Batch(); });
  if (!b) return b;
  return std::unique_ptr<datastore::Batch>(std::make_unique<ForwardingBatch>(std::move(*b), *this));
}

Result<void> ForwardingDatastore::Check() {
  return Whole<Result<void>>(ForwardedOp::kCheck, {}, [](Datastore& d) { return d.Check(); });
}

Result<void> ForwardingDatastore::Scrub() {
  return Whole<Result<void>>(ForwardedOp::kScrub, {}, [](Datastore& d) { return d.Scrub(); });
}

Result<void> ForwardingDatastore::CollectGarbage() {
  return Whole<Result<void>>(ForwardedOp::kCollectGarbage, {}, [](Datastore& d) { return d.CollectGarbage(); });
}

Result<uint64_t> ForwardingDatastore::DiskUsage() {
  return Whole<Result<uint64_t>>(ForwardedOp::kDiskUsage, {}, [](Datastore& d) { return d.DiskUsage(); });
}

}  // namespace platform::datastore

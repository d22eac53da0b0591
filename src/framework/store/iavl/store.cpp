#include "framework/store/iavl/store.h"

#include "framework/store/cachekv/store.h"
#include "framework/store/tracekv/store.h"

namespace framework::store::iavl {

std::optional<Bytes> Store::Get(ByteView key) { return tree_ ? tree_->Get(key) : snapshot_->Get(key); }

void Store::Set(ByteView key, ByteView value) {
  if (!tree_) throw platform::Panic("cannot write to an immutable IAVL store");
  tree_->Set(key, value);
}

void Store::Delete(ByteView key) {
  if (!tree_) throw platform::Panic("cannot write to an immutable IAVL store");
  tree_->Remove(key);
}

std::unique_ptr<types::Iterator> Store::NewIterator(ByteView start, ByteView end, bool ascending) {
  return tree_ ? tree_->Iterator(start, end, ascending) : snapshot_->Iterator(start, end, ascending);
}

std::unique_ptr<types::Iterator> Store::Iterator(ByteView start, ByteView end) { return NewIterator(start, end, true); }

std::unique_ptr<types::Iterator> Store::ReverseIterator(ByteView start, ByteView end) {
  return NewIterator(start, end, false);
}

std::shared_ptr<types::CacheKVStore> Store::CacheWrap() { return cachekv::NewStore(shared_from_this()); }

std::shared_ptr<types::CacheKVStore> Store::CacheWrapWithTrace(types::TraceWriter writer,
                                                               types::TraceContext context) {
  return cachekv::NewStore(tracekv::NewStore(shared_from_this(), std::move(writer), std::move(context)));
}

types::CommitID Store::Commit() {
  if (!tree_) throw platform::Panic("cannot commit an immutable IAVL store");
  auto r = tree_->SaveVersionSync();
  if (!r) throw platform::Panic(r.error().Text());
  return types::CommitID{r->second, r->first};
}

types::CommitID Store::CommitInto(platform::kv::Batch& batch) {
  auto [hash, version] = tree_->SaveVersion(batch);
  return types::CommitID{version, hash};
}

types::CommitID Store::LastCommitID() const {
  if (!tree_) return types::CommitID{snapshot_->Version(), snapshot_->Hash()};
  return types::CommitID{tree_->Version(), tree_->LastHash()};
}

}  // namespace framework::store::iavl

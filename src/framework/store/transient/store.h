// The transient store: an in-memory key/value store emptied at each commit. Its commit id is
// always the empty one.
#pragma once

#include <memory>

#include "framework/store/types/store.h"

namespace framework::store::transient {

using types::Bytes;
using types::ByteView;

class Store final : public types::CommitKVStore, public std::enable_shared_from_this<Store> {
 public:
  Store();

  types::StoreType GetStoreType() const override { return types::StoreType::Transient; }
  std::optional<Bytes> Get(ByteView key) override { return inner_->Get(key); }
  bool Has(ByteView key) override { return inner_->Has(key); }
  void Set(ByteView key, ByteView value) override { inner_->Set(key, value); }
  void Delete(ByteView key) override { inner_->Delete(key); }
  std::unique_ptr<types::Iterator> Iterator(ByteView start, ByteView end) override {
    return inner_->Iterator(start, end);
  }
  std::unique_ptr<types::Iterator> ReverseIterator(ByteView start, ByteView end) override {
    return inner_->ReverseIterator(start, end);
  }
  std::shared_ptr<types::CacheKVStore> CacheWrap() override;
  std::shared_ptr<types::CacheKVStore> CacheWrapWithTrace(types::TraceWriter writer,
                                                          types::TraceContext context) override;

  // Empties the store; answers the empty commit id.
  types::CommitID Commit() override;
  types::CommitID LastCommitID() const override { return {}; }
  void SetPruning(types::PruningOptions) override {}

 private:
  std::shared_ptr<types::KVStore> inner_;
};

std::shared_ptr<Store> NewStore();

}  // namespace framework::store::transient

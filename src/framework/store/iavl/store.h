// The persistent store under a store key: a key/value store over a versioned AVL tree. A store
// over a saved version (from `GetImmutable`) reads that version and refuses writes.
#pragma once

#include <memory>

#include "framework/iavl/tree.h"
#include "framework/store/types/store.h"

namespace framework::store::iavl {

using types::Bytes;
using types::ByteView;

class Store final : public types::CommitKVStore, public std::enable_shared_from_this<Store> {
 public:
  explicit Store(std::shared_ptr<framework::iavl::MutableTree> tree) : tree_(std::move(tree)) {}
  explicit Store(framework::iavl::ImmutableTree tree)
      : snapshot_(std::make_shared<framework::iavl::ImmutableTree>(std::move(tree))) {}

  types::StoreType GetStoreType() const override { return types::StoreType::IAVL; }
  std::optional<Bytes> Get(ByteView key) override;
  bool Has(ByteView key) override { return Get(key).has_value(); }
  // On a store over a saved version both raise "cannot write to an immutable IAVL store".
  void Set(ByteView key, ByteView value) override;
  void Delete(ByteView key) override;
  std::unique_ptr<types::Iterator> Iterator(ByteView start, ByteView end) override;
  std::unique_ptr<types::Iterator> ReverseIterator(ByteView start, ByteView end) override;
  std::shared_ptr<types::CacheKVStore> CacheWrap() override;
  std::shared_ptr<types::CacheKVStore> CacheWrapWithTrace(types::TraceWriter writer,
                                                          types::TraceContext context) override;

  // Saves the working state as the next version, durably.
  types::CommitID Commit() override;
  types::CommitID LastCommitID() const override;
  void SetPruning(types::PruningOptions) override {}

  // For the root multistore: saves the next version into its batch; `Flushed` after the write.
  types::CommitID CommitInto(platform::kv::Batch& batch);
  void Flushed() { tree_->Flushed(); }
  const std::shared_ptr<framework::iavl::MutableTree>& Tree() const { return tree_; }

 private:
  std::unique_ptr<types::Iterator> NewIterator(ByteView start, ByteView end, bool ascending);

  std::shared_ptr<framework::iavl::MutableTree> tree_;        // null for a saved-version view
  std::shared_ptr<framework::iavl::ImmutableTree> snapshot_;  // set for a saved-version view
};

}  // namespace framework::store::iavl

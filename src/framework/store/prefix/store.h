// A view of a parent store under a key prefix: every key the caller uses is the prefix followed
// by that key in the parent, and iterators walk only the prefixed keys, answering them without
// the prefix.
#pragma once

#include <memory>

#include "framework/store/types/store.h"

namespace framework::store::prefix {

using types::Bytes;
using types::ByteView;

class Store final : public types::KVStore, public std::enable_shared_from_this<Store> {
 public:
  Store(std::shared_ptr<types::KVStore> parent, ByteView prefix);

  types::StoreType GetStoreType() const override { return parent_->GetStoreType(); }
  std::optional<Bytes> Get(ByteView key) override { return parent_->Get(Key(key)); }
  bool Has(ByteView key) override { return parent_->Has(Key(key)); }
  void Set(ByteView key, ByteView value) override { parent_->Set(Key(key), value); }
  void Delete(ByteView key) override { parent_->Delete(Key(key)); }
  std::unique_ptr<types::Iterator> Iterator(ByteView start, ByteView end) override;
  std::unique_ptr<types::Iterator> ReverseIterator(ByteView start, ByteView end) override;
  std::shared_ptr<types::CacheKVStore> CacheWrap() override;
  std::shared_ptr<types::CacheKVStore> CacheWrapWithTrace(types::TraceWriter writer,
                                                          types::TraceContext context) override;

 private:
  Bytes Key(ByteView key) const;
  std::unique_ptr<types::Iterator> NewIterator(ByteView start, ByteView end, bool ascending);

  std::shared_ptr<types::KVStore> parent_;
  Bytes prefix_;
};

std::shared_ptr<Store> NewStore(std::shared_ptr<types::KVStore> parent, ByteView prefix);

}  // namespace framework::store::prefix

// The cache layer over a key/value store. Reads are answered from the layer's own writes first
// and from the parent second (parent reads are remembered); writes and deletions stay in the
// layer until `Write` applies them to the parent in ascending key order. Iterators merge a
// snapshot of the layer's writes in their range with an iterator of the parent, so writing or
// deleting keys during iteration never disturbs an open iterator.
#pragma once

#include <map>
#include <memory>

#include "framework/store/types/store.h"
#include "platform/kv/mem_db.h"

namespace framework::store::cachekv {

using types::Bytes;
using types::ByteView;

class Store final : public types::CacheKVStore, public std::enable_shared_from_this<Store> {
 public:
  explicit Store(std::shared_ptr<types::KVStore> parent);

  types::StoreType GetStoreType() const override { return parent_->GetStoreType(); }
  std::optional<Bytes> Get(ByteView key) override;
  bool Has(ByteView key) override { return Get(key).has_value(); }
  void Set(ByteView key, ByteView value) override;
  void Delete(ByteView key) override;
  std::unique_ptr<types::Iterator> Iterator(ByteView start, ByteView end) override;
  std::unique_ptr<types::Iterator> ReverseIterator(ByteView start, ByteView end) override;
  std::shared_ptr<types::CacheKVStore> CacheWrap() override;
  std::shared_ptr<types::CacheKVStore> CacheWrapWithTrace(types::TraceWriter writer,
                                                          types::TraceContext context) override;
  void Write() override;

 private:
  struct CValue {
    std::optional<Bytes> value;  // none: deleted (when dirty) or absent in the parent
    bool dirty = false;
  };
  std::unique_ptr<types::Iterator> NewIterator(ByteView start, ByteView end, bool ascending);

  std::shared_ptr<types::KVStore> parent_;
  std::map<Bytes, CValue, platform::kv::BytesLess> cache_;
};

std::shared_ptr<Store> NewStore(std::shared_ptr<types::KVStore> parent);

}  // namespace framework::store::cachekv

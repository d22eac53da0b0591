// The tracing store: forwards every operation to the parent and writes reads, writes, deletions
// and iterated keys and values to the trace writer, one JSON line each:
// {"operation":"<read|write|delete|iterKey|iterValue>","key":"<base64>","value":"<base64>",
//  "metadata":<tracing context or null>}. A failed write to the trace writer is raised.
#pragma once

#include <memory>

#include "framework/store/types/store.h"

namespace framework::store::tracekv {

using types::Bytes;
using types::ByteView;

class Store final : public types::KVStore {
 public:
  Store(std::shared_ptr<types::KVStore> parent, types::TraceWriter writer, types::TraceContext context);

  types::StoreType GetStoreType() const override { return parent_->GetStoreType(); }
  std::optional<Bytes> Get(ByteView key) override;
  bool Has(ByteView key) override { return parent_->Has(key); }
  void Set(ByteView key, ByteView value) override;
  void Delete(ByteView key) override;
  std::unique_ptr<types::Iterator> Iterator(ByteView start, ByteView end) override;
  std::unique_ptr<types::Iterator> ReverseIterator(ByteView start, ByteView end) override;
  // Both raise a failure: cache layers over a traced store are made by the layer beneath.
  std::shared_ptr<types::CacheKVStore> CacheWrap() override;
  std::shared_ptr<types::CacheKVStore> CacheWrapWithTrace(types::TraceWriter writer,
                                                          types::TraceContext context) override;

 private:
  std::shared_ptr<types::KVStore> parent_;
  types::TraceWriter writer_;
  types::TraceContext context_;
};

std::shared_ptr<Store> NewStore(std::shared_ptr<types::KVStore> parent, types::TraceWriter writer,
                                types::TraceContext context);

// Writes one trace line.
void WriteOperation(std::ostream& out, std::string_view op, const types::TraceContext& context,
                    ByteView key, ByteView value);

}  // namespace framework::store::tracekv

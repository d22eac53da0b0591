// The gas-metered store: charges the meter given at construction for every operation, then
// forwards to the parent. A meter failure (out of gas, overflow) surfaces from the operation
// that made the charge. It cannot be cache-wrapped: cache layers sit below it, never above.
#pragma once

#include <memory>

#include "framework/store/types/gas.h"
#include "framework/store/types/store.h"

namespace framework::store::gaskv {

using types::Bytes;
using types::ByteView;

class Store final : public types::KVStore {
 public:
  Store(std::shared_ptr<types::KVStore> parent, std::shared_ptr<types::GasMeter> meter,
        types::GasConfig config);

  types::StoreType GetStoreType() const override { return parent_->GetStoreType(); }
  std::optional<Bytes> Get(ByteView key) override;
  bool Has(ByteView key) override;
  void Set(ByteView key, ByteView value) override;
  void Delete(ByteView key) override;
  std::unique_ptr<types::Iterator> Iterator(ByteView start, ByteView end) override;
  std::unique_ptr<types::Iterator> ReverseIterator(ByteView start, ByteView end) override;
  // Both raise a failure.
  std::shared_ptr<types::CacheKVStore> CacheWrap() override;
  std::shared_ptr<types::CacheKVStore> CacheWrapWithTrace(types::TraceWriter writer,
                                                          types::TraceContext context) override;

 private:
  std::unique_ptr<types::Iterator> Wrap(std::unique_ptr<types::Iterator> it);

  std::shared_ptr<types::KVStore> parent_;
  std::shared_ptr<types::GasMeter> meter_;
  types::GasConfig config_;
};

std::shared_ptr<Store> NewStore(std::shared_ptr<types::KVStore> parent, std::shared_ptr<types::GasMeter> meter,
                                types::GasConfig config);

}  // namespace framework::store::gaskv

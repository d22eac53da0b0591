// The cache layer over a multistore: one cache layer per mounted store, found by the same store
// keys. `Write` writes each store's layer into the store below.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "framework/store/types/store.h"

namespace framework::store::cachemulti {

class Store final : public types::CacheMultiStore {
 public:
  // `stores` are the stores below, by key; each gets a cache layer (tracing into `writer` when
  // it is set).
  Store(const std::vector<std::pair<const types::StoreKey*, std::shared_ptr<types::KVStore>>>& stores,
        types::TraceWriter writer, types::TraceContext context);

  types::StoreType GetStoreType() const override { return types::StoreType::Multi; }
  std::shared_ptr<types::CacheMultiStore> CacheMultiStore() override;
  platform::Result<std::shared_ptr<types::CacheMultiStore>> CacheMultiStoreWithVersion(int64_t version) override;
  std::shared_ptr<types::KVStore> GetKVStore(const types::StoreKey& key) override;
  bool TracingEnabled() const override { return writer_ != nullptr; }
  void SetTracer(types::TraceWriter writer) override { writer_ = std::move(writer); }
  void SetTracingContext(const types::TraceContext& context) override;
  void Write() override;

 private:
  std::vector<std::pair<const types::StoreKey*, std::shared_ptr<types::CacheKVStore>>> stores_;
  types::TraceWriter writer_;
  types::TraceContext context_;
};

}  // namespace framework::store::cachemulti

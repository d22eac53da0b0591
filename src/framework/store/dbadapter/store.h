// A key/value store straight over a database: every call goes to the database, and a database
// failure is raised as platform::Panic with its text.
#pragma once

#include <memory>

#include "framework/store/types/store.h"

namespace framework::store::dbadapter {

using types::Bytes;
using types::ByteView;

class Store final : public types::KVStore, public std::enable_shared_from_this<Store> {
 public:
  explicit Store(std::shared_ptr<platform::kv::DB> db) : db_(std::move(db)) {}

  types::StoreType GetStoreType() const override { return types::StoreType::DB; }
  std::optional<Bytes> Get(ByteView key) override;
  bool Has(ByteView key) override;
  void Set(ByteView key, ByteView value) override;
  void Delete(ByteView key) override;
  std::unique_ptr<types::Iterator> Iterator(ByteView start, ByteView end) override;
  std::unique_ptr<types::Iterator> ReverseIterator(ByteView start, ByteView end) override;
  std::shared_ptr<types::CacheKVStore> CacheWrap() override;
  std::shared_ptr<types::CacheKVStore> CacheWrapWithTrace(types::TraceWriter writer,
                                                          types::TraceContext context) override;

  const std::shared_ptr<platform::kv::DB>& DB() const { return db_; }

 private:
  std::shared_ptr<platform::kv::DB> db_;
};

std::shared_ptr<Store> NewStore(std::shared_ptr<platform::kv::DB> db);

// Unwraps a database result, raising its error as platform::Panic.
template <class T>
T Must(platform::Result<T> r) {
  if (!r) throw platform::Panic(r.error().Text());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

}  // namespace framework::store::dbadapter

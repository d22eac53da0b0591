#include "framework/store/cachemulti/store.h"

#include "framework/store/cachekv/store.h"
#include "framework/store/tracekv/store.h"

namespace framework::store::cachemulti {

Store::Store(const std::vector<std::pair<const types::StoreKey*, std::shared_ptr<types::KVStore>>>& stores,
             types::TraceWriter writer, types::TraceContext context)
    : writer_(std::move(writer)), context_(std::move(context)) {
  stores_.reserve(stores.size());
  for (const auto& [key, st] : stores) {
    std::shared_ptr<types::KVStore> below = st;
    if (writer_) below = tracekv::NewStore(below, writer_, context_);
    stores_.emplace_back(key, cachekv::NewStore(below));
  }
}

std::shared_ptr<types::CacheMultiStore> Store::CacheMultiStore() {
  std::vector<std::pair<const types::StoreKey*, std::shared_ptr<types::KVStore>>> below;
  below.reserve(stores_.size());
  for (const auto& [key, st] : stores_) below.emplace_back(key, st);
  // Tracing happens once, at the layer that first saw the stores.
  return std::make_shared<Store>(below, nullptr, types::TraceContext{});
}

platform::Result<std::shared_ptr<types::CacheMultiStore>> Store::CacheMultiStoreWithVersion(int64_t) {
  throw platform::Panic("cannot cache-wrap cached multi-store with a version");
}

std::shared_ptr<types::KVStore> Store::GetKVStore(const types::StoreKey& key) {
  for (const auto& [k, st] : stores_) {
    if (k == &key) return st;
  }
  throw platform::Panic("kv store with key " + key.String() + " has not been registered in stores");
}

void Store::SetTracingContext(const types::TraceContext& context) {
  for (const auto& [name, v] : context) context_[name] = v;
}

void Store::Write() {
  for (auto& [key, st] : stores_) st->Write();
}

}  // namespace framework::store::cachemulti

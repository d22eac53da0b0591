#include "framework/store/transient/store.h"

#include "framework/store/cachekv/store.h"
#include "framework/store/dbadapter/store.h"
#include "framework/store/tracekv/store.h"
#include "platform/kv/mem_db.h"

namespace framework::store::transient {

Store::Store() : inner_(dbadapter::NewStore(platform::kv::NewMemDB())) {}

std::shared_ptr<Store> NewStore() { return std::make_shared<Store>(); }

types::CommitID Store::Commit() {
  // Open iterators keep the old database alive; the store itself starts afresh.
  inner_ = dbadapter::NewStore(platform::kv::NewMemDB());
  return {};
}

std::shared_ptr<types::CacheKVStore> Store::CacheWrap() { return cachekv::NewStore(shared_from_this()); }

std::shared_ptr<types::CacheKVStore> Store::CacheWrapWithTrace(types::TraceWriter writer,
                                                               types::TraceContext context) {
  return cachekv::NewStore(tracekv::NewStore(shared_from_this(), std::move(writer), std::move(context)));
}

}  // namespace framework::store::transient

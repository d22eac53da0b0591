#include "framework/store/dbadapter/store.h"

#include "framework/store/cachekv/store.h"
#include "framework/store/tracekv/store.h"

namespace framework::store::dbadapter {

std::shared_ptr<Store> NewStore(std::shared_ptr<platform::kv::DB> db) {
  return std::make_shared<Store>(std::move(db));
}

std::optional<Bytes> Store::Get(ByteView key) { return Must(db_->Get(key)); }
bool Store::Has(ByteView key) { return Must(db_->Has(key)); }
void Store::Set(ByteView key, ByteView value) { Must(db_->Set(key, value)); }
void Store::Delete(ByteView key) { Must(db_->Delete(key)); }

std::unique_ptr<types::Iterator> Store::Iterator(ByteView start, ByteView end) {
  return Must(db_->Iterator(start, end));
}

std::unique_ptr<types::Iterator> Store::ReverseIterator(ByteView start, ByteView end) {
  return Must(db_->ReverseIterator(start, end));
}

std::shared_ptr<types::CacheKVStore> Store::CacheWrap() { return cachekv::NewStore(shared_from_this()); }

std::shared_ptr<types::CacheKVStore> Store::CacheWrapWithTrace(types::TraceWriter writer,
                                                               types::TraceContext context) {
  return cachekv::NewStore(tracekv::NewStore(shared_from_this(), std::move(writer), std::move(context)));
}

}  // namespace framework::store::dbadapter

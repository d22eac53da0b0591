#include "framework/store/cachekv/store.h"

#include "framework/store/cachekv/merge_iterator.h"
#include "framework/store/tracekv/store.h"

namespace framework::store::cachekv {

Store::Store(std::shared_ptr<types::KVStore> parent) : parent_(std::move(parent)) {}

std::shared_ptr<Store> NewStore(std::shared_ptr<types::KVStore> parent) {
  return std::make_shared<Store>(std::move(parent));
}

std::optional<Bytes> Store::Get(ByteView key) {
  auto it = cache_.find(key);
  if (it != cache_.end()) return it->second.value;
  std::optional<Bytes> value = parent_->Get(key);
  cache_.emplace(Bytes(key.begin(), key.end()), CValue{value, false});
  return value;
}

void Store::Set(ByteView key, ByteView value) {
  // Most writes land on a key read just before (an account read, changed and written back): the
  // key is copied only for an entry that is new.
  auto it = cache_.find(key);
  if (it == cache_.end()) it = cache_.emplace(Bytes(key.begin(), key.end()), CValue{}).first;
  CValue& v = it->second;
  // The old value's buffer takes the new bytes when it is large enough.
  if (v.value) {
    v.value->assign(value.begin(), value.end());
  } else {
    v.value.emplace(value.begin(), value.end());
  }
  v.dirty = true;
}

void Store::Delete(ByteView key) {
  CValue& v = cache_[Bytes(key.begin(), key.end())];
  v.value.reset();
  v.dirty = true;
}

void Store::Write() {
  // The map is ordered, so the parent sees the writes in ascending key order whatever order
  // they were made in; that keeps the parent's results independent of the callers' order.
  for (auto& [key, v] : cache_) {
    if (!v.dirty) continue;
    if (v.value) {
      parent_->Set(key, *v.value);
    } else {
      parent_->Delete(key);
    }
  }
  cache_.clear();
}

std::unique_ptr<types::Iterator> Store::NewIterator(ByteView start, ByteView end, bool ascending) {
  std::vector<Entry> entries;
  auto it = start.empty() ? cache_.begin() : cache_.lower_bound(start);
  auto stop = end.empty() ? cache_.end() : cache_.lower_bound(end);
  bool empty_range = !start.empty() && !end.empty() && platform::Compare(start, end) >= 0;
  if (!empty_range) {
    for (; it != stop; ++it) {
      if (it->second.dirty) entries.push_back(Entry{it->first, it->second.value});
    }
  }
  auto parent = ascending ? parent_->Iterator(start, end) : parent_->ReverseIterator(start, end);
  auto cache = std::make_unique<MemIterator>(Bytes(start.begin(), start.end()), Bytes(end.begin(), end.end()),
                                             std::move(entries), ascending);
  return std::make_unique<MergeIterator>(std::move(parent), std::move(cache), ascending);
}

std::unique_ptr<types::Iterator> Store::Iterator(ByteView start, ByteView end) {
  return NewIterator(start, end, true);
}

std::unique_ptr<types::Iterator> Store::ReverseIterator(ByteView start, ByteView end) {
  return NewIterator(start, end, false);
}

std::shared_ptr<types::CacheKVStore> Store::CacheWrap() { return NewStore(shared_from_this()); }

std::shared_ptr<types::CacheKVStore> Store::CacheWrapWithTrace(types::TraceWriter writer,
                                                               types::TraceContext context) {
  return NewStore(tracekv::NewStore(shared_from_this(), std::move(writer), std::move(context)));
}

}  // namespace framework::store::cachekv

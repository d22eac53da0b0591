#include "engine/mempool/cache.h"

#include "platform/encoding/hex.h"

namespace engine::mempool {

using platform::concurrency::ScopedLock;

std::string txID(platform::ByteView tx) {
  const TxKey k = txKey(tx);
  return platform::encoding::HexEncodeUpper(k);
}

mapTxCache::mapTxCache(int64_t cacheSize) : size_(static_cast<size_t>(cacheSize)) {
  cacheMap_.reserve(size_);
}

bool mapTxCache::Push(const TxKey& key) {
  ScopedLock l(mtx_);
  if (auto it = cacheMap_.find(key); it != cacheMap_.end()) {
    list_.splice(list_.end(), list_, it->second);
    return false;
  }
  if (!list_.empty() && list_.size() >= size_) {
    cacheMap_.erase(list_.front());
    list_.pop_front();
  }
  list_.push_back(key);
  cacheMap_.emplace(key, std::prev(list_.end()));
  return true;
}

void mapTxCache::Remove(const TxKey& key) {
  ScopedLock l(mtx_);
  if (auto it = cacheMap_.find(key); it != cacheMap_.end()) {
    list_.erase(it->second);
    cacheMap_.erase(it);
  }
}

void mapTxCache::Reset() {
  ScopedLock l(mtx_);
  cacheMap_.clear();
  cacheMap_.reserve(size_);
  list_.clear();
}

bool mapTxCache::Has(const TxKey& key) const {
  ScopedLock l(mtx_);
  return cacheMap_.contains(key);
}

size_t mapTxCache::Len() const {
  ScopedLock l(mtx_);
  return list_.size();
}

}  // namespace engine::mempool

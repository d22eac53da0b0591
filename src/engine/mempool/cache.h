// The cache of seen transactions: SHA-256 digests of the transactions recently pushed, so that a
// transaction gossiped again is refused without asking the application. `mapTxCache` keeps at
// most `size` digests and forgets the least recently pushed first; `nopTxCache` keeps nothing.
// Every operation takes the cache's own lock; any thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <list>
#include <unordered_map>

#include "engine/types/tx.h"
#include "platform/concurrency/mutex.h"
#include "platform/crypto/hash.h"

namespace engine::mempool {

// A transaction's key: the SHA-256 digest of its bytes.
using TxKey = platform::crypto::Hash32;

inline TxKey txKey(platform::ByteView tx) { return platform::crypto::Sha256(tx); }
// The digest as 64 upper-case hexadecimal digits, as log lines name a transaction.
std::string txID(platform::ByteView tx);

struct TxKeyHash {
  size_t operator()(const TxKey& k) const {
    size_t h;
    std::memcpy(&h, k.data(), sizeof h);  // the digest is already uniformly spread
    return h;
  }
};

class txCache {
 public:
  virtual ~txCache() = default;
  // True when the key was not cached and now is; false when it was (it then counts as the most
  // recently pushed).
  virtual bool Push(const TxKey& key) = 0;
  virtual void Remove(const TxKey& key) = 0;
  virtual void Reset() = 0;
  // Whether the key is cached; changes nothing (not even the order).
  virtual bool Has(const TxKey& key) const = 0;

  bool Push(const types::Tx& tx) { return Push(txKey(tx)); }
  void Remove(const types::Tx& tx) { Remove(txKey(tx)); }
};

class mapTxCache final : public txCache {
 public:
  // `cacheSize` > 0.
  explicit mapTxCache(int64_t cacheSize);
  using txCache::Push;
  using txCache::Remove;
  bool Push(const TxKey& key) override;
  void Remove(const TxKey& key) override;
  void Reset() override;
  bool Has(const TxKey& key) const override;

  // For tests.
  size_t Len() const;

 private:
  mutable platform::concurrency::Mutex mtx_;
  const size_t size_;
  // Least recently pushed first.
  std::list<TxKey> list_ GUARDED_BY(mtx_);
  std::unordered_map<TxKey, std::list<TxKey>::iterator, TxKeyHash> cacheMap_ GUARDED_BY(mtx_);
};

class nopTxCache final : public txCache {
 public:
  using txCache::Push;
  using txCache::Remove;
  bool Push(const TxKey&) override { return true; }
  void Remove(const TxKey&) override {}
  void Reset() override {}
  bool Has(const TxKey&) const override { return false; }
};

}  // namespace engine::mempool

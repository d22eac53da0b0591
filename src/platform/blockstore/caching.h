// Read caches in front of a blockstore. The ARC cache remembers, for a fixed number of CIDs,
// whether the block is present and its size, so repeated Has, GetSize and Get questions about
// known blocks and known absences do not reach the store. The Bloom filter, once filled from
// every stored key by a background thread, answers most questions about absent blocks without
// a lookup; until then it passes every question on. Both are safe from any thread; Close (or
// destruction) stops and joins the filling thread.
//
// No Has, Get or GetSize reports a block that a Put or PutMany under way is storing until that
// call has returned (a question about it waits for the write), so a block is never reported
// present before the store below has made it durable; a write that fails leaves no entry
// claiming any of its blocks. Writes of different blocks proceed side by side, and questions
// about other blocks never wait for a write.
#pragma once

#include <memory>
#include <string>

#include "platform/blockstore/blockstore.h"

namespace platform::metrics {
class Registry;
}

namespace platform::blockstore {

struct CacheOpts {
  int64_t HasBloomFilterSize = 512 << 10;  // bytes; 0: no Bloom filter
  int64_t HasBloomFilterHashes = 7;
  int64_t HasARCCacheSize = 64 << 10;  // entries; 0: no ARC cache
};

CacheOpts DefaultCacheOpts();

// A blockstore that can be stopped: the Bloom cache's filling thread.
class CachedBlockstore : public Blockstore {
 public:
  // Stops background work and waits for it. Idempotent.
  virtual void Close() = 0;
  // Whether the Bloom filter has been filled and is answering (always false without one).
  virtual bool BloomActive() const = 0;
};

// The metrics scope of the caches: lookups and hits are counted under
// "bs.cache.arc_total" and "bs.cache.arc.hits_total" (questions the ARC cache answered) and
// "bs.cache.bloom_total" and "bs.cache.bloom.hits_total" (questions the filled Bloom filter
// answered "absent"), exposed with the dots as "_" (bs_cache_arc_total, ...). Caches with the
// same scope share their counters.
inline constexpr const char* kCacheMetricsScope = "bs.cache";

// Builds the caches over `bs`: the ARC cache first, the Bloom filter in front of it. A negative
// option is refused with "all options for cache need to be greater than zero"; a Bloom size
// without hash functions with "bloom filter hash count can't be 0 when there is size set". The
// counters go to `registry` (the process-wide one when null) under `scope`.
Result<std::shared_ptr<CachedBlockstore>> NewCachedBlockstore(
    std::shared_ptr<Blockstore> bs, const CacheOpts& opts, metrics::Registry* registry = nullptr,
    const std::string& scope = kCacheMetricsScope);

}  // namespace platform::blockstore

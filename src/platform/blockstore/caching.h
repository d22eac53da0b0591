// Read caches in front of a blockstore. The ARC cache remembers, for a fixed number of CIDs,
// whether the block is present and its size, so repeated Has, GetSize and Get questions about
// known blocks and known absences do not reach the store. The Bloom filter, once filled from
// every stored key by a background thread, answers most questions about absent blocks without
// a lookup; until then it passes every question on. Both are safe from any thread; Close (or
// destruction) stops and joins the filling thread.
#pragma once

#include <memory>

#include "platform/blockstore/blockstore.h"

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

// Builds the caches over `bs`: the ARC cache first, the Bloom filter in front of it. A negative
// option is refused with "all options for cache need to be greater than zero"; a Bloom size
// without hash functions with "bloom filter hash count can't be 0 when there is size set".
Result<std::shared_ptr<CachedBlockstore>> NewCachedBlockstore(std::shared_ptr<Blockstore> bs,
                                                              const CacheOpts& opts);

}  // namespace platform::blockstore

// The node's storage stack: the repository's datastore turned into the blockstores that every
// other part of the node reads and writes blocks through. From the bottom up: a retrying
// datastore (200 ms steps, 6 retries, on too-many-open-files errors), the block store under
// "/blocks", the CID safety check, the read caches (not for a repository that keeps nothing),
// the identity-hash store, the CID-version fallback, and on top the GC blockstore (over the
// file store when file or URL references are enabled, with the safety check once more).
//
// Built on the constructing thread; the blockstores are safe from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "ipfs/config/config.h"
#include "ipfs/core/node/lifecycle.h"
#include "ipfs/repo/repo.h"
#include "platform/blockstore/blockstore.h"
#include "platform/blockstore/gc.h"
#include "platform/filestore/filestore.h"

namespace ipfs::core::node {

// The read-cache settings of the base blockstore.
struct CacheSettings {
  int64_t BloomFilterSize = 0;  // bytes; 0: no Bloom filter
  int64_t BloomFilterHashes = 7;
  int64_t ARCCacheSize = 65536;  // entries
};

// Bloom filter only for a repository that outlives the process, and then only when the
// configuration gives it a size.
CacheSettings StorageCacheSettings(bool permanent, const config::Config& cfg);

// The base blocks: retrying datastore, block store, safety check, caches (unless `nilRepo`),
// identity-hash store, CID-version fallback; re-hashing on read when `hashOnRead`. The caches
// stop with the life cycle. A negative cache setting fails with the caches' error.
Result<std::shared_ptr<platform::blockstore::Blockstore>> BaseBlockstoreCtor(
    const CacheSettings& cache, bool nilRepo, bool hashOnRead, const MetricsCtx& mctx,
    repo::Repo& r, Lifecycle& lc);

// What the top of the stack gives the rest of the node.
struct GcBlockstores {
  std::shared_ptr<platform::blockstore::GCLocker> GCLocker;
  // The GC blockstore (the safety-checked one over the file store when that is enabled); the
  // same object is the node's plain blockstore.
  std::shared_ptr<platform::blockstore::Blockstore> GCBlockstore;
  std::shared_ptr<platform::blockstore::Blockstore> Blockstore;
  std::shared_ptr<platform::filestore::Filestore> Filestore;  // null unless enabled
};

GcBlockstores GcBlockstoreCtor(std::shared_ptr<platform::blockstore::Blockstore> base);
// Fails when the repository has no file manager to keep the references in.
Result<GcBlockstores> FilestoreBlockstoreCtor(repo::Repo& r,
                                              std::shared_ptr<platform::blockstore::Blockstore> base);

// The storage group in order: the configuration, the datastore, the base blocks, then the GC
// blockstore (with the file store when Experimental.FilestoreEnabled or UrlstoreEnabled).
struct StorageGroup {
  std::shared_ptr<config::Config> Config;
  std::shared_ptr<platform::datastore::Datastore> Datastore;
  std::shared_ptr<platform::blockstore::Blockstore> BaseBlocks;
  GcBlockstores Blocks;
};
Result<StorageGroup> Storage(bool permanent, bool nilRepo, const MetricsCtx& mctx, repo::Repo& r,
                             Lifecycle& lc);

}  // namespace ipfs::core::node

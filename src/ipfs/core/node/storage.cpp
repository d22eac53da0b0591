#include "ipfs/core/node/storage.h"

#include "ipfs/thirdparty/cidv0v1/cidv0v1.h"
#include "ipfs/thirdparty/verifbs/verifbs.h"
#include "platform/blockstore/caching.h"
#include "platform/blockstore/idstore.h"
#include "platform/datastore/retry.h"

namespace ipfs::core::node {

namespace bs = platform::blockstore;
namespace ds = platform::datastore;

CacheSettings StorageCacheSettings(bool permanent, const config::Config& cfg) {
  CacheSettings c;
  c.BloomFilterSize = permanent ? cfg.Datastore.BloomFilterSize : 0;
  return c;
}

Result<std::shared_ptr<bs::Blockstore>> BaseBlockstoreCtor(const CacheSettings& cache, bool nilRepo,
                                                            bool hashOnRead, const MetricsCtx&,
                                                            repo::Repo& r, Lifecycle& lc) {
  ds::RetryOptions ropts;
  ropts.TempErrFunc = ds::IsTooManyFDError;
  ropts.Retries = 6;
  ropts.Delay = std::chrono::milliseconds(200);
  auto rds = std::make_shared<ds::RetryDatastore>(r.Datastore(), ropts);

  std::shared_ptr<bs::Blockstore> b = bs::NewBlockstore(rds);
  b = std::make_shared<thirdparty::verifbs::VerifBS>(b);
  if (!nilRepo) {
    bs::CacheOpts opts;
    opts.HasBloomFilterSize = cache.BloomFilterSize;
    opts.HasBloomFilterHashes = cache.BloomFilterHashes;
    opts.HasARCCacheSize = cache.ARCCacheSize;
    auto cached = bs::NewCachedBlockstore(b, opts, nullptr, bs::kCacheMetricsScope);
    if (!cached) return std::unexpected(cached.error());
    // The Bloom filter's filling thread ends with the node.
    lc.Append(Hook{nullptr, [c = *cached]() -> Result<void> {
                     c->Close();
                     return {};
                   }});
    b = *cached;
  }
  b = bs::NewIdStore(b);
  b = std::make_shared<thirdparty::cidv0v1::blockstore>(b);
  if (hashOnRead) b->HashOnRead(true);
  return b;
}

GcBlockstores GcBlockstoreCtor(std::shared_ptr<bs::Blockstore> base) {
  auto locker = std::make_shared<bs::GCLocker>();
  auto gc = std::make_shared<bs::GCBlockstore>(std::move(base), locker);
  return GcBlockstores{locker, gc, gc, nullptr};
}

Result<GcBlockstores> FilestoreBlockstoreCtor(repo::Repo& r, std::shared_ptr<bs::Blockstore> base) {
  auto fm = r.FileManager();
  if (!fm) return platform::Err("the file store is enabled but the repository has no file manager");
  auto locker = std::make_shared<bs::GCLocker>();
  auto fstore = std::make_shared<platform::filestore::Filestore>(std::move(base), fm);
  auto gc = std::make_shared<bs::GCBlockstore>(fstore, locker);
  auto checked = std::make_shared<thirdparty::verifbs::VerifBSGC>(gc);
  return GcBlockstores{locker, checked, checked, fstore};
}

Result<StorageGroup> Storage(bool permanent, bool nilRepo, const MetricsCtx& mctx, repo::Repo& r,
                             Lifecycle& lc) {
  StorageGroup g;
  auto cfg = r.Config();
  if (!cfg) return std::unexpected(cfg.error());
  g.Config = *cfg;
  g.Datastore = r.Datastore();
  auto base = BaseBlockstoreCtor(StorageCacheSettings(permanent, *g.Config), nilRepo,
                                 g.Config->Datastore.HashOnRead, mctx, r, lc);
  if (!base) return std::unexpected(base.error());
  g.BaseBlocks = *base;
  if (g.Config->Experimental.FilestoreEnabled || g.Config->Experimental.UrlstoreEnabled) {
    auto blocks = FilestoreBlockstoreCtor(r, g.BaseBlocks);
    if (!blocks) return std::unexpected(blocks.error());
    g.Blocks = std::move(*blocks);
  } else {
    g.Blocks = GcBlockstoreCtor(g.BaseBlocks);
  }
  return g;
}

}  // namespace ipfs::core::node

// The blocks a write handle adds, held back and stored together. A file written through the
// mutable file system produces a block per 256 KiB; stored one by one, each would be made
// durable on its own. Held here instead, they are stored as one batch (which a synced block
// store makes durable as a whole) when the held bytes reach a bound and before the file's new
// node is handed to anyone: nothing outside the handle ever sees a node whose blocks are not
// stored.
//
// Reads see held blocks first, then the DAG service's own store and exchange. Safe for use from
// any number of threads.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/blockstore/blockstore.h"
#include "platform/blockstore/dagservice.h"

namespace ipfs::mfs {

class BatchingBlockstore final : public platform::blockstore::Blockstore,
                                 public std::enable_shared_from_this<BatchingBlockstore> {
 public:
  // Blocks go to `base`'s block service; at `maxPending` held bytes they are stored at once.
  BatchingBlockstore(std::shared_ptr<platform::blockstore::DAGService> base, size_t maxPending);

  platform::Result<void> DeleteBlock(const platform::cid::Cid& c) override;
  platform::Result<bool> Has(const platform::cid::Cid& c) override;
  platform::Result<platform::ipld::Block> Get(const platform::cid::Cid& c) override;
  platform::Result<int64_t> GetSize(const platform::cid::Cid& c) override;
  platform::Result<void> Put(const platform::ipld::Block& b) override;
  platform::Result<void> PutMany(const std::vector<platform::ipld::Block>& bs) override;
  platform::Result<void> AllKeys(const std::function<bool(const platform::cid::Cid&)>& fn) override;
  void HashOnRead(bool enabled) override;

  // Stores every held block as one batch through the base block service (which also announces
  // them). On failure the blocks stay held, so a later Commit tries them again.
  platform::Result<void> Commit();

  // A DAG service whose writes are held here. Requires this store to be held by a shared_ptr.
  std::shared_ptr<platform::blockstore::DAGService> DAG();

 private:
  platform::Result<void> commitLocked();

  const std::shared_ptr<platform::blockstore::DAGService> base_;
  const size_t maxPending_;
  std::mutex mu_;
  std::unordered_map<platform::cid::Cid, platform::ipld::Block> pending_;  // guarded by mu_
  std::vector<platform::cid::Cid> order_;                                  // guarded by mu_
  size_t bytes_ = 0;                                                       // guarded by mu_
};

}  // namespace ipfs::mfs

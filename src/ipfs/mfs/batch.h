// The blocks a write handle adds, held back and stored together. A file written through the
// mutable file system produces a block per 256 KiB; stored one by one, each would be made
// durable on its own. Held here instead, they are stored as one batch (which a synced block
// store makes durable as a whole) when the held bytes reach a bound, and all of them before
// the file's new node is handed to anyone (Commit): nothing outside the handle ever sees a node
// whose blocks are not stored. A batch that reaches the bound is stored on the blocking pool
// while the writer goes on making the next one, two batches at most on their way at once, so
// the handle holds at most three times the bound. A batch that fails there is held again: the
// next bound or Commit stores everything held at once and reports that outcome.
//
// Reads see held blocks (on their way or not) first, then the DAG service's own store and
// exchange. Safe for use from any number of threads.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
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
  // Batches not yet started are dropped; those under way are waited for.
  ~BatchingBlockstore() override;

  platform::Result<void> DeleteBlock(const platform::cid::Cid& c) override;
  platform::Result<bool> Has(const platform::cid::Cid& c) override;
  platform::Result<platform::ipld::Block> Get(const platform::cid::Cid& c) override;
  platform::Result<int64_t> GetSize(const platform::cid::Cid& c) override;
  platform::Result<void> Put(const platform::ipld::Block& b) override;
  platform::Result<void> PutMany(const std::vector<platform::ipld::Block>& bs) override;
  platform::Result<void> AllKeys(const std::function<bool(const platform::cid::Cid&)>& fn) override;
  void HashOnRead(bool enabled) override;

  // Waits for the batches on their way, then stores every block still held as one batch
  // through the base block service (which also announces them). On failure the blocks stay
  // held, so a later Commit tries them again.
  platform::Result<void> Commit();

  // A DAG service whose writes are held here. Requires this store to be held by a shared_ptr.
  std::shared_ptr<platform::blockstore::DAGService> DAG();

 private:
  struct Flight;
  static constexpr size_t kInFlight = 2;

  // These require commitMu_.
  platform::Result<void> dispatch();    // hands what is held to the pool as a batch
  platform::Result<void> commitHeld();  // stores what is held, in this thread
  void landFront();                     // waits for the oldest batch on its way
  void landAll();
  // Takes the held blocks not yet on their way.
  std::vector<platform::ipld::Block> takeHeld();
  // The outcome of storing `blocks`: stored ones are no longer held; failed ones are held again.
  void land(const std::vector<platform::ipld::Block>& blocks, const platform::Result<void>& r);

  const std::shared_ptr<platform::blockstore::DAGService> base_;
  const size_t maxPending_;
  // Serialises the hand-overs, commits and waits; held apart from mu_ so reads never wait for
  // a batch.
  std::mutex commitMu_;
  std::deque<std::shared_ptr<Flight>> flights_;  // on their way, oldest first; guarded by commitMu_
  std::optional<platform::Error> lastError_;               // a failed batch's; guarded by commitMu_
  std::mutex mu_;
  // Every block held, on its way or not.
  std::unordered_map<platform::cid::Cid, platform::ipld::Block> pending_;  // guarded by mu_
  std::vector<platform::cid::Cid> order_;  // held and not on their way; guarded by mu_
  size_t bytes_ = 0;                       // of order_'s blocks; guarded by mu_
};

}  // namespace ipfs::mfs

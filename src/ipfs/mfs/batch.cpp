#include "ipfs/mfs/batch.h"

#include "platform/blockstore/blockservice.h"
#include "platform/concurrency/claimed_job.h"
#include "platform/concurrency/context.h"
#include "platform/concurrency/executor.h"

namespace ipfs::mfs {

namespace bs = platform::blockstore;
using platform::Result;

// One batch on its way to the store. Whoever claims it first stores it: a pool thread, or the
// handle when it must wait for the batch before any pool thread has started on it, so a handle
// never waits on a busy pool (its writer may itself run on one of the pool's threads).
struct BatchingBlockstore::Flight {
  explicit Flight(std::vector<platform::ipld::Block> b) : blocks(std::move(b)) {}

  void Run(const std::shared_ptr<bs::DAGService>& base) {
    job.Run([&] { return base->Blocks().AddBlocks(blocks); });
  }
  // Drops a batch no one has started: it is then never stored.
  void Cancel() { job.Cancel(platform::Err("dropped")); }
  Result<void> Wait(const std::shared_ptr<bs::DAGService>& base) {
    Run(base);
    return job.Wait();
  }

  const std::vector<platform::ipld::Block> blocks;

 private:
  platform::concurrency::ClaimedJob<Result<void>> job;
};

BatchingBlockstore::BatchingBlockstore(std::shared_ptr<bs::DAGService> base, size_t maxPending)
    : base_(std::move(base)), maxPending_(maxPending) {}

BatchingBlockstore::~BatchingBlockstore() {
  // A handle dropped without a commit stores nothing more: batches not started are dropped,
  // and those under way end before the handle's store does.
  std::lock_guard commit(commitMu_);
  for (auto& f : flights_) f->Cancel();
  for (auto& f : flights_) (void)f->Wait(base_);
}

Result<void> BatchingBlockstore::DeleteBlock(const platform::cid::Cid& c) {
  {
    // A batch on its way may hold the block: it is stored before the delete, not after.
    std::lock_guard commit(commitMu_);
    landAll();
    std::lock_guard lock(mu_);
    if (auto it = pending_.find(c); it != pending_.end()) {
      bytes_ -= it->second.RawData().size();
      pending_.erase(it);
      std::erase(order_, c);
    }
  }
  return base_->Blocks().Store().DeleteBlock(c);
}

Result<bool> BatchingBlockstore::Has(const platform::cid::Cid& c) {
  {
    std::lock_guard lock(mu_);
    if (pending_.contains(c)) return true;
  }
  return base_->Blocks().Store().Has(c);
}

Result<platform::ipld::Block> BatchingBlockstore::Get(const platform::cid::Cid& c) {
  {
    std::lock_guard lock(mu_);
    if (auto it = pending_.find(c); it != pending_.end()) return it->second;
  }
  // The base service looks in its store and then asks its exchange, as an unbatched read would.
  return base_->Blocks().GetBlock(platform::concurrency::Background(), c);
}

Result<int64_t> BatchingBlockstore::GetSize(const platform::cid::Cid& c) {
  {
    std::lock_guard lock(mu_);
    if (auto it = pending_.find(c); it != pending_.end()) {
      return static_cast<int64_t>(it->second.RawData().size());
    }
  }
  return base_->Blocks().Store().GetSize(c);
}

Result<void> BatchingBlockstore::Put(const platform::ipld::Block& b) {
  bool full = false;
  {
    std::lock_guard lock(mu_);
    if (pending_.emplace(b.Cid(), b).second) {
      order_.push_back(b.Cid());
      bytes_ += b.RawData().size();
    }
    full = bytes_ >= maxPending_;
  }
  if (!full) return {};
  std::lock_guard commit(commitMu_);
  return dispatch();
}

Result<void> BatchingBlockstore::PutMany(const std::vector<platform::ipld::Block>& blocks) {
  for (const auto& b : blocks) {
    if (auto r = Put(b); !r) return r;
  }
  return {};
}

Result<void> BatchingBlockstore::AllKeys(const std::function<bool(const platform::cid::Cid&)>& fn) {
  std::vector<platform::cid::Cid> held;
  {
    std::lock_guard lock(mu_);
    held.reserve(pending_.size());
    for (const auto& [c, b] : pending_) held.push_back(c);
  }
  for (const auto& c : held) {
    if (!fn(c)) return {};
  }
  return base_->Blocks().Store().AllKeys([&](const platform::cid::Cid& c) {
    std::lock_guard lock(mu_);
    return pending_.contains(c) || fn(c);
  });
}

void BatchingBlockstore::HashOnRead(bool enabled) { base_->Blocks().Store().HashOnRead(enabled); }

Result<void> BatchingBlockstore::Commit() {
  std::lock_guard commit(commitMu_);
  landAll();
  return commitHeld();
}

std::vector<platform::ipld::Block> BatchingBlockstore::takeHeld() {
  std::lock_guard lock(mu_);
  std::vector<platform::ipld::Block> blocks;
  blocks.reserve(order_.size());
  for (const auto& c : order_) blocks.push_back(pending_.at(c));
  order_.clear();
  bytes_ = 0;
  return blocks;
}

void BatchingBlockstore::land(const std::vector<platform::ipld::Block>& blocks,
                              const Result<void>& r) {
  std::lock_guard lock(mu_);
  for (const auto& b : blocks) {
    auto it = pending_.find(b.Cid());
    if (it == pending_.end()) continue;  // deleted meanwhile
    if (r) {
      pending_.erase(it);
    } else {
      // Held again, for the next commit to try.
      order_.push_back(b.Cid());
      bytes_ += b.RawData().size();
    }
  }
  if (!r) lastError_ = r.error();
}

void BatchingBlockstore::landFront() {
  std::shared_ptr<Flight> f = std::move(flights_.front());
  flights_.pop_front();
  land(f->blocks, f->Wait(base_));
}

void BatchingBlockstore::landAll() {
  while (!flights_.empty()) landFront();
}

Result<void> BatchingBlockstore::dispatch() {
  while (flights_.size() >= kInFlight) landFront();
  // After a failed batch everything held is stored now, so the failure reaches this caller
  // (or the retry succeeds) rather than more batches following it.
  if (lastError_) {
    landAll();
    return commitHeld();
  }
  auto blocks = takeHeld();
  if (blocks.empty()) return {};
  auto f = std::make_shared<Flight>(std::move(blocks));
  flights_.push_back(f);
  platform::concurrency::PostBlocking([f, base = base_] { f->Run(base); });
  return {};
}

Result<void> BatchingBlockstore::commitHeld() {
  auto blocks = takeHeld();
  if (blocks.empty()) {
    lastError_.reset();
    return {};
  }
  // The blocks stay readable here while they are stored.
  auto r = base_->Blocks().AddBlocks(blocks);
  land(blocks, r);
  if (r) lastError_.reset();
  return r;
}

std::shared_ptr<bs::DAGService> BatchingBlockstore::DAG() {
  // No exchange of its own: Get already falls back to the base service's.
  return std::make_shared<bs::DAGService>(std::make_shared<bs::BlockService>(shared_from_this(), nullptr));
}

}  // namespace ipfs::mfs

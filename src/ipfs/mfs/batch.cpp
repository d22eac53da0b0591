#include "ipfs/mfs/batch.h"

#include "platform/blockstore/blockservice.h"
#include "platform/concurrency/context.h"

namespace ipfs::mfs {

namespace bs = platform::blockstore;
using platform::Result;

BatchingBlockstore::BatchingBlockstore(std::shared_ptr<bs::DAGService> base, size_t maxPending)
    : base_(std::move(base)), maxPending_(maxPending) {}

Result<void> BatchingBlockstore::DeleteBlock(const platform::cid::Cid& c) {
  {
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
  std::lock_guard lock(mu_);
  if (pending_.emplace(b.Cid(), b).second) {
    order_.push_back(b.Cid());
    bytes_ += b.RawData().size();
  }
  if (bytes_ >= maxPending_) return commitLocked();
  return {};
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
    held = order_;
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
  std::lock_guard lock(mu_);
  return commitLocked();
}

Result<void> BatchingBlockstore::commitLocked() {
  if (order_.empty()) return {};
  std::vector<platform::ipld::Block> blocks;
  blocks.reserve(order_.size());
  for (const auto& c : order_) blocks.push_back(pending_.at(c));
  if (auto r = base_->Blocks().AddBlocks(blocks); !r) return r;
  pending_.clear();
  order_.clear();
  bytes_ = 0;
  return {};
}

std::shared_ptr<bs::DAGService> BatchingBlockstore::DAG() {
  // No exchange of its own: Get already falls back to the base service's.
  return std::make_shared<bs::DAGService>(std::make_shared<bs::BlockService>(shared_from_this(), nullptr));
}

}  // namespace ipfs::mfs

// Blockstores that refuse CIDs of weak or cut-short hashes (the CID safety check of
// platform::cid::ValidateCid) before anything is written or looked up. PutMany checks every
// block first, so a list with one unsafe CID writes none. Every other operation passes through.
// Stateless: safe from any thread as the wrapped store is.
#pragma once

#include <memory>

#include "platform/blockstore/blockstore.h"
#include "platform/blockstore/gc.h"

namespace ipfs::thirdparty::verifbs {

namespace bs = platform::blockstore;

class VerifBS final : public bs::Blockstore {
 public:
  explicit VerifBS(std::shared_ptr<bs::Blockstore> wrapped) : Blockstore_(std::move(wrapped)) {}

  platform::Result<void> Put(const platform::ipld::Block& b) override;
  platform::Result<void> PutMany(const std::vector<platform::ipld::Block>& blocks) override;
  platform::Result<platform::ipld::Block> Get(const platform::cid::Cid& c) override;
  platform::Result<platform::ipld::Block> GetCached(const platform::cid::Cid& c) override;
  platform::Result<uint64_t> GetCachedInto(const platform::cid::Cid& c,
                                           platform::datastore::Pieces into) override;
  platform::Result<platform::datastore::ValueFile> OpenCachedFile(
      const platform::cid::Cid& c) override;

  platform::Result<void> DeleteBlock(const platform::cid::Cid& c) override {
    return Blockstore_->DeleteBlock(c);
  }
  platform::Result<bool> Has(const platform::cid::Cid& c) override { return Blockstore_->Has(c); }
  platform::Result<int64_t> GetSize(const platform::cid::Cid& c) override {
    return Blockstore_->GetSize(c);
  }
  platform::Result<void> AllKeys(
      const std::function<bool(const platform::cid::Cid&)>& fn) override {
    return Blockstore_->AllKeys(fn);
  }
  void HashOnRead(bool enabled) override { Blockstore_->HashOnRead(enabled); }

 private:
  std::shared_ptr<bs::Blockstore> Blockstore_;
};

// The same over a GC blockstore, whose lock operations it offers as its own.
class VerifBSGC final : public bs::Blockstore {
 public:
  explicit VerifBSGC(std::shared_ptr<bs::GCBlockstore> wrapped)
      : GCBlockstore_(std::move(wrapped)), checked_(GCBlockstore_) {}

  bs::GCLocker& Locker() { return GCBlockstore_->Locker(); }
  bs::GCLocker::Unlocker GCLock() { return GCBlockstore_->GCLock(); }
  bs::GCLocker::Unlocker PinLock() { return GCBlockstore_->PinLock(); }
  bool GCRequested() const { return GCBlockstore_->GCRequested(); }

  platform::Result<void> Put(const platform::ipld::Block& b) override { return checked_.Put(b); }
  platform::Result<void> PutMany(const std::vector<platform::ipld::Block>& blocks) override {
    return checked_.PutMany(blocks);
  }
  platform::Result<platform::ipld::Block> Get(const platform::cid::Cid& c) override {
    return checked_.Get(c);
  }
  platform::Result<platform::ipld::Block> GetCached(const platform::cid::Cid& c) override {
    return checked_.GetCached(c);
  }
  platform::Result<uint64_t> GetCachedInto(const platform::cid::Cid& c,
                                           platform::datastore::Pieces into) override {
    return checked_.GetCachedInto(c, into);
  }
  platform::Result<platform::datastore::ValueFile> OpenCachedFile(
      const platform::cid::Cid& c) override {
    return checked_.OpenCachedFile(c);
  }
  platform::Result<void> DeleteBlock(const platform::cid::Cid& c) override {
    return GCBlockstore_->DeleteBlock(c);
  }
  platform::Result<bool> Has(const platform::cid::Cid& c) override {
    return GCBlockstore_->Has(c);
  }
  platform::Result<int64_t> GetSize(const platform::cid::Cid& c) override {
    return GCBlockstore_->GetSize(c);
  }
  platform::Result<void> AllKeys(
      const std::function<bool(const platform::cid::Cid&)>& fn) override {
    return GCBlockstore_->AllKeys(fn);
  }
  void HashOnRead(bool enabled) override { GCBlockstore_->HashOnRead(enabled); }

 private:
  std::shared_ptr<bs::GCBlockstore> GCBlockstore_;
  VerifBS checked_;  // the checks, over the same GC blockstore
};

}  // namespace ipfs::thirdparty::verifbs

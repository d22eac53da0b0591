// The garbage-collection lock and the blockstore that carries it. The collector takes the GC
// lock, which is exclusive: it waits until no pin lock is held and keeps new ones out. Adds and
// pins take the pin lock, which many may hold at once. While a collector waits, GCRequested is
// true and new pin locks wait behind it, so a long-running add that lets go of its pin lock at
// a convenient point and takes it again lets the collector in. Thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/blockstore/blockstore.h"

namespace platform::blockstore {

class GCLocker {
 public:
  // Holds a lock until Unlock or destruction.
  class Unlocker {
   public:
    Unlocker() = default;
    Unlocker(Unlocker&& o) noexcept : l_(o.l_), shared_(o.shared_) { o.l_ = nullptr; }
    Unlocker& operator=(Unlocker&& o) noexcept;
    ~Unlocker() { Unlock(); }
    void Unlock();

   private:
    friend class GCLocker;
    Unlocker(GCLocker* l, bool shared) : l_(l), shared_(shared) {}
    GCLocker* l_ = nullptr;
    bool shared_ = false;
  };

  // Blocks until no pin lock and no other GC lock is held; exclusive.
  Unlocker GCLock();
  // Blocks while a collection runs or waits; shared.
  Unlocker PinLock();
  // True while a GCLock call waits or holds the lock.
  bool GCRequested() const { return requests_.load() > 0; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int pins_ = 0;            // pin locks held; guarded by mu_
  bool collecting_ = false;  // the GC lock is held; guarded by mu_
  // GCLock calls waiting or holding; changed under mu_, read without it by GCRequested.
  std::atomic<int> requests_{0};
};

// A blockstore with its GC locker.
class GCBlockstore final : public Blockstore {
 public:
  GCBlockstore(std::shared_ptr<Blockstore> bs, std::shared_ptr<GCLocker> locker)
      : bs_(std::move(bs)), locker_(std::move(locker)) {}

  GCLocker& Locker() { return *locker_; }
  GCLocker::Unlocker GCLock() { return locker_->GCLock(); }
  GCLocker::Unlocker PinLock() { return locker_->PinLock(); }
  bool GCRequested() const { return locker_->GCRequested(); }

  Result<void> DeleteBlock(const cid::Cid& c) override { return bs_->DeleteBlock(c); }
  Result<bool> Has(const cid::Cid& c) override { return bs_->Has(c); }
  Result<ipld::Block> Get(const cid::Cid& c) override { return bs_->Get(c); }
  Result<ipld::Block> GetCached(const cid::Cid& c) override { return bs_->GetCached(c); }
  Result<uint64_t> GetCachedInto(const cid::Cid& c, datastore::Pieces into) override {
    return bs_->GetCachedInto(c, into);
  }
  Result<datastore::ValueFile> OpenCachedFile(const cid::Cid& c) override {
    return bs_->OpenCachedFile(c);
  }
  Result<int64_t> GetSize(const cid::Cid& c) override { return bs_->GetSize(c); }
  Result<int64_t> GetSizeCached(const cid::Cid& c) override { return bs_->GetSizeCached(c); }
  Result<void> Put(const ipld::Block& b) override { return bs_->Put(b); }
  Result<void> PutMany(const std::vector<ipld::Block>& bs) override { return bs_->PutMany(bs); }
  Result<void> AllKeys(const std::function<bool(const cid::Cid&)>& fn) override {
    return bs_->AllKeys(fn);
  }
  // The calls take no GC lock (their callers do): they block only as the store below does.
  bool NeverBlocks() const override { return bs_->NeverBlocks(); }
  void HashOnRead(bool enabled) override { bs_->HashOnRead(enabled); }

 private:
  std::shared_ptr<Blockstore> bs_;
  std::shared_ptr<GCLocker> locker_;
};

}  // namespace platform::blockstore

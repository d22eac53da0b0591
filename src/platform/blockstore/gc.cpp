#include "platform/blockstore/gc.h"

namespace platform::blockstore {

GCLocker::Unlocker& GCLocker::Unlocker::operator=(Unlocker&& o) noexcept {
  if (this != &o) {
    Unlock();
    l_ = o.l_;
    shared_ = o.shared_;
    o.l_ = nullptr;
  }
  return *this;
}

void GCLocker::Unlocker::Unlock() {
  if (!l_) return;
  {
    std::lock_guard lock(l_->mu_);
    if (shared_) {
      --l_->pins_;
    } else {
      l_->collecting_ = false;
      l_->requests_.fetch_sub(1);
    }
  }
  l_->cv_.notify_all();
  l_ = nullptr;
}

GCLocker::Unlocker GCLocker::GCLock() {
  std::unique_lock lock(mu_);
  // Counted before waiting: from here on new pin locks wait behind this collection.
  requests_.fetch_add(1);
  cv_.wait(lock, [this] { return !collecting_ && pins_ == 0; });
  collecting_ = true;
  return Unlocker(this, false);
}

GCLocker::Unlocker GCLocker::PinLock() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return requests_.load() == 0; });
  ++pins_;
  return Unlocker(this, true);
}

}  // namespace platform::blockstore

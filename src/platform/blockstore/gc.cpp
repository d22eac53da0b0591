#include "platform/blockstore/gc.h"

namespace platform::blockstore {

GCLocker::Unlocker& GCLocker::Unlocker::operator=(Unlocker&& o) noexcept {
  if (this != &o) {
    Unlock();
    mu_ = o.mu_;
    requests_ = o.requests_;
    shared_ = o.shared_;
    o.mu_ = nullptr;
  }
  return *this;
}

void GCLocker::Unlocker::Unlock() {
  if (!mu_) return;
  if (shared_) {
    mu_->unlock_shared();
  } else {
    mu_->unlock();
    requests_->fetch_sub(1);
  }
  mu_ = nullptr;
}

GCLocker::Unlocker GCLocker::GCLock() {
  requests_.fetch_add(1);
  mu_.lock();
  return Unlocker(&mu_, &requests_, false);
}

GCLocker::Unlocker GCLocker::PinLock() {
  mu_.lock_shared();
  return Unlocker(&mu_, nullptr, true);
}

}  // namespace platform::blockstore

#include "platform/concurrency/waitgroup.h"

#include "platform/error.h"

namespace platform::concurrency {

void WaitGroup::Add(int64_t delta) {
  ScopedLock lock(mu_);
  if (count_ + delta < 0) throw Panic("sync: negative WaitGroup counter");
  count_ += delta;
  if (count_ == 0) cv_.NotifyAll();
}

void WaitGroup::Wait() {
  ScopedLock lock(mu_);
  cv_.Wait(mu_, [this]() REQUIRES(mu_) { return count_ == 0; });
}

}  // namespace platform::concurrency

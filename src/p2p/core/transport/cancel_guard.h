// Runs an action (closing a connection, cancelling a dial) when a context ends while the guard
// lives; dropping the guard disarms it for good, also when the context ends at the same moment.
// Costs nothing for a context that cannot end.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "platform/concurrency/executor.h"
#include "platform/net/watch.h"

namespace p2p::core::transport {

class CancelGuard {
 public:
  CancelGuard(const platform::concurrency::Context& ctx, std::function<void()> onEnd)
      : finished_(std::make_shared<std::atomic<bool>>(false)),
        done_(platform::concurrency::Chan<platform::concurrency::Empty>::Make()) {
    platform::net::WatchUntilClosed(platform::concurrency::ExecutorPool::Network().Executor(), ctx, done_,
                                    [f = finished_, fn = std::move(onEnd)] {
                                      if (!f->load()) fn();
                                    });
  }
  ~CancelGuard() {
    finished_->store(true);
    done_.Close();
  }
  CancelGuard(const CancelGuard&) = delete;
  CancelGuard& operator=(const CancelGuard&) = delete;

 private:
  std::shared_ptr<std::atomic<bool>> finished_;
  platform::concurrency::Chan<platform::concurrency::Empty> done_;
};

}  // namespace p2p::core::transport

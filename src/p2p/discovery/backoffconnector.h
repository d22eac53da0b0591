// Connects to the peers a discovery hands over, each at most once per its backoff delay: the
// first attempt at once, the next ones spaced by the peer's own strategy. Peers are remembered
// in a 2Q cache of a fixed size; one pushed out is treated as new.
//
// Connect runs in the caller's coroutine until the queue closes or the context ends; each
// attempt is a task of the connector, bounded by the connection limit. Close (blocking; not
// from the network pool) ends and joins the attempts.
#pragma once

#include <chrono>
#include <memory>

#include "p2p/core/host/host.h"
#include "p2p/discovery/discovery.h"
#include "platform/cache/twoq.h"
#include "platform/concurrency/awaitable.h"
#include "platform/concurrency/mutex.h"
#include "platform/concurrency/process_tree.h"
#include "platform/log/logger.h"

namespace p2p::discovery {

class BackoffConnector {
 public:
  // "invalid size" for a cache size of zero or less. `h` must outlive the connector.
  static platform::Result<std::unique_ptr<BackoffConnector>> New(core::host::Host& h, int cacheSize,
                                                                 Duration connectionTryDuration,
                                                                 BackoffFactory backoff,
                                                                 platform::log::Logger log = platform::log::Logger());
  ~BackoffConnector();

  platform::concurrency::Task<void> Connect(platform::concurrency::Context ctx,
                                            platform::concurrency::Chan<core::peer::AddrInfo> peers);
  void Close();

 private:
  struct connCacheData {
    std::chrono::steady_clock::time_point nextTry;
    std::shared_ptr<BackoffStrategy> strat;
  };
  BackoffConnector(core::host::Host& h, platform::cache::TwoQueueCache<std::string, connCacheData> cache,
                   Duration connTryDur, BackoffFactory backoff, platform::log::Logger log);
  // True when `p` may be tried now (and books its next try).
  bool due(const core::peer::ID& p);

  core::host::Host& host_;
  platform::concurrency::Mutex mux_;
  platform::cache::TwoQueueCache<std::string, connCacheData> cache_ GUARDED_BY(mux_);
  const Duration connTryDur_;
  BackoffFactory backoff_;
  platform::log::Logger log_;
  std::shared_ptr<platform::concurrency::Process> proc_;
};

}  // namespace p2p::discovery

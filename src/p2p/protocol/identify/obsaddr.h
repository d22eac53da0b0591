// The observed-address set: the addresses at which other peers say they see this node, as
// identify reports them, and which of them are trustworthy enough to advertise.
//
// Reports are keyed by the local address of the connection they came on, and observers are
// grouped by the first component of their own address (their IP), so peers behind one
// address count once. An address is activated once 4 groups reported it, and valid while it
// was reported within the TTL (10 minutes); a group's report is forgotten TTL x 4 after it was
// made, at the next clean-up.
//
// Add only queues the report (16 at most; more are dropped): one worker coroutine applies
// them in order and cleans up every 10 minutes, until the context given at creation ends or
// the set is destroyed. Any thread may call; destroy the set outside the network pool (its
// destructor waits for the worker).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "multiaddr/multiaddr.h"
#include "platform/concurrency/awaitable.h"
#include "platform/concurrency/chan.h"
#include "platform/concurrency/context.h"
#include "platform/concurrency/mutex.h"
#include "platform/concurrency/waitgroup.h"
#include "platform/log/logger.h"

namespace p2p::protocol::identify {

inline constexpr int ActivationThresh = 4;
inline constexpr std::chrono::minutes GCInterval{10};
inline constexpr size_t observedAddrSetWorkerChannelSize = 16;

class ObservedAddrSet {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Starts the worker on `ctx`. `now` replaces the steady clock (tests); `log` is the identify
  // service's logger, which hears of reports dropped for a full queue.
  explicit ObservedAddrSet(const platform::concurrency::Context& ctx, Clock now = nullptr,
                           platform::log::Logger log = platform::log::Logger());
  ~ObservedAddrSet();
  ObservedAddrSet(const ObservedAddrSet&) = delete;
  ObservedAddrSet& operator=(const ObservedAddrSet&) = delete;

  // Queues a report that a peer at `observer` saw us at `observed` on our `local` address;
  // never waits.
  void Add(const multiaddr::Multiaddr& observed, const multiaddr::Multiaddr& local,
           const multiaddr::Multiaddr& observer);
  // The valid activated addresses over all local addresses (one per local address it was
  // seen on).
  std::vector<multiaddr::Multiaddr> Addrs() const;
  // Those seen on `local`.
  std::vector<multiaddr::Multiaddr> AddrsFor(const multiaddr::Multiaddr& local) const;
  void SetTTL(std::chrono::nanoseconds ttl);
  std::chrono::nanoseconds TTL() const;

  // What the worker runs every GCInterval (tests may call it too).
  void gc();
  // Reports applied and reports dropped for a full queue (tests).
  size_t applied() const;
  size_t dropped() const;
  // True once the worker has ended (tests).
  bool stopped() const { return stopped_; }

 private:
  struct observation {
    std::chrono::steady_clock::time_point seenTime;
  };
  struct ObservedAddr {
    multiaddr::Multiaddr Addr;
    std::unordered_map<std::string, observation> SeenBy;
    std::chrono::steady_clock::time_point LastSeen;
    bool activated() const { return SeenBy.size() >= size_t(ActivationThresh); }
  };
  struct newObservation {
    multiaddr::Multiaddr observed, local, observer;
  };

  std::chrono::steady_clock::time_point now() const;
  void doAdd(const newObservation& o);
  platform::concurrency::Task<void> runWorker(platform::concurrency::Context ctx);
  void selectInto(const std::vector<ObservedAddr>& list, std::chrono::steady_clock::time_point now,
                  std::vector<multiaddr::Multiaddr>& out) const REQUIRES(mu_);

  Clock clock_;
  platform::log::Logger log_;
  mutable platform::concurrency::Mutex mu_;
  std::unordered_map<std::string, std::vector<ObservedAddr>> addrs_ GUARDED_BY(mu_);
  std::chrono::nanoseconds ttl_ GUARDED_BY(mu_);
  size_t applied_ GUARDED_BY(mu_) = 0;
  std::atomic<size_t> dropped_{0};
  std::atomic<bool> stopped_{false};
  platform::concurrency::Chan<newObservation> wch_;
  platform::concurrency::CancelFunc cancel_;
  platform::concurrency::WaitGroup running_;
};

}  // namespace p2p::protocol::identify

// Peer discovery by namespace: advertise that this node offers something under a namespace
// text, and find the peers that advertised the same one.
//
// - `Options` with `TTL` and `Limit`, the `Advertiser`/`Discoverer` contracts;
// - `RoutingDiscovery`: a namespace becomes a content identifier (CIDv1, raw, SHA2-256 of the
//   text) provided to and looked up in the content routing;
// - `FindPeers` (every peer of one search, in a list) and `Advertise` (keeps an advertisement
//   alive, re-advertising at 7/8 of the granted time, retrying failures every 2 minutes);
// - the backoff strategies: `NewExponentialBackoff` with `FullJitter`.
//
// Searches and advertisements block on the routing: call them off the network pool. The
// `Advertise` utility's loop is a thread owned by the returned handle, which ends and joins it.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "p2p/core/peer/peer.h"
#include "p2p/core/routing/routing.h"
#include "platform/cid/cid.h"
#include "platform/concurrency/chan.h"
#include "platform/concurrency/context.h"
#include "platform/concurrency/thread.h"
#include "platform/error.h"
#include "platform/log/logger.h"

namespace p2p::discovery {

using Duration = std::chrono::nanoseconds;

struct Options {
  Duration Ttl{0};
  int Limit = 0;  // 0: no limit
  std::map<std::string, std::any> Other;

  using Option = std::function<platform::Result<void>(Options&)>;
  // Runs the options in order; the first error stops them.
  platform::Result<void> Apply(const std::vector<Option>& opts);
};
using Option = Options::Option;
Option TTL(Duration ttl);
Option Limit(int limit);

class Advertiser {
 public:
  virtual ~Advertiser() = default;
  // The time the advertisement holds.
  virtual platform::Result<Duration> Advertise(const platform::concurrency::Context& ctx, const std::string& ns,
                                               const std::vector<Option>& opts) = 0;
};

class Discoverer {
 public:
  virtual ~Discoverer() = default;
  // A queue of the peers found, closed when the search is over.
  virtual platform::Result<platform::concurrency::Chan<core::peer::AddrInfo>> FindPeers(
      const platform::concurrency::Context& ctx, const std::string& ns, const std::vector<Option>& opts) = 0;
};

class Discovery : public Advertiser, public Discoverer {};

// The longest an advertisement is said to hold, and the providers asked for without a limit.
inline constexpr Duration MaxTTL = std::chrono::hours(3);
inline constexpr int DefaultProviderCount = 100;
// How long one provide may take.
inline constexpr Duration ProvideTimeout = std::chrono::seconds(60);

// The content identifier of a namespace: CIDv1, raw codec, SHA2-256 of the text.
platform::Result<platform::cid::Cid> nsToCid(const std::string& ns);

class RoutingDiscovery final : public Discovery {
 public:
  // `router` must outlive the discovery.
  explicit RoutingDiscovery(core::routing::ContentRouting& router) : ContentRouting(router) {}
  platform::Result<Duration> Advertise(const platform::concurrency::Context& ctx, const std::string& ns,
                                       const std::vector<Option>& opts) override;
  platform::Result<platform::concurrency::Chan<core::peer::AddrInfo>> FindPeers(
      const platform::concurrency::Context& ctx, const std::string& ns, const std::vector<Option>& opts) override;

  core::routing::ContentRouting& ContentRouting;
};

// Every peer of one search, in arrival order; the caller's context is the only bound.
platform::Result<std::vector<core::peer::AddrInfo>> FindPeers(const platform::concurrency::Context& ctx,
                                                              Discoverer& d, const std::string& ns,
                                                              const std::vector<Option>& opts = {});

// How long a failed advertisement waits before the next try.
inline constexpr Duration AdvertiseRetry = std::chrono::minutes(2);

// The loop that keeps an advertisement alive: it runs until `ctx` ends; the destructor waits
// for that (end the context first).
class AdvertiseLoop {
 public:
  AdvertiseLoop(const platform::concurrency::Context& ctx, Advertiser& a, std::string ns, std::vector<Option> opts,
                platform::log::Logger log, Duration retry);
  ~AdvertiseLoop();
  AdvertiseLoop(const AdvertiseLoop&) = delete;
  AdvertiseLoop& operator=(const AdvertiseLoop&) = delete;

 private:
  platform::concurrency::Thread thread_;
};

// Starts advertising `ns` on `a` until `ctx` ends: again at 7/8 of each granted time, and 2
// minutes after a failure. Returns at once; the loop belongs to the returned handle.
std::unique_ptr<AdvertiseLoop> Advertise(const platform::concurrency::Context& ctx, Advertiser& a, std::string ns,
                                         std::vector<Option> opts = {},
                                         platform::log::Logger log = platform::log::Logger());

// A random source safe for use from several strategies at once.
class Rand {
 public:
  explicit Rand(uint64_t seed) : rng_(seed) {}
  // Uniform in [0, n); n > 0.
  int64_t Int63n(int64_t n);

 private:
  std::mutex mu_;
  std::mt19937_64 rng_;
};

// The process-wide random source (seeded once, from the system's entropy): new sources of
// their own draw their seeds from it.
Rand& ProcessRand();
// A seed for a new random source.
uint64_t NewSeed();

class BackoffStrategy {
 public:
  virtual ~BackoffStrategy() = default;
  // The next delay; advances the strategy.
  virtual Duration Delay() = 0;
  // Back to the first attempt.
  virtual void Reset() = 0;
};
using BackoffFactory = std::function<std::unique_ptr<BackoffStrategy>()>;
// Picks a duration in [min, max] from `d`.
using Jitter = std::function<Duration(Duration d, Duration min, Duration max, Rand& rng)>;

// min when d <= min; else uniform in [min, min(d, max)).
Duration FullJitter(Duration d, Duration min, Duration max, Rand& rng);

// Strategies whose attempt a waits timeUnits * base^a + offset, passed through `jitter` with
// [min, max]. All strategies of the factory draw from `rng`.
BackoffFactory NewExponentialBackoff(Duration min, Duration max, Jitter jitter, Duration timeUnits, double base,
                                     Duration offset, std::shared_ptr<Rand> rng);

}  // namespace p2p::discovery

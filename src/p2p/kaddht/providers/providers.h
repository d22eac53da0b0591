// Provider records: which peers said they can serve the content under a key (a multihash),
// kept in the repository datastore under "/providers/<key>/<peer>" with the time they were
// added. A record older than the validity period is no longer answered and is deleted by the
// pruning pass (which the DHT runs every hour); a key holds at most MaxProvidersPerKey peers,
// further peers are refused until older ones expire. Calls block on the datastore: from
// coroutines, run them on the blocking pool. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "p2p/core/peer/peer.h"
#include "platform/datastore/datastore.h"

namespace p2p::kaddht::providers {

inline constexpr std::chrono::hours ProvideValidity{24};
inline constexpr std::chrono::hours CleanupInterval{1};
inline constexpr size_t MaxProvidersPerKey = 1000;

class ProviderStore {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  explicit ProviderStore(std::shared_ptr<platform::datastore::Datastore> ds,
                         std::chrono::nanoseconds validity = ProvideValidity,
                         size_t maxPerKey = MaxProvidersPerKey, Clock clock = nullptr);

  // Records (or refreshes) that `p` provides `key`.
  platform::Result<void> AddProvider(platform::ByteView key, const core::peer::ID& p);
  // The unexpired providers of `key`; expired ones found on the way are deleted.
  platform::Result<std::vector<core::peer::ID>> GetProviders(platform::ByteView key);
  // Deletes every expired record; returns how many.
  platform::Result<size_t> Prune();

 private:
  bool expired(platform::ByteView stamp, std::chrono::system_clock::time_point now) const;

  std::shared_ptr<platform::datastore::Datastore> ds_;
  std::chrono::nanoseconds validity_;
  size_t maxPerKey_;
  Clock clock_;
};

}  // namespace p2p::kaddht::providers

// The dial backoff table: after a failed dial a peer is not dialled again for 5 s, and for
// 5 + (n - 1)^2 seconds after its n-th failure in a row (at most 300 s), until Clear (a
// connection to it was made). An entry whose wait ended more than 300 s ago is dropped when the
// table is next swept, so the table holds only peers that failed lately and the count starts
// again for a peer that fails long after its last failure.
//
// Any thread may call.
#pragma once

#include <chrono>
#include <functional>
#include <unordered_map>

#include "p2p/core/peer/peer.h"
#include "platform/concurrency/mutex.h"

namespace p2p::swarm {

inline constexpr std::chrono::seconds BackoffBase{5};
inline constexpr std::chrono::seconds BackoffCoef{1};
inline constexpr std::chrono::seconds BackoffMax{300};

class DialBackoff {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // `now` replaces the steady clock (tests).
  explicit DialBackoff(Clock now = nullptr);

  // True while `p` is backed off.
  bool Backoff(const core::peer::ID& p) EXCLUDES(lock_);
  // Records one more failed dial of `p`.
  void AddBackoff(const core::peer::ID& p) EXCLUDES(lock_);
  // Forgets `p`.
  void Clear(const core::peer::ID& p) EXCLUDES(lock_);
  // Number of entries (tests).
  size_t Size() const EXCLUDES(lock_);

 private:
  struct backoffPeer {
    int tries = 0;
    std::chrono::steady_clock::time_point until;
  };
  std::chrono::steady_clock::time_point now() const;
  void sweep(std::chrono::steady_clock::time_point now) REQUIRES(lock_);

  Clock clock_;
  mutable platform::concurrency::Mutex lock_;
  std::unordered_map<core::peer::ID, backoffPeer, core::peer::IDHash> entries_ GUARDED_BY(lock_);
  std::chrono::steady_clock::time_point nextSweep_ GUARDED_BY(lock_);
};

}  // namespace p2p::swarm

#include "p2p/swarm/backoff.h"

#include <algorithm>

namespace p2p::swarm {

namespace cc = platform::concurrency;
using std::chrono::steady_clock;

DialBackoff::DialBackoff(Clock now) : clock_(std::move(now)) {}

steady_clock::time_point DialBackoff::now() const { return clock_ ? clock_() : steady_clock::now(); }

// At most once per BackoffMax, drops the entries whose wait ended BackoffMax ago: the work is
// constant per call on average and the table never outgrows the peers that failed lately.
void DialBackoff::sweep(steady_clock::time_point t) {
  if (t < nextSweep_) return;
  nextSweep_ = t + BackoffMax;
  std::erase_if(entries_, [t](const auto& e) { return e.second.until + BackoffMax <= t; });
}

bool DialBackoff::Backoff(const core::peer::ID& p) {
  cc::ScopedLock l(lock_);
  const auto t = now();
  sweep(t);
  auto it = entries_.find(p);
  return it != entries_.end() && t < it->second.until;
}

void DialBackoff::AddBackoff(const core::peer::ID& p) {
  cc::ScopedLock l(lock_);
  const auto t = now();
  sweep(t);
  auto it = entries_.find(p);
  if (it == entries_.end()) {
    entries_.emplace(p, backoffPeer{1, t + BackoffBase});
    return;
  }
  auto& bp = it->second;
  std::chrono::seconds d = BackoffBase + BackoffCoef * (int64_t{bp.tries} * bp.tries);
  d = std::min(d, std::chrono::seconds(BackoffMax));
  bp.until = t + d;
  ++bp.tries;
}

void DialBackoff::Clear(const core::peer::ID& p) {
  cc::ScopedLock l(lock_);
  entries_.erase(p);
}

size_t DialBackoff::Size() const {
  cc::ScopedLock l(lock_);
  return entries_.size();
}

}  // namespace p2p::swarm

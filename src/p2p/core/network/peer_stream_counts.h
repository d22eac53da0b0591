// How many streams each remote peer holds open at once, for a bound on them.
#pragma once

#include <cstddef>
#include <map>

#include "p2p/core/network/network.h"

namespace p2p::core::network {

// Counts per peer and in all. Not locked: its owner guards it with its own lock.
class PeerStreamCounts {
 public:
  // Counts one more stream of `p`; false, and nothing counted, when `p` holds `most` already.
  bool Take(const peer::ID& p, size_t most) {
    auto [it, fresh] = counts_.try_emplace(p, 0);
    if (it->second >= most) {
      if (fresh) counts_.erase(it);
      return false;
    }
    ++it->second;
    ++total_;
    return true;
  }
  // Gives back a stream Take counted.
  void Give(const peer::ID& p) {
    auto it = counts_.find(p);
    if (it == counts_.end()) return;
    --total_;
    if (--it->second == 0) counts_.erase(it);
  }
  size_t Of(const peer::ID& p) const {
    auto it = counts_.find(p);
    return it == counts_.end() ? 0 : it->second;
  }
  size_t Total() const { return total_; }

 private:
  std::map<peer::ID, size_t> counts_;
  size_t total_ = 0;
};

}  // namespace p2p::core::network

// The key under which the consensus reactor keeps its state of a peer in the peer's data
// store, and the one thing other reactors read of that state: the height the peer last
// reported. The consensus reactor stores a `PeerStatePtr` (its own state derives from
// `PeerHeightReader`); the mempool and evidence gossip read it through `GetHeight`.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace engine::types {

inline const std::string PeerStateKey = "ConsensusReactor.peerState";

class PeerHeightReader {
 public:
  virtual ~PeerHeightReader() = default;
  // The peer's consensus height; any thread.
  virtual int64_t GetHeight() const = 0;
};

// The type stored under PeerStateKey: the consensus reactor's own peer state, seen through the
// one reader other reactors need.
using PeerStatePtr = std::shared_ptr<PeerHeightReader>;

}  // namespace engine::types

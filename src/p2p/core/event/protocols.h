// Events about protocol lists: the local host's handlers changed, or a peer told us its
// protocols changed. Plain values carried on the event bus.
#pragma once

#include <vector>

#include "p2p/core/peer/peer.h"
#include "p2p/core/protocol/protocol.h"

namespace p2p::core::event {

// The protocols this host serves changed: handlers were added or removed.
struct EvtLocalProtocolsUpdated {
  std::vector<protocol::ID> Added;
  std::vector<protocol::ID> Removed;
};

// A peer announced that the protocols it serves changed.
struct EvtPeerProtocolsUpdated {
  peer::ID Peer;
  std::vector<protocol::ID> Added;
  std::vector<protocol::ID> Removed;
};

}  // namespace p2p::core::event

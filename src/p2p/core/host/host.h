// The host contract as far as the core services need it: a host has an identity and announced
// addresses, and turns into its own peer address record.
#pragma once

#include <vector>

#include "multiaddr/multiaddr.h"
#include "p2p/core/peer/peer.h"

namespace p2p::core::host {

class Host {
 public:
  virtual ~Host() = default;
  virtual peer::ID ID() const = 0;
  // The announced addresses, after the host's address factory.
  virtual std::vector<multiaddr::Multiaddr> Addrs() const = 0;
};

// A new record of the host's ID and addresses.
inline peer::AddrInfo InfoFromHost(const Host& h) { return peer::AddrInfo{h.ID(), h.Addrs()}; }

}  // namespace p2p::core::host

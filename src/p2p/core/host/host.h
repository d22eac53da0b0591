// The host contract as far as the core services need it: a host has an identity, a peer store
// and announced addresses, opens streams to peers for a protocol and hands the streams peers
// open to the handler of their protocol; it turns into its own peer address record.
#pragma once

#include <vector>

#include "multiaddr/multiaddr.h"
#include "p2p/core/network/network.h"
#include "p2p/core/peer/peer.h"
#include "p2p/core/protocol/protocol.h"

namespace p2p::core::peerstore {
class Peerstore;
}

namespace p2p::core::host {

class Host {
 public:
  virtual ~Host() = default;
  virtual peer::ID ID() const = 0;
  // The announced addresses, after the host's address factory.
  virtual std::vector<multiaddr::Multiaddr> Addrs() const = 0;
  virtual peerstore::Peerstore& Peerstore() = 0;
  // Inbound streams of protocol `pid` go to `handler`, each on a task of its own.
  virtual void SetStreamHandler(const protocol::ID& pid, network::StreamHandler handler) = 0;
  virtual void RemoveStreamHandler(const protocol::ID& pid) = 0;
  // A stream to `p` speaking the first of `pids` the peer supports; may dial.
  virtual network::Task<platform::Result<network::StreamPtr>> NewStream(platform::concurrency::Context ctx,
                                                                        peer::ID p, std::vector<protocol::ID> pids) = 0;
};

// A new record of the host's ID and addresses.
inline peer::AddrInfo InfoFromHost(const Host& h) { return peer::AddrInfo{h.ID(), h.Addrs()}; }

}  // namespace p2p::core::host

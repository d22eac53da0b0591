// The host contract: a host has an identity, a peer store, a network, a protocol muxer and an
// event bus, and announced addresses; it opens streams to peers for a protocol and hands the
// streams peers open to the handler of their protocol; it turns into its own peer address
// record.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "multiaddr/multiaddr.h"
#include "p2p/core/event/bus.h"
#include "p2p/core/network/network.h"
#include "p2p/core/peer/peer.h"
#include "p2p/core/protocol/protocol.h"
#include "p2p/multistream/multistream.h"

namespace p2p::core::peerstore {
class Peerstore;
}

namespace p2p::core::host {

// What the protocol muxer runs for a negotiated protocol: the protocol text and the stream.
using ProtocolHandler = std::function<network::Task<void>(std::string, network::StreamPtr)>;
// The listening side of multistream-select with the host's handler table.
using ProtocolMux = multistream::Muxer<ProtocolHandler>;

class Host {
 public:
  virtual ~Host() = default;
  virtual peer::ID ID() const = 0;
  // The announced addresses, after the host's address factory.
  virtual std::vector<multiaddr::Multiaddr> Addrs() const = 0;
  virtual peerstore::Peerstore& Peerstore() = 0;
  virtual network::Network& Network() = 0;
  virtual ProtocolMux& Mux() = 0;
  virtual event::Bus& EventBus() = 0;
  // Inbound streams of protocol `pid` go to `handler`, each on a task of its own.
  virtual void SetStreamHandler(const protocol::ID& pid, network::StreamHandler handler) = 0;
  // The same for every proposed protocol that `match` accepts.
  virtual void SetStreamHandlerMatch(const protocol::ID& pid, std::function<bool(const std::string&)> match,
                                     network::StreamHandler handler) = 0;
  virtual void RemoveStreamHandler(const protocol::ID& pid) = 0;
  // A stream to `p` speaking the first of `pids` the peer supports; may dial.
  virtual network::Task<platform::Result<network::StreamPtr>> NewStream(platform::concurrency::Context ctx,
                                                                        peer::ID p, std::vector<protocol::ID> pids) = 0;
  // Makes sure a connection to `pi` exists and has been identified.
  virtual network::Task<platform::Result<void>> Connect(platform::concurrency::Context ctx, peer::AddrInfo pi) = 0;
  virtual platform::Result<void> Close() = 0;
};

// A new record of the host's ID and addresses.
inline peer::AddrInfo InfoFromHost(const Host& h) { return peer::AddrInfo{h.ID(), h.Addrs()}; }

}  // namespace p2p::core::host

// The swarm view of the core API: connecting to and disconnecting from peers, and what the
// host knows of its connections and addresses. Every call refuses with ErrOffline() when the
// API has no host (an offline node or an offline view). Safe from any thread outside the
// network pool (the calls block on the host's tasks).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ipfs/core/coreapi/coreapi.h"
#include "multiaddr/multiaddr.h"
#include "p2p/core/network/network.h"
#include "p2p/core/peer/peer.h"

namespace ipfs::core::coreapi {

// One open connection as `Peers` found it. The latency and the streams are read when asked.
class ConnectionInfo {
 public:
  ConnectionInfo(std::shared_ptr<p2p::core::peerstore::Peerstore> ps,
                 p2p::core::network::ConnPtr conn);
  const p2p::core::peer::ID& ID() const { return peer_; }
  const multiaddr::Multiaddr& Address() const { return addr_; }
  p2p::core::network::Direction Direction() const { return dir_; }
  // The peer store's moving average of round trips; zero when nothing was measured.
  std::chrono::nanoseconds Latency() const;
  // The protocol of each stream open on the connection ("" before negotiation), in the
  // connection's order.
  std::vector<std::string> Streams() const;

 private:
  std::shared_ptr<p2p::core::peerstore::Peerstore> peerstore_;
  p2p::core::network::ConnPtr conn_;
  p2p::core::network::Direction dir_;
  multiaddr::Multiaddr addr_;
  p2p::core::peer::ID peer_;
};

class SwarmAPI {
 public:
  explicit SwarmAPI(const CoreAPI& api) : api_(api) {}
  // Dials `pi` at once (its dial back-off cleared) and tags it "user-connect" (100).
  Result<void> Connect(const Context& ctx, const p2p::core::peer::AddrInfo& pi) const;
  // `addr` ends in "/p2p/<id>": with a transport part the connection whose remote address
  // equals it is closed ("conn not found" when none); without one every connection to the
  // peer ("not connected" when there is none). Other addresses: "invalid p2p multiaddr".
  Result<void> Disconnect(const Context& ctx, const multiaddr::Multiaddr& addr) const;
  // Every peer of the peer store with its addresses sorted by text.
  Result<std::map<p2p::core::peer::ID, std::vector<multiaddr::Multiaddr>>> KnownAddrs(
      const Context& ctx) const;
  Result<std::vector<multiaddr::Multiaddr>> LocalAddrs(const Context& ctx) const;
  Result<std::vector<multiaddr::Multiaddr>> ListenAddrs(const Context& ctx) const;
  Result<std::vector<ConnectionInfo>> Peers(const Context& ctx) const;

 private:
  Result<p2p::core::host::Host*> host() const;
  const CoreAPI& api_;
};

// "conn not found", "not connected".
const Error& ErrConnNotFound();
const Error& ErrNotConnected();

}  // namespace ipfs::core::coreapi

// What a remote sender is counted by where peer IDs, free to make, must not multiply a share.
#pragma once

#include <string>

#include "multiaddr/net/classes.h"
#include "p2p/core/network/network.h"

namespace p2p::core::network {

// The connection's remote host (its IPv4 address or IPv6 /64), or the peer itself when the
// address names no host (loopback, where every local process is the same host, or none).
inline std::string SenderGroup(const Conn& c) {
  std::string host = multiaddr::net::HostGroup(c.RemoteMultiaddr(), false);
  if (!host.empty()) return "host " + host;
  return "peer " + c.RemotePeer().raw();
}

}  // namespace p2p::core::network

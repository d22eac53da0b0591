// The address side of through NAT traversal: the filter that removes through addresses from an
// address list, the cleanup of a service peer's addresses before through addresses are built on
// them (only public and DNS addresses, and of a base address seen with many ports only those on
// our private ports or the default ones), and the classifiers they use. Plain functions; any
// thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "multiaddr/multiaddr.h"

namespace p2p::host::through {

inline constexpr char Namespace[] = "/libp2p/through";
// Ports kept when a service peer announces one base address with several ports.
inline constexpr int kDefaultPorts[] = {4001, 4002};

// True when some component is p2p-through.
bool isThroughAddr(const multiaddr::Multiaddr& a);
// True when the first component is dns4, dns6 or dnsaddr.
bool isDNSAddr(const multiaddr::Multiaddr& a);
// The list without through addresses, in order.
std::vector<multiaddr::Multiaddr> Filter(const std::vector<multiaddr::Multiaddr>& addrs);

// A key equal for addresses that differ only in their TCP or UDP port, and that port (the
// last such component's; 0 when none).
std::pair<std::string, int> addrKeyAndPort(const multiaddr::Multiaddr& a);
// True when some base address occurs with two different ports.
bool hasAddrsplosion(const std::vector<multiaddr::Multiaddr>& addrs);
// Of each base address seen with several ports, keeps those on a private port or a default one
// (all of them when that keeps none).
std::vector<multiaddr::Multiaddr> sanitizeAddrsplodedSet(const std::vector<multiaddr::Multiaddr>& pub,
                                                         const std::vector<multiaddr::Multiaddr>& priv);
// The public and DNS addresses of the list (through and unroutable ones dropped), sanitised
// when a base address appears with several ports; private addresses only decide those ports.
// `keepPrivate` counts private addresses as public (tests on loopback).
std::vector<multiaddr::Multiaddr> cleanupAddressSet(const std::vector<multiaddr::Multiaddr>& addrs,
                                                    bool keepPrivate = false);

}  // namespace p2p::host::through

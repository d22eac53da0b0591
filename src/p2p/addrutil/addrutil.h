// Address list utilities for the swarm and the host: filtering by predicates, subtraction by
// byte form and the test for addresses whose connections cost a file descriptor each. Pure
// functions; any thread.
#pragma once

#include <functional>
#include <vector>

#include "multiaddr/multiaddr.h"
#include "platform/error.h"

namespace p2p::addrutil {

using Filter = std::function<bool(const multiaddr::Multiaddr&)>;

// The addresses of `addrs`, in order, for which every filter holds (all of them with none).
std::vector<multiaddr::Multiaddr> FilterAddrs(const std::vector<multiaddr::Multiaddr>& addrs,
                                              const std::vector<Filter>& filters);
// The negation of `f`.
Filter FilterNeg(Filter f);
// The addresses of `a`, in order, whose byte form is not that of any address of `b`.
std::vector<multiaddr::Multiaddr> Subtract(const std::vector<multiaddr::Multiaddr>& a,
                                           const std::vector<multiaddr::Multiaddr>& b);
// True for an IPv4 or IPv6 address followed by a TCP port and nothing else: each of its
// connections holds a socket of its own (QUIC shares one UDP socket among all).
bool IsFDCostlyTransport(const multiaddr::Multiaddr& a);

// Expands listen addresses: each address whose first component is an unspecified IP
// (0.0.0.0 or ::) becomes one address per interface address of `ifaceAddrs` of the same IP
// version (IPv6 link-local ones left out), the rest of the address unchanged; other addresses
// pass as they are. An unspecified address without a matching interface drops out. Fails with
// "failed to resolve any addresses" when nothing results.
platform::Result<std::vector<multiaddr::Multiaddr>> ResolveUnspecifiedAddresses(
    const std::vector<multiaddr::Multiaddr>& listenAddrs,
    const std::vector<multiaddr::Multiaddr>& ifaceAddrs);

}  // namespace p2p::addrutil

// The machine's own interface addresses as multiaddresses ("/ip4/192.168.1.5", "/ip6/..."),
// read from the operating system each time. Any thread.
#pragma once

#include <vector>

#include "multiaddr/multiaddr.h"
#include "platform/error.h"

namespace multiaddr::net {

// One address per IPv4 or IPv6 address of an interface that is up, in the system's order.
platform::Result<std::vector<Multiaddr>> InterfaceMultiaddrs();

}  // namespace multiaddr::net

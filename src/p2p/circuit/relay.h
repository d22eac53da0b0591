// The relay package's start-up values. The node carries the definitions of circuit relaying
// but does not relay: no transport or stream protocol uses these; the option codes only travel
// into the host configuration.
#pragma once

#include "multiaddr/multiaddr.h"
#include "multiaddr/protocol.h"

namespace p2p::circuit {

// Host option codes for relaying.
using RelayOpt = int;
inline constexpr RelayOpt OptHop = 1;
inline constexpr RelayOpt OptDiscovery = 2;

// The protocol record of p2p-circuit (code 290).
const multiaddr::Protocol& Protocol();
// "/p2p-circuit": the bytes 0xA2 0x02.
const multiaddr::Multiaddr& circuitAddr();

}  // namespace p2p::circuit

// The online node's network side: the libp2p host built from the node's host settings, its
// routing (the DHT in server or client mode, or nil routing; with "ipnsps" the IPNS value store
// over publish-subscribe asked first), publish-subscribe, the AutoNAT answering service, the
// block exchange over host and routing, and the router the provider system announces through.
//
// ConstructOnline is the node's default host constructor. Each part registers its stop hook on
// the node's life cycle as it is built, so the node's stop ends them in reverse: the exchange,
// the AutoNAT service, the value store, publish-subscribe and the DHT before the host. Call it
// from the thread that builds the node, never from the network pool.
#pragma once

#include <vector>

#include "ipfs/core/node/builder.h"
#include "p2p/config/config.h"

namespace p2p::discovery::mdns {
class Notifee;
}

namespace ipfs::core::node::libp2p {

// The process-wide registrations the online node needs: the through traversal of host
// assembly and the protobuf types of the through and AutoNAT records. Explicit, once at start;
// later calls do nothing. ConstructOnline calls it before its first host.
void InitOnlineNode();

// The host builder's options for `s`, in the builder's order: user agent, private network,
// connection manager, transports, address filters and factory, multiplexers, relay, through,
// security, bandwidth reporter, NAT port mapping. A security protocol this build has no
// transport for is left out with a warning; none left is an error.
Result<std::vector<p2p::config::Option>> HostBuilderOptions(const HostSettings& s);

// The receiver of the peers local discovery finds: it connects `h` to each, within 30 s and
// under `ctx`; a failure is logged as a warning and goes no further. Calls may overlap.
std::shared_ptr<p2p::discovery::mdns::Notifee> NewDiscoveryHandler(const Context& ctx,
                                                                   std::shared_ptr<p2p::core::host::Host> h);

// The node's host constructor (see above).
Result<OnlineParts> ConstructOnline(const HostInputs& in, Lifecycle& lc);

}  // namespace ipfs::core::node::libp2p

// The QUIC transport as a host option: the host assembly of the peer-to-peer layer knows
// transports only as constructor records, and QUIC sits above it, so the node hands it in
// from here. The transport is built from the host's private key.
#pragma once

#include "p2p/config/options.h"

namespace ipfs::core::node::libp2p {

p2p::config::Option QUICTransportOption();

}  // namespace ipfs::core::node::libp2p

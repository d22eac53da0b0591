// The raw connection over an event-driven TCP socket (platform/net/tcp.h), and the conversions
// between TCP multiaddresses ("/ip4/1.2.3.4/tcp/80", "/ip6/::1/tcp/80") and socket endpoints.
//
// Deadlines: the contract's wall-clock deadlines are turned into the socket's steady-clock ones
// when they are set; with none set the socket's per-operation time-outs apply (5 minutes for a
// read, 60 s for a write), so a silent peer never holds a read for ever.
#pragma once

#include <memory>

#include "multiaddr/multiaddr.h"
#include "p2p/core/transport/raw_conn.h"
#include "platform/net/tcp.h"

namespace p2p::transport::tcp {

namespace core = p2p::core;

// The endpoint of a "/ip4/<a>/tcp/<port>" or "/ip6/<a>/tcp/<port>" address (nothing after it).
platform::Result<platform::net::TcpEndpoint> ToEndpoint(const multiaddr::Multiaddr& a);
multiaddr::Multiaddr FromEndpoint(const platform::net::TcpEndpoint& e);

// Wraps a connected socket; the result owns it.
core::transport::RawConnPtr NewRawConn(std::shared_ptr<platform::net::TcpConn> c);

}  // namespace p2p::transport::tcp

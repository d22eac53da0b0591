// Connecting a raw TCP connection for a dial: the dial's context bounds the connecting only,
// never the connection made (a dial's context ends when the dial returns). Shared by the
// transports that dial over TCP (TCP itself, websocket).
#pragma once

#include "p2p/core/transport/raw_conn.h"
#include "platform/concurrency/context.h"
#include "platform/net/tcp.h"

namespace p2p::transport::tcp {

// Connects to `ep` until `ctx` ends; an end of `ctx` fails with its error wrapped around the
// socket's.
platform::concurrency::Task<platform::Result<core::transport::RawConnPtr>> DialRaw(
    platform::concurrency::Context ctx, platform::net::TcpEndpoint ep);

}  // namespace p2p::transport::tcp

// The node's HTTP servers are put together from server options: each option adds its handlers
// to a request multiplexer for one node and one listener, and hands on the multiplexer the next
// option registers on (the same one, or a child behind a wrapping handler).
#pragma once

#include <functional>
#include <memory>

#include "ipfs/core/node/builder.h"
#include "multiaddr/multiaddr.h"
#include "platform/http/serve_mux.h"

namespace ipfs::core::corehttp {

using platform::Result;

using ServeOption = std::function<Result<std::shared_ptr<platform::http::ServeMux>>(
    const std::shared_ptr<core::node::IpfsNode>& node, const multiaddr::Multiaddr& listener,
    const std::shared_ptr<platform::http::ServeMux>& mux)>;

}  // namespace ipfs::core::corehttp

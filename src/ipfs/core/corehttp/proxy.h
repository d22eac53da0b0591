// The peer-to-peer HTTP proxy: "/p2p/<peer>/http/<path>" and "/p2p/<peer>/x/<name>/http/<path>"
// forward the request over a libp2p stream of the node's host (protocol "/http" or
// "/x/<name>/http") to the peer, and copy the peer's reply back. The stream's reads and
// writes run as tasks on the network pool; the serving thread only waits for them.
#pragma once

#include <string>

#include "ipfs/core/corehttp/corehttp.h"

namespace ipfs::core::corehttp {

struct proxyRequest {
  std::string target;    // the peer ID text
  std::string name;      // the libp2p protocol ID
  std::string httpPath;  // what follows the protocol part, without a leading slash
};

// The two path forms; anything else is "Invalid request path '<path>'".
Result<proxyRequest> parseRequest(const std::string& path);

// "/p2p/".
ServeOption ProxyOption();

}  // namespace ipfs::core::corehttp

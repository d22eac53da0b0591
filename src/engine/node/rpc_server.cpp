// The node's RPC listeners. Until the JSON-RPC server is part of the build, starting the RPC
// only fills the routes' environment and opens no listener.
#include "engine/node/node.h"

namespace engine::node {

struct Node::RPCServers {};

platform::Result<void> Node::startRPC() {
  ConfigureRPC();
  return {};
}

void Node::stopRPC() {}

std::vector<std::string> Node::RPCListenAddresses() const { return {}; }

}  // namespace engine::node

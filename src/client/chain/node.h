// The chain node this process runs, handed to the client.
//
// The program's start-up hands the started node over with `SetChainNode` and takes it back
// (nullptr) before it stops the node; taking it back waits for every call in flight, so no
// caller ever reaches a stopped or destroyed node. Until a node is handed over, and after it is
// taken back, every call answers `ErrChainNodeNotStarted`.
#pragma once

#include <string>
#include <vector>

#include "platform/error.h"

namespace chain::node {
class Node;
struct RunStatus;
}  // namespace chain::node

namespace client::chain {

inline constexpr const char* kChainNodeNotStarted = "chain node not started";

// One peer of the node's P2P switch.
struct ChainPeer {
  std::string Id;       // node id
  std::string Address;  // remote address of the connection
};

// Hands over (or, with nullptr, takes back) the started chain node. The node must stay alive
// until it has been taken back.
void SetChainNode(::chain::node::Node* node);
bool ChainNodeStarted();

// Node id, peer counts, this node's P2P address and the address-book size.
platform::Result<::chain::node::RunStatus> GetRunStatus();
// The peers connected to the node's P2P switch.
platform::Result<std::vector<ChainPeer>> GetPeers();
// Replaces the node's seeds ("seeds error" when the text names none).
platform::Result<void> SwitchSeeds(const std::string& seeds);

}  // namespace client::chain

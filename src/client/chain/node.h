// The chain node this process runs, handed to the client.
//
// The program's start-up hands the started node over with `SetChainNode` and takes it back
// (nullptr) before it stops the node; taking it back waits for every call in flight, so no
// caller ever reaches a stopped or destroyed node. Until a node is handed over, and after it is
// taken back, every call answers `ErrChainNodeNotStarted`.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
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

class Bridge;
// The stored-block height of the held node, for answers of the REST server that `bridge`
// calls, when that server is the held node's own: it listens at the very address of the
// bridge's base. Null otherwise (no node held, its REST server not listening, or the bridge
// reaching another address: another server commits blocks this process does not see). Waits
// until the held node's REST server listens or has failed. The source answers none once that
// node has been taken back.
std::function<std::optional<int64_t>()> OwnRestServerHeight(const Bridge& bridge);

}  // namespace client::chain

#include "client/chain/node.h"

#include <shared_mutex>

#include "chain/node/chain_node.h"
#include "client/chain/bridge.h"

namespace client::chain {
namespace {

// Calls hold the lock shared for their whole length; handing over or taking back holds it
// exclusively, so taking back waits for calls in flight.
std::shared_mutex& NodeMu() {
  static std::shared_mutex mu;
  return mu;
}
::chain::node::Node*& Held() {
  static ::chain::node::Node* node = nullptr;
  return node;
}

platform::Error NotStarted() { return platform::Error(kChainNodeNotStarted); }

}  // namespace

void SetChainNode(::chain::node::Node* node) {
  std::unique_lock lock(NodeMu());
  Held() = node;
}

bool ChainNodeStarted() {
  std::shared_lock lock(NodeMu());
  return Held() != nullptr;
}

platform::Result<::chain::node::RunStatus> GetRunStatus() {
  std::shared_lock lock(NodeMu());
  if (!Held()) return std::unexpected(NotStarted());
  return Held()->GetRunStatus();
}

platform::Result<std::vector<ChainPeer>> GetPeers() {
  std::shared_lock lock(NodeMu());
  if (!Held()) return std::unexpected(NotStarted());
  std::vector<ChainPeer> out;
  for (const auto& p : Held()->GetPeers()) out.push_back({p->ID(), p->RemoteAddr()});
  return out;
}

platform::Result<void> SwitchSeeds(const std::string& seeds) {
  std::shared_lock lock(NodeMu());
  if (!Held()) return std::unexpected(NotStarted());
  return Held()->SwitchSeeds(seeds);
}

std::function<std::optional<int64_t>()> OwnRestServerHeight(const Bridge& bridge) {
  ::chain::node::Node* node = nullptr;
  {
    std::shared_lock lock(NodeMu());
    node = Held();
    if (!node || !node->GetNode() || !node->WaitRestListening()) return nullptr;
    if ("http://" + node->RestAddr() != bridge.BaseUrl()) return nullptr;
  }
  // That node only: one handed over later has another REST server.
  return [node]() -> std::optional<int64_t> {
    std::shared_lock lock(NodeMu());
    if (Held() != node) return std::nullopt;
    return node->GetBlockHeight();
  };
}

}  // namespace client::chain

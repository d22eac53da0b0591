#include "ipfs/bitswap/peermanager/peermanager.h"

namespace ipfs::bitswap::peermanager {

PeerManager::~PeerManager() { ShutdownAll(); }

void PeerManager::ShutdownAll() {
  for (auto& [p, inst] : peerQueues_) inst.pq->Shutdown();
  peerQueues_.clear();
}

PeerManager::peerQueueInstance& PeerManager::getOrCreate(const ID& p) {
  auto it = peerQueues_.find(p);
  if (it != peerQueues_.end()) return it->second;
  peerQueueInstance inst;
  inst.pq = createPeerQueue_(ctx_, p);
  inst.pq->Startup();
  return peerQueues_.emplace(p, std::move(inst)).first->second;
}

void PeerManager::Connected(const ID& p, const wantlist::SessionTrackedWantlist& initialWants) {
  peerQueueInstance& inst = getOrCreate(p);
  if (inst.refcnt == 0) inst.pq->AddWantlist(initialWants);
  inst.refcnt++;
}

bool PeerManager::Disconnected(const ID& p) {
  auto it = peerQueues_.find(p);
  if (it == peerQueues_.end()) return false;
  if (--it->second.refcnt <= 0) {
    auto pq = std::move(it->second.pq);
    peerQueues_.erase(it);
    pq->Shutdown();
    return true;
  }
  return false;
}

void PeerManager::dropIfIdle(const ID& p) {
  auto it = peerQueues_.find(p);
  if (it == peerQueues_.end() || it->second.refcnt > 0 || it->second.pq->WantCount() > 0) return;
  auto pq = std::move(it->second.pq);
  peerQueues_.erase(it);
  pq->Shutdown();
}

void PeerManager::SendMessage(const std::vector<message::Entry>& entries, const std::vector<ID>& targets,
                              uint64_t from) {
  const bool cancels = std::any_of(entries.begin(), entries.end(), [](const auto& e) { return e.Cancel; });
  if (targets.empty()) {
    std::vector<ID> unconnected;
    for (auto& [p, inst] : peerQueues_) {
      inst.pq->AddMessage(entries, from);
      if (cancels && inst.refcnt <= 0) unconnected.push_back(p);
    }
    for (const ID& p : unconnected) dropIfIdle(p);
    return;
  }
  for (const ID& t : targets) {
    getOrCreate(t).pq->AddMessage(entries, from);
    if (cancels) dropIfIdle(t);
  }
}

std::vector<ID> PeerManager::ConnectedPeers() const {
  std::vector<ID> out;
  out.reserve(peerQueues_.size());
  for (const auto& [p, inst] : peerQueues_) out.push_back(p);
  return out;
}

}  // namespace ipfs::bitswap::peermanager

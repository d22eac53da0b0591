#include "engine/blockchain/v0/pool.h"

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <vector>

#include "engine/libs/log/logger.h"
#include "platform/concurrency/select.h"

namespace engine::blockchain::v0 {

using platform::Error;
using platform::concurrency::ScopedLock;
using platform::concurrency::Select;

platform::Error peerError::Error() const {
  return platform::Error("error with peer " + peerID + ": " + (err ? err->Text() : std::string()));
}

BlockPool::BlockPool(int64_t start, platform::concurrency::Chan<BlockRequest> requestsCh,
                     platform::concurrency::Chan<peerError> errorsCh)
    : BaseService(nullptr, "BlockPool"),
      height_(start),
      requestsCh_(std::move(requestsCh)),
      errorsCh_(std::move(errorsCh)) {}

BlockPool::~BlockPool() {
  (void)Stop();
  scheduler_.Join();
}

platform::Result<void> BlockPool::OnStart() {
  {
    ScopedLock l(mtx_);
    startTime_ = Clock::now();
  }
  scheduler_ = platform::concurrency::Thread("bc-pool", [this] { schedulerRoutine(); });
  return {};
}

void BlockPool::schedulerRoutine() {
  const auto quit = Quit();
  while (IsRunning()) {
    std::vector<BlockRequest> toSend;
    bool full = false;
    {
      ScopedLock l(mtx_);
      // Busy peers that stayed silent for the whole time-out.
      const auto now = Clock::now();
      // Lost requests first: asking again re-arms the timer of a peer that is answering.
      redoLostRequests(now);
      for (auto& [id, p] : peers_) {
        if (!p.didTimeout && p.timeoutAt && now >= *p.timeoutAt) onTimeout(p);
      }
      full = numPending_ >= maxPendingRequests || static_cast<int>(requesters_.size()) >= maxTotalRequesters;
      if (!full) {
        while (numPending_ < maxPendingRequests && static_cast<int>(requesters_.size()) < maxTotalRequesters &&
               makeNextRequester()) {
        }
      }
      // Requesters waiting for a peer, lowest first. A height that no peer can take now cannot
      // be taken at any greater height either, so the pass stops there.
      for (auto& [h, r] : requesters_) {
        if (!r.peerID.empty() || r.block) continue;
        auto* p = pickIncrAvailablePeer(h, r.lostFrom);
        if (!p) break;
        r.peerID = p->id;
        r.sentAt = Clock::now();
        toSend.push_back({h, p->id});
      }
    }
    for (auto& req : toSend) sendRequest(req.Height, req.PeerID);

    bool stop = false;
    Select().Recv(quit, [&] { stop = true; }).Timeout(requestInterval, [] {}).Run();
    if (stop) return;
    if (full) {
      ScopedLock l(mtx_);
      removeTimedoutPeers();
    }
  }
}

std::tuple<int64_t, int32_t, int> BlockPool::GetStatus() const {
  ScopedLock l(mtx_);
  return {height_, numPending_, static_cast<int>(requesters_.size())};
}

bool BlockPool::IsCaughtUp() const {
  ScopedLock l(mtx_);
  if (peers_.empty()) {
    Logger()->Debug("Blockpool has no peers");
    return false;
  }
  const bool receivedBlockOrTimedOut = height_ > 0 || Clock::now() - startTime_ > std::chrono::seconds(5);
  const bool ourChainIsLongestAmongPeers = maxPeerHeight_ == 0 || height_ >= maxPeerHeight_ - 1;
  return receivedBlockOrTimedOut && ourChainIsLongestAmongPeers;
}

std::pair<std::shared_ptr<types::Block>, std::shared_ptr<types::Block>> BlockPool::PeekTwoBlocks() const {
  ScopedLock l(mtx_);
  auto at = [&](int64_t h) -> std::shared_ptr<types::Block> {
    auto it = requesters_.find(h);
    return it == requesters_.end() ? nullptr : it->second.block;
  };
  return {at(height_), at(height_ + 1)};
}

void BlockPool::PopRequest() {
  ScopedLock l(mtx_);
  auto it = requesters_.find(height_);
  if (it == requesters_.end()) {
    throw platform::Panic("Expected requester to pop, got nothing at height " + std::to_string(height_));
  }
  requesters_.erase(it);
  ++height_;
}

p2p::ID BlockPool::RedoRequest(int64_t height) {
  ScopedLock l(mtx_);
  auto it = requesters_.find(height);
  if (it == requesters_.end()) return {};
  p2p::ID id = it->second.peerID;
  if (!id.empty()) removePeer(id);
  return id;
}

void BlockPool::AddBlock(const p2p::ID& peerID, const std::shared_ptr<types::Block>& block, int64_t size) {
  ScopedLock l(mtx_);
  const int64_t bh = block->Header.Height;
  auto it = requesters_.find(bh);
  if (it == requesters_.end()) {
    Logger()->Info("peer sent us a block we didn't expect", {"peer", peerID, "curHeight", height_, "blockHeight", bh});
    const int64_t diff = height_ > bh ? height_ - bh : bh - height_;
    if (diff > maxDiffBetweenCurrentAndReceivedBlockHeight) {
      sendError(Error("peer sent us a block we didn't expect with a height too far ahead/behind"), peerID);
    }
    return;
  }
  auto& r = it->second;
  if (r.block || r.peerID != peerID) {
    if (!r.lostFrom.empty() && peerID == r.lostFrom) {
      // The answer to a request that was given up and asked again: late, not wrong.
      Logger()->Debug("late block from a peer asked before", {"peer", peerID, "blockHeight", bh});
      return;
    }
    Logger()->Info("invalid peer", {"peer", peerID, "blockHeight", bh});
    sendError(Error("invalid peer"), peerID);
    return;
  }
  r.block = block;
  --numPending_;
  if (auto p = peers_.find(peerID); p != peers_.end()) {
    p->second.lastBlockAt = Clock::now();
    decrPending(p->second, size);
  }
}

int64_t BlockPool::MaxPeerHeight() const {
  ScopedLock l(mtx_);
  return maxPeerHeight_;
}

void BlockPool::SetPeerHeight(const p2p::ID& peerID, int64_t height) {
  ScopedLock l(mtx_);
  auto it = peers_.find(peerID);
  if (it != peers_.end()) {
    it->second.height = height;
  } else {
    bpPeer p;
    p.id = peerID;
    p.height = height;
    p.logger = Logger()->With({"peer", peerID});
    peers_.emplace(peerID, std::move(p));
  }
  if (height > maxPeerHeight_) maxPeerHeight_ = height;
}

void BlockPool::RemovePeer(const p2p::ID& peerID) {
  ScopedLock l(mtx_);
  removePeer(peerID);
}

void BlockPool::RequestNotSent(int64_t height, const p2p::ID& peerID) {
  ScopedLock l(mtx_);
  auto it = requesters_.find(height);
  if (it == requesters_.end() || it->second.block || it->second.peerID != peerID) return;
  unassign(it->second);
}

void BlockPool::unassign(bpRequester& r) {
  if (auto p = peers_.find(r.peerID); p != peers_.end() && p->second.numPending > 0) {
    if (--p->second.numPending == 0) p->second.timeoutAt.reset();
  }
  r.peerID.clear();
}

void BlockPool::redoLostRequests(Clock::time_point now) {
  for (auto& [h, r] : requesters_) {
    if (r.peerID.empty() || r.block || now - r.sentAt < peerTimeout_) continue;
    auto p = peers_.find(r.peerID);
    if (p == peers_.end() || p->second.didTimeout) continue;
    // A peer that delivered nothing since this request went out is silent, not lossy: its own
    // timer reports it and dropping it redoes all its requests.
    if (!p->second.lastBlockAt || *p->second.lastBlockAt <= r.sentAt) continue;
    p->second.logger->Info("Block request got no answer, asking again", {"height", h});
    r.lostFrom = r.peerID;
    unassign(r);
  }
}

void BlockPool::removePeer(const p2p::ID& peerID) {
  for (auto& [h, r] : requesters_) {
    if (r.peerID == peerID) resetRequester(r);
  }
  auto it = peers_.find(peerID);
  if (it == peers_.end()) return;
  const int64_t h = it->second.height;
  peers_.erase(it);
  if (h == maxPeerHeight_) updateMaxPeerHeight();
}

void BlockPool::resetRequester(bpRequester& r) {
  if (r.block) ++numPending_;
  r.peerID.clear();
  r.block.reset();
}

void BlockPool::updateMaxPeerHeight() {
  int64_t max = 0;
  for (const auto& [id, p] : peers_) max = std::max(max, p.height);
  maxPeerHeight_ = max;
}

void BlockPool::removeTimedoutPeers() {
  std::vector<p2p::ID> drop;
  for (auto& [id, p] : peers_) {
    if (!p.didTimeout && p.numPending > 0) {
      const int64_t curRate = p.recvMonitor ? p.recvMonitor->GetStatus().CurRate : 0;
      // A rate of 0 means nothing was measured yet.
      if (curRate != 0 && curRate < minRecvRate) {
        Error err("peer is not sending us data fast enough");
        sendError(err, id);
        Logger()->Error("SendTimeout", {"peer", id, "reason", err, "curRate", std::to_string(curRate / 1024) + " KB/s",
                                        "minRate", std::to_string(minRecvRate / 1024) + " KB/s"});
        p.didTimeout = true;
      }
    }
    if (p.didTimeout) drop.push_back(id);
  }
  for (const auto& id : drop) removePeer(id);
}

BlockPool::bpPeer* BlockPool::pickIncrAvailablePeer(int64_t minHeight, const p2p::ID& avoid) {
  std::vector<p2p::ID> drop;
  bpPeer* found = nullptr;
  bool avoidedFits = false;
  for (auto& [id, p] : peers_) {
    if (p.didTimeout) {
      drop.push_back(id);
      continue;
    }
    if (p.numPending >= maxPendingRequestsPerPeer || p.height < minHeight) continue;
    if (!avoid.empty() && id == avoid) {
      avoidedFits = true;
      continue;
    }
    found = &p;
    break;
  }
  // The peer to avoid still serves when no other can.
  const p2p::ID chosen = found ? found->id : (avoidedFits ? avoid : p2p::ID());
  for (const auto& id : drop) removePeer(id);
  if (chosen.empty()) return nullptr;
  auto& p = peers_.at(chosen);  // removals above never touch the chosen peer
  incrPending(p);
  return &p;
}

bool BlockPool::makeNextRequester() {
  const int64_t nextHeight = height_ + static_cast<int64_t>(requesters_.size());
  if (nextHeight > maxPeerHeight_) return false;
  bpRequester r;
  r.height = nextHeight;
  requesters_.emplace(nextHeight, std::move(r));
  ++numPending_;
  return true;
}

void BlockPool::incrPending(bpPeer& p) {
  if (p.numPending == 0) {
    p.recvMonitor = std::make_unique<libs::flowrate::Monitor>(std::chrono::seconds(1), std::chrono::seconds(40));
    p.recvMonitor->SetREMA(static_cast<double>(minRecvRate) * std::numbers::e);
    p.timeoutAt = Clock::now() + peerTimeout_;
  }
  ++p.numPending;
}

void BlockPool::decrPending(bpPeer& p, int64_t size) {
  --p.numPending;
  if (p.numPending == 0) {
    p.timeoutAt.reset();
  } else {
    if (p.recvMonitor) p.recvMonitor->Update(size);
    p.timeoutAt = Clock::now() + peerTimeout_;
  }
}

void BlockPool::onTimeout(bpPeer& p) {
  Error err("peer did not send us anything");
  sendError(err, p.id);
  p.logger->Error("SendTimeout", {"reason", err, "timeout", std::chrono::duration<double>(peerTimeout_).count()});
  p.didTimeout = true;
  p.timeoutAt.reset();
}

void BlockPool::sendRequest(int64_t height, const p2p::ID& peerID) {
  if (!IsRunning()) return;
  Select().Send(requestsCh_, BlockRequest{height, peerID}, [] {}).Recv(Quit(), [] {}).Run();
}

void BlockPool::sendError(const Error& err, const p2p::ID& peerID) {
  if (!IsRunning()) return;
  // Called with the pool's lock held, and the queue's reader takes that lock to remove peers:
  // a full queue drops the report instead of waiting. The peer is out of the pool either way.
  if (!errorsCh_.TrySend(peerError{err, peerID})) {
    Logger()->Error("peer error queue is full, dropping the report", {"peer", peerID, "err", err});
  }
}

}  // namespace engine::blockchain::v0

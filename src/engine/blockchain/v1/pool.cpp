#include "engine/blockchain/v1/pool.h"

#include <algorithm>
#include <numbers>

namespace engine::blockchain::v1 {

using platform::Error;

#define ZULN_V1_ERROR(NAME, TEXT)          \
  const Error& NAME() {                    \
    static const Error* e = new Error(TEXT); \
    return *e;                             \
  }
ZULN_V1_ERROR(errNoErrorFinished, "fast sync is finished")
ZULN_V1_ERROR(errInvalidEvent, "invalid event in current state")
ZULN_V1_ERROR(errMissingBlock, "missing blocks")
ZULN_V1_ERROR(errNilPeerForBlockRequest, "peer for block request does not exist in the switch")
ZULN_V1_ERROR(errSendQueueFull, "block request not made, send-queue is full")
ZULN_V1_ERROR(errPeerTooShort, "peer height too low, old peer removed/ new peer not added")
ZULN_V1_ERROR(errSwitchRemovesPeer, "switch is removing peer")
ZULN_V1_ERROR(errTimeoutEventWrongState, "timeout event for a state different than the current one")
ZULN_V1_ERROR(errNoTallerPeer, "fast sync timed out on waiting for a peer taller than this node")
ZULN_V1_ERROR(errPeerLowersItsHeight, "fast sync peer reports a height lower than previous")
ZULN_V1_ERROR(errNoPeerResponseForCurrentHeights, "fast sync timed out on peer block response for current heights")
ZULN_V1_ERROR(errNoPeerResponse, "fast sync timed out on peer block response")
ZULN_V1_ERROR(errBadDataFromPeer, "fast sync received block from wrong peer or block is bad")
ZULN_V1_ERROR(errDuplicateBlock, "fast sync received duplicate block from peer")
ZULN_V1_ERROR(errBlockVerificationFailure, "fast sync block verification failure")
ZULN_V1_ERROR(errSlowPeer, "fast sync peer is not sending us data fast enough")
#undef ZULN_V1_ERROR

BpPeerParams BpPeerDefaultParams() { return BpPeerParams{}; }

// --- peer -----------------------------------------------------------------------------------

BpPeer::BpPeer(p2p::ID id, int64_t height, BpPeerParams params)
    : ID(std::move(id)), Height(height), logger_(libs::log::NewNopLogger()), params_(params) {}

std::string BpPeer::String() const {
  return "peer: " + ID + " height: " + std::to_string(Height) + " pending: " + std::to_string(NumPendingBlockRequests);
}

std::pair<std::shared_ptr<types::Block>, MaybeError> BpPeer::BlockAtHeight(int64_t height) const {
  auto it = blocks_.find(height);
  if (it == blocks_.end() || !it->second) return {nullptr, errMissingBlock()};
  return {it->second, std::nullopt};
}

void BpPeer::RequestSent(int64_t height) {
  blocks_[height] = nullptr;
  if (NumPendingBlockRequests == 0) {
    recvMonitor_ = std::make_unique<libs::flowrate::Monitor>(params_.sampleRate, params_.windowSize);
    recvMonitor_->SetREMA(static_cast<double>(params_.minRecvRate) * std::numbers::e);
    deadline_ = Clock::now() + params_.timeout;
  }
  ++NumPendingBlockRequests;
}

MaybeError BpPeer::AddBlock(const std::shared_ptr<types::Block>& block, int64_t size) {
  const int64_t h = block->Header.Height;
  auto it = blocks_.find(h);
  if (it == blocks_.end()) {
    logger_->Error("unsolicited block", {"blockHeight", h, "peer", ID});
    return errMissingBlock();
  }
  if (it->second) {
    logger_->Error("already have a block for height", {"height", h});
    return errDuplicateBlock();
  }
  it->second = block;
  --NumPendingBlockRequests;
  if (NumPendingBlockRequests == 0) {
    if (recvMonitor_) recvMonitor_->Done();
    recvMonitor_.reset();
    deadline_.reset();
  } else {
    if (recvMonitor_) recvMonitor_->Update(size);
    deadline_ = Clock::now() + params_.timeout;
  }
  return std::nullopt;
}

MaybeError BpPeer::CheckRate() {
  if (NumPendingBlockRequests == 0 || !recvMonitor_) return std::nullopt;
  const int64_t curRate = recvMonitor_->GetStatus().CurRate;
  if (curRate != 0 && curRate < params_.minRecvRate) {
    logger_->Error("SendTimeout", {"peer", String(), "reason", errSlowPeer(), "curRate",
                                   std::to_string(curRate / 1024) + " KB/s", "minRate",
                                   std::to_string(params_.minRecvRate / 1024) + " KB/s"});
    return errSlowPeer();
  }
  return std::nullopt;
}

void BpPeer::Cleanup() {
  deadline_.reset();
  if (NumPendingBlockRequests != 0) logger_->Info("peer with pending requests is being cleaned", {"peer", ID});
  if (static_cast<int>(blocks_.size()) != NumPendingBlockRequests) {
    logger_->Info("peer with pending blocks is being cleaned", {"peer", ID});
  }
  blocks_.clear();
  NumPendingBlockRequests = 0;
  recvMonitor_.reset();
}

bool BpPeer::TakeExpired(Clock::time_point now) {
  if (!deadline_ || now < *deadline_) return false;
  deadline_.reset();
  return true;
}

// --- pool -----------------------------------------------------------------------------------

BlockPool::BlockPool(int64_t height, bcReactor* toBcR)
    : Height(height), logger_(libs::log::NewNopLogger()), nextRequestHeight_(height), toBcR_(toBcR) {}

void BlockPool::SetLogger(libs::log::LoggerPtr l) { logger_ = l ? std::move(l) : libs::log::NewNopLogger(); }

BpPeer* BlockPool::Peer(const p2p::ID& id) {
  auto it = peers_.find(id);
  return it == peers_.end() ? nullptr : it->second.get();
}

void BlockPool::updateMaxPeerHeight() {
  int64_t max = 0;
  for (const auto& [id, p] : peers_) max = std::max(max, p->Height);
  MaxPeerHeight = max;
}

MaybeError BlockPool::UpdatePeer(const p2p::ID& peerID, int64_t height) {
  if (auto* p = Peer(peerID)) {
    if (height < p->Height) {
      RemovePeer(peerID, errPeerLowersItsHeight());
      return errPeerLowersItsHeight();
    }
    p->Height = height;
  } else {
    if (height < Height) {
      logger_->Info("Peer height too small", {"peer", peerID, "height", height, "fsm_height", Height});
      return errPeerTooShort();
    }
    auto np = std::make_unique<BpPeer>(peerID, height, params_);
    np->SetLogger(logger_->With({"peer", peerID}));
    peers_.emplace(peerID, std::move(np));
    logger_->Info("added peer", {"peerID", peerID, "height", height, "num_peers", static_cast<int64_t>(peers_.size())});
  }
  updateMaxPeerHeight();
  return std::nullopt;
}

void BlockPool::RemovePeer(const p2p::ID& peerID, const MaybeError& reason) {
  auto it = peers_.find(peerID);
  if (it == peers_.end()) return;
  logger_->Info("removing peer", {"peerID", peerID, "error", reason ? libs::log::Value(*reason) : libs::log::Value()});
  auto& p = *it->second;
  std::vector<int64_t> heights;
  for (const auto& [h, b] : p.blocks_) heights.push_back(h);
  for (int64_t h : heights) {
    logger_->Info("reschedule requests made to peer for height ", {"peerID", peerID, "height", h});
    plannedRequests_.insert(h);
    blocks_.erase(h);
    p.blocks_.erase(h);
  }
  const int64_t oldMax = MaxPeerHeight;
  const int64_t removedHeight = p.Height;
  p.Cleanup();
  peers_.erase(it);
  if (removedHeight == MaxPeerHeight) updateMaxPeerHeight();
  if (MaxPeerHeight < oldMax) {
    for (auto pi = plannedRequests_.begin(); pi != plannedRequests_.end();) {
      pi = *pi > MaxPeerHeight ? plannedRequests_.erase(pi) : std::next(pi);
    }
    if (nextRequestHeight_ > MaxPeerHeight) {
      // Never plan below the pool's height: those blocks were applied already.
      nextRequestHeight_ = std::max(MaxPeerHeight + 1, Height);
    }
  }
}

void BlockPool::removeShortPeers() {
  std::vector<p2p::ID> drop;
  for (const auto& [id, p] : peers_) {
    if (p->Height < Height) drop.push_back(id);
  }
  for (const auto& id : drop) RemovePeer(id, std::nullopt);
}

void BlockPool::removeBadPeers() {
  removeShortPeers();
  std::vector<std::pair<p2p::ID, Error>> bad;
  for (const auto& [id, p] : peers_) {
    if (auto e = p->CheckRate()) bad.emplace_back(id, *e);
  }
  for (const auto& [id, e] : bad) {
    RemovePeer(id, e);
    toBcR_->sendPeerError(e, id);
  }
}

std::vector<int64_t> BlockPool::makeRequestBatch(int maxNum) {
  removeBadPeers();
  const int room = maxNum - static_cast<int>(blocks_.size());
  while (static_cast<int>(plannedRequests_.size()) < room && nextRequestHeight_ <= MaxPeerHeight) {
    plannedRequests_.insert(nextRequestHeight_);
    ++nextRequestHeight_;
  }
  return {plannedRequests_.begin(), plannedRequests_.end()};
}

void BlockPool::MakeNextRequests(int maxNum) {
  auto heights = makeRequestBatch(maxNum);
  if (!heights.empty()) {
    std::string list = "[";
    for (size_t i = 0; i < heights.size(); ++i) list += (i ? " " : "") + std::to_string(heights[i]);
    logger_->Info("makeNextRequests will make following requests",
                  {"number", static_cast<int64_t>(heights.size()), "heights", list + "]"});
  }
  for (int64_t h : heights) {
    if (!sendRequest(h)) return;
    plannedRequests_.erase(h);
  }
}

bool BlockPool::sendRequest(int64_t height) {
  std::vector<p2p::ID> ids;
  for (const auto& [id, p] : peers_) ids.push_back(id);
  for (const auto& id : ids) {
    auto* p = Peer(id);
    if (!p) continue;  // removed during this walk
    if (p->NumPendingBlockRequests >= maxRequestsPerPeer || p->Height < height) continue;
    auto err = toBcR_->sendBlockRequest(id, height);
    if (err && err->Is(errNilPeerForBlockRequest())) {
      logger_->Error("switch does not have peer..removing peer selected for height", {"peer", id, "height", height});
      RemovePeer(id, *err);
      continue;
    }
    if (err && err->Is(errSendQueueFull())) {
      logger_->Error("peer queue is full", {"peer", id, "height", height});
      continue;
    }
    logger_->Info("assigned request to peer", {"peer", id, "height", height});
    blocks_[height] = id;
    p->RequestSent(height);
    return true;
  }
  logger_->Error("could not find peer to send request for block at height", {"height", height});
  return false;
}

MaybeError BlockPool::AddBlock(const p2p::ID& peerID, const std::shared_ptr<types::Block>& block, int64_t size) {
  const int64_t h = block->Header.Height;
  auto* p = Peer(peerID);
  if (!p) {
    logger_->Error("block from unknown peer", {"height", h, "peer", peerID});
    return errBadDataFromPeer();
  }
  if (auto it = blocks_.find(h); it != blocks_.end() && it->second != peerID) {
    logger_->Error("block received from wrong peer", {"height", h, "peer", peerID, "expected_peer", it->second});
    return errBadDataFromPeer();
  }
  return p->AddBlock(block, size);
}

std::pair<BlockData, MaybeError> BlockPool::BlockAndPeerAtHeight(int64_t height) {
  auto it = blocks_.find(height);
  if (it == blocks_.end()) return {{}, errMissingBlock()};
  auto* p = Peer(it->second);
  if (!p) return {{}, errMissingBlock()};
  auto [block, err] = p->BlockAtHeight(height);
  if (err) return {{}, err};
  return {{block, p}, std::nullopt};
}

std::tuple<BlockData, BlockData, MaybeError> BlockPool::FirstTwoBlocksAndPeers() {
  auto [first, err1] = BlockAndPeerAtHeight(Height);
  auto [second, err2] = BlockAndPeerAtHeight(Height + 1);
  return {first, second, err1 ? err1 : err2};
}

void BlockPool::InvalidateFirstTwoBlocks(const Error& err) {
  auto [first, err1] = BlockAndPeerAtHeight(Height);
  auto [second, err2] = BlockAndPeerAtHeight(Height + 1);
  const p2p::ID a = err1 ? p2p::ID() : first.peer->ID;
  const p2p::ID b = err2 ? p2p::ID() : second.peer->ID;
  if (!a.empty()) RemovePeer(a, err);
  if (!b.empty()) RemovePeer(b, err);
}

void BlockPool::ProcessedCurrentHeightBlock() {
  if (auto it = blocks_.find(Height); it != blocks_.end()) {
    if (auto* p = Peer(it->second)) p->RemoveBlock(Height);
    blocks_.erase(it);
  }
  logger_->Debug("removed block at height", {"height", Height});
  ++Height;
  removeShortPeers();
}

void BlockPool::RemovePeerAtCurrentHeights(const Error& err) {
  for (int64_t h : {Height, Height + 1}) {
    auto it = blocks_.find(h);
    if (it == blocks_.end()) continue;
    const p2p::ID id = it->second;
    auto* p = Peer(id);
    if (!p) continue;
    if (auto [block, e] = p->BlockAtHeight(h); !e) continue;  // delivered
    logger_->Info(h == Height ? "remove peer that hasn't sent block at pool.Height"
                              : "remove peer that hasn't sent block at pool.Height+1",
                  {"peer", id, "height", h});
    RemovePeer(id, err);
    return;
  }
}

void BlockPool::Cleanup() {
  for (auto& [id, p] : peers_) p->Cleanup();
  peers_.clear();
  blocks_.clear();
  plannedRequests_.clear();
  nextRequestHeight_ = 0;
  Height = 0;
  MaxPeerHeight = 0;
}

std::vector<p2p::ID> BlockPool::ExpiredPeers(Clock::time_point now) {
  std::vector<p2p::ID> out;
  for (auto& [id, p] : peers_) {
    if (p->TakeExpired(now)) out.push_back(id);
  }
  return out;
}

}  // namespace engine::blockchain::v1

// The block pool of the second fast-sync version: plans block requests within a window of 64
// heights, spreads them over peers with at most 20 pending at each, holds arriving blocks until
// they are processed and drops slow, silent or lying peers. It belongs to the state machine
// (fsm.h) and is touched only under the machine's lock; it reaches the reactor through the
// `bcReactor` callbacks. A peer's block-response time-out is a deadline that the reactor's pool
// thread collects (`ExpiredPeers`) instead of a timer thread of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <string>
#include <vector>

#include "engine/libs/flowrate/flowrate.h"
#include "engine/libs/log/logger.h"
#include "engine/p2p/key.h"
#include "engine/types/block.h"
#include "platform/error.h"

namespace engine::blockchain::v1 {

using Clock = std::chrono::steady_clock;

inline constexpr int maxNumRequests = 64;
inline constexpr int maxRequestsPerPeer = 20;

// Errors of the package; compare with Error::Is.
const platform::Error& errNoErrorFinished();
const platform::Error& errInvalidEvent();
const platform::Error& errMissingBlock();
const platform::Error& errNilPeerForBlockRequest();
const platform::Error& errSendQueueFull();
const platform::Error& errPeerTooShort();
const platform::Error& errSwitchRemovesPeer();
const platform::Error& errTimeoutEventWrongState();
const platform::Error& errNoTallerPeer();
const platform::Error& errPeerLowersItsHeight();
const platform::Error& errNoPeerResponseForCurrentHeights();
const platform::Error& errNoPeerResponse();
const platform::Error& errBadDataFromPeer();
const platform::Error& errDuplicateBlock();
const platform::Error& errBlockVerificationFailure();
const platform::Error& errSlowPeer();

using MaybeError = std::optional<platform::Error>;

// What the machine and the pool need of their reactor. Called under the machine's lock; none
// of them calls back into the machine.
class bcReactor {
 public:
  virtual ~bcReactor() = default;
  // (Re)arms the one state timer: after `timeout` a time-out naming `stateName` reaches the
  // machine.
  virtual void resetStateTimer(const std::string& stateName, Clock::duration timeout) = 0;
  virtual void stopStateTimer() = 0;
  // None when queued; errNilPeerForBlockRequest or errSendQueueFull otherwise.
  virtual MaybeError sendBlockRequest(const p2p::ID& peerID, int64_t height) = 0;
  // Queues the peer for a report to the switch.
  virtual void sendPeerError(const platform::Error& err, const p2p::ID& peerID) = 0;
  virtual void sendStatusRequest() = 0;
  virtual void switchToConsensus() = 0;
};

struct BpPeerParams {
  Clock::duration timeout = std::chrono::seconds(15);
  int64_t minRecvRate = 7680;
  std::chrono::nanoseconds sampleRate = std::chrono::seconds(1);
  std::chrono::nanoseconds windowSize = std::chrono::seconds(40);
};
BpPeerParams BpPeerDefaultParams();

class BpPeer {
 public:
  BpPeer(p2p::ID id, int64_t height, BpPeerParams params);

  // "peer: %v height: %v pending: %v".
  std::string String() const;
  void SetLogger(libs::log::LoggerPtr l) { logger_ = std::move(l); }
  std::pair<std::shared_ptr<types::Block>, MaybeError> BlockAtHeight(int64_t height) const;
  void RequestSent(int64_t height);
  MaybeError AddBlock(const std::shared_ptr<types::Block>& block, int64_t size);
  void RemoveBlock(int64_t height) { blocks_.erase(height); }
  MaybeError CheckRate();
  void Cleanup();
  // Whether the block-response deadline passed (it is then disarmed).
  bool TakeExpired(Clock::time_point now);
  // Test access to the measured rate.
  libs::flowrate::Monitor* RecvMonitor() { return recvMonitor_.get(); }
  bool TimerArmed() const { return deadline_.has_value(); }

  const p2p::ID ID;
  int64_t Height;
  int NumPendingBlockRequests = 0;

 private:
  friend class BlockPool;
  libs::log::LoggerPtr logger_;
  std::map<int64_t, std::shared_ptr<types::Block>> blocks_;
  std::optional<Clock::time_point> deadline_;
  std::unique_ptr<libs::flowrate::Monitor> recvMonitor_;
  BpPeerParams params_;
};

struct BlockData {
  std::shared_ptr<types::Block> block;
  BpPeer* peer = nullptr;
};

class BlockPool {
 public:
  BlockPool(int64_t height, bcReactor* toBcR);

  void SetLogger(libs::log::LoggerPtr l);
  void SetPeerParams(BpPeerParams p) { params_ = p; }
  int NumPeers() const { return static_cast<int>(peers_.size()); }
  bool NeedsBlocks() const { return static_cast<int>(blocks_.size()) < maxNumRequests; }
  bool ReachedMaxHeight() const { return Height >= MaxPeerHeight; }

  MaybeError UpdatePeer(const p2p::ID& peerID, int64_t height);
  void RemovePeer(const p2p::ID& peerID, const MaybeError& reason);
  void MakeNextRequests(int maxNum);
  MaybeError AddBlock(const p2p::ID& peerID, const std::shared_ptr<types::Block>& block, int64_t size);
  std::pair<BlockData, MaybeError> BlockAndPeerAtHeight(int64_t height);
  // Both look-ups and the first look-up's error, or else the second's.
  std::tuple<BlockData, BlockData, MaybeError> FirstTwoBlocksAndPeers();
  void InvalidateFirstTwoBlocks(const platform::Error& err);
  void ProcessedCurrentHeightBlock();
  void RemovePeerAtCurrentHeights(const platform::Error& err);
  void Cleanup();
  // Peers whose block-response deadline passed since the last call.
  std::vector<p2p::ID> ExpiredPeers(Clock::time_point now);

  BpPeer* Peer(const p2p::ID& id);
  const std::set<int64_t>& PlannedRequests() const { return plannedRequests_; }
  const std::map<int64_t, p2p::ID>& Blocks() const { return blocks_; }
  int64_t NextRequestHeight() const { return nextRequestHeight_; }

  int64_t Height;
  int64_t MaxPeerHeight = 0;

 private:
  void updateMaxPeerHeight();
  void removeShortPeers();
  void removeBadPeers();
  std::vector<int64_t> makeRequestBatch(int maxNum);
  bool sendRequest(int64_t height);

  libs::log::LoggerPtr logger_;
  std::map<p2p::ID, std::unique_ptr<BpPeer>> peers_;
  std::map<int64_t, p2p::ID> blocks_;
  std::set<int64_t> plannedRequests_;
  int64_t nextRequestHeight_;
  bcReactor* toBcR_;
  BpPeerParams params_ = BpPeerDefaultParams();
};

}  // namespace engine::blockchain::v1

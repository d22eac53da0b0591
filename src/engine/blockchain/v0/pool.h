// The block pool of fast sync: decides which heights to ask for and from which peer, notices
// slow and silent peers, and holds the blocks that arrived until the reactor applies them.
//
// Requesters are records, one per height from the next height to apply upward (at most 600),
// each asking one peer and holding its block once it arrives. One scheduler thread, owned by
// the pool, makes requesters up to the peers' greatest height, gives each waiting requester a
// peer (every 2 ms while none can take it), and watches the peers' silence deadlines. Every
// table is guarded by the pool's one lock; any thread may call the public operations. Requests
// and peer errors leave through the two queues that the reactor reads.
//
// A request can be lost on the way (the peer was not yet listed by the switch, its send queue
// was full, the answer was dropped): a requester whose peer has since delivered blocks asked
// for later, but not this one, for a whole peer time-out asks again, another peer when one can
// take it. A request to a peer that sent nothing since is left to the peer's own silence timer.
//
// The scheduler thread ends when the pool stops and is joined by the destructor.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <tuple>

#include "engine/libs/flowrate/flowrate.h"
#include "engine/libs/service/service.h"
#include "engine/p2p/key.h"
#include "engine/types/block.h"
#include "platform/concurrency/chan.h"
#include "platform/concurrency/mutex.h"
#include "platform/concurrency/thread.h"

namespace engine::blockchain::v0 {

inline constexpr auto requestInterval = std::chrono::milliseconds(2);
inline constexpr int maxTotalRequesters = 600;
inline constexpr int maxPendingRequests = maxTotalRequesters;
inline constexpr int maxPendingRequestsPerPeer = 20;
inline constexpr int64_t minRecvRate = 7680;
inline constexpr int64_t maxDiffBetweenCurrentAndReceivedBlockHeight = 100;
inline constexpr auto defaultPeerTimeout = std::chrono::seconds(15);

struct BlockRequest {
  int64_t Height = 0;
  p2p::ID PeerID;
};

struct peerError {
  std::optional<platform::Error> err;
  p2p::ID peerID;
  // "error with peer %v: %s".
  platform::Error Error() const;
};

class BlockPool final : public libs::service::BaseService {
 public:
  using Clock = std::chrono::steady_clock;

  BlockPool(int64_t start, platform::concurrency::Chan<BlockRequest> requestsCh,
            platform::concurrency::Chan<peerError> errorsCh);
  ~BlockPool() override;

  // How long a busy peer may stay silent; set before start (tests shorten it).
  void SetPeerTimeout(Clock::duration d) { peerTimeout_ = d; }

  platform::Result<void> OnStart() override;

  // (height, number of requesters waiting for a block, number of requesters).
  std::tuple<int64_t, int32_t, int> GetStatus() const;
  bool IsCaughtUp() const;
  // The blocks at the pool's height and the one above, each null when not there yet.
  std::pair<std::shared_ptr<types::Block>, std::shared_ptr<types::Block>> PeekTwoBlocks() const;
  // Removes the requester at the pool's height and moves the height up; a missing requester
  // raises "Expected requester to pop, got nothing at height %v".
  void PopRequest();
  // Drops the peer that supplied the block at `height` (every request it had is made again);
  // its id, empty when the requester had no peer.
  p2p::ID RedoRequest(int64_t height);
  // Offers a block that `peerID` sent in a message of `size` bytes.
  void AddBlock(const p2p::ID& peerID, const std::shared_ptr<types::Block>& block, int64_t size);
  int64_t MaxPeerHeight() const;
  void SetPeerHeight(const p2p::ID& peerID, int64_t height);
  void RemovePeer(const p2p::ID& peerID);
  // The reactor could not send the request for `height` to `peerID` (its send queue was full):
  // the requester is handed back and asked again at the next pass.
  void RequestNotSent(int64_t height, const p2p::ID& peerID);

 private:
  struct bpPeer {
    bool didTimeout = false;
    int32_t numPending = 0;
    int64_t height = 0;
    p2p::ID id;
    std::unique_ptr<libs::flowrate::Monitor> recvMonitor;
    std::optional<Clock::time_point> timeoutAt;  // armed while busy
    std::optional<Clock::time_point> lastBlockAt;  // when it last delivered a block we accepted
    libs::log::LoggerPtr logger;
  };
  struct bpRequester {
    int64_t height = 0;
    p2p::ID peerID;  // empty while it waits for a peer
    std::shared_ptr<types::Block> block;
    Clock::time_point sentAt;  // when the request went to peerID
    // The peer asked before whose answer never came; a late answer from it is ignored, and
    // another peer is preferred for the next request.
    p2p::ID lostFrom;
  };

  void schedulerRoutine();
  void removeTimedoutPeers() REQUIRES(mtx_);
  void redoLostRequests(Clock::time_point now) REQUIRES(mtx_);
  void unassign(bpRequester& r) REQUIRES(mtx_);
  void removePeer(const p2p::ID& peerID) REQUIRES(mtx_);
  void updateMaxPeerHeight() REQUIRES(mtx_);
  bpPeer* pickIncrAvailablePeer(int64_t minHeight, const p2p::ID& avoid = {}) REQUIRES(mtx_);
  bool makeNextRequester() REQUIRES(mtx_);
  void incrPending(bpPeer& p) REQUIRES(mtx_);
  void decrPending(bpPeer& p, int64_t size) REQUIRES(mtx_);
  void onTimeout(bpPeer& p) REQUIRES(mtx_);
  void resetRequester(bpRequester& r) REQUIRES(mtx_);
  void sendRequest(int64_t height, const p2p::ID& peerID);
  void sendError(const platform::Error& err, const p2p::ID& peerID) REQUIRES(mtx_);

  Clock::duration peerTimeout_ = defaultPeerTimeout;

  mutable platform::concurrency::Mutex mtx_;
  Clock::time_point startTime_ GUARDED_BY(mtx_);
  std::map<int64_t, bpRequester> requesters_ GUARDED_BY(mtx_);
  int64_t height_ GUARDED_BY(mtx_);
  std::map<p2p::ID, bpPeer> peers_ GUARDED_BY(mtx_);
  int64_t maxPeerHeight_ GUARDED_BY(mtx_) = 0;
  int32_t numPending_ GUARDED_BY(mtx_) = 0;

  platform::concurrency::Chan<BlockRequest> requestsCh_;
  platform::concurrency::Chan<peerError> errorsCh_;
  platform::concurrency::Thread scheduler_;
};

}  // namespace engine::blockchain::v0

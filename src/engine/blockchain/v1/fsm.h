// The state machine of the second fast-sync version. Every input (a peer's status, a block, the
// result of processing a block, the request tick, a peer removal, a state time-out) becomes an
// event; the handler of the current state decides what the pool does and which state follows.
// States: unknown → waitForPeer (3 s time-out) ⇄ waitForBlock (10 s time-out) → finished, whose
// entry hands the node to consensus once and empties the pool.
//
// One lock serialises every operation and, through it, every access to the pool. Handlers call
// the reactor's callbacks under that lock; none of them calls back into the machine.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>

#include "engine/blockchain/v1/pool.h"
#include "platform/concurrency/mutex.h"

namespace engine::blockchain::v1 {

inline constexpr auto waitForPeerTimeout = std::chrono::seconds(3);
inline constexpr auto waitForBlockAtCurrentHeightTimeout = std::chrono::seconds(10);

enum class bReactorEvent : uint32_t {
  startFSMEv = 1,
  statusResponseEv = 2,
  blockResponseEv = 3,
  processedBlockEv = 4,
  makeRequestsEv = 5,
  stopFSMEv = 6,
  peerRemoveEv = 262,
  stateTimeoutEv = 263,
};
// The event's name; "event unknown" for other values.
std::string String(bReactorEvent ev);

struct bReactorEventData {
  p2p::ID peerID;
  MaybeError err;
  int64_t height = 0;
  std::shared_ptr<types::Block> block;
  std::string stateName;
  int64_t length = 0;
  int maxNumRequests = 0;
};

struct bcReactorMessage {
  bReactorEvent event{};
  bReactorEventData data;
  // "%v: %v" with the event's name and a text of its data.
  std::string String() const;
};

enum class fsmState { unknown, waitForPeer, waitForBlock, finished };
std::string String(fsmState s);

class BcReactorFSM {
 public:
  // The pool starts at `height` (the store's height + 1), the machine in `unknown`.
  BcReactorFSM(int64_t height, bcReactor* toBcR);

  void SetLogger(libs::log::LoggerPtr logger);
  // Sets every new peer's settings (tests shorten the time-outs); before start.
  void SetPeerParams(BpPeerParams p);

  MaybeError Start();
  MaybeError Handle(const bcReactorMessage& msg);
  bool NeedsBlocks();
  // The blocks at the pool's height and the next; errMissingBlock when either has not arrived.
  std::tuple<std::shared_ptr<types::Block>, std::shared_ptr<types::Block>, MaybeError> FirstTwoBlocks();
  // (pool height, greatest peer height).
  std::pair<int64_t, int64_t> Status();
  std::string StateName();
  // Peers whose block-response time-out passed.
  std::vector<p2p::ID> ExpiredPeers(Clock::time_point now);
  int NumPeersForTest();

 private:
  std::pair<fsmState, MaybeError> handle(fsmState s, bReactorEvent ev, const bReactorEventData& data)
      REQUIRES(mtx_);
  void enter(fsmState s) REQUIRES(mtx_);
  void resetStateTimer() REQUIRES(mtx_);
  // The next state after a change that may have left the pool without peers or caught up.
  fsmState afterPeerChange(bool checkCaughtUp) REQUIRES(mtx_);

  platform::concurrency::Mutex mtx_;
  libs::log::LoggerPtr logger_;
  fsmState state_ GUARDED_BY(mtx_) = fsmState::unknown;
  BlockPool pool_ GUARDED_BY(mtx_);
  bcReactor* toBcR_;
};

}  // namespace engine::blockchain::v1

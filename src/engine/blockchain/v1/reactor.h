// The fast-sync reactor of the second version, on channel 0x40 with the same messages as the
// first. It answers block and status requests from the store for its whole life; with fast sync
// on, its pool thread feeds the state machine (peer messages, removals, request ticks, time-outs)
// and its processing thread verifies, saves and applies every block whose successor arrived,
// until the machine hands over to consensus.
//
// Threads: Receive, AddPeer and RemovePeer run on the switch's and peers' threads and only queue
// events (dropped once no sync runs, so the switch is never held up). The pool thread is the
// only reader of the queues; the processing thread reads blocks under the machine's lock and
// applies them without it. The reactor owns and joins both, and the short status tasks.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <optional>

#include "engine/behaviour/reporter.h"
#include "engine/blockchain/messages.h"
#include "engine/blockchain/v1/fsm.h"
#include "engine/p2p/peer.h"
#include "engine/state/execution.h"
#include "engine/state/services.h"
#include "engine/state/state.h"
#include "platform/concurrency/chan.h"
#include "platform/concurrency/thread.h"

namespace engine::blockchain::v1 {

inline constexpr auto trySendInterval = std::chrono::milliseconds(10);
inline constexpr auto trySyncInterval = std::chrono::milliseconds(10);
inline constexpr auto statusUpdateInterval = std::chrono::seconds(10);

enum class bFsmEvent { peerErrorEv = 1, syncFinishedEv = 2 };
struct bcFsmMessage {
  bFsmEvent event{};
  p2p::ID peerID;
  MaybeError err;
};

class BlockchainReactor final : public p2p::BaseReactor, private bcReactor {
 public:
  // A store whose height differs from the state's raises
  // "state (%v) and store (%v) height mismatch".
  BlockchainReactor(const state::State& state, std::shared_ptr<state::BlockExecutor> blockExec,
                    std::shared_ptr<state::BlockStore> store, bool fastSync);
  ~BlockchainReactor() override;

  void SetLogger(libs::log::LoggerPtr logger) override;
  // Settings of every sync peer (tests shorten the time-outs); before start.
  void SetPeerParams(BpPeerParams p) { fsm_.SetPeerParams(p); }

  platform::Result<void> OnStart() override;
  void OnStop() override;
  std::vector<p2p::conn::ChannelDescriptor> GetChannels() override;
  void AddPeer(const p2p::PeerPtr& peer) override;
  void RemovePeer(const p2p::PeerPtr& peer, const std::optional<platform::Error>& reason) override;
  void Receive(uint8_t chID, const p2p::PeerPtr& peer, platform::ByteView msg) override;

  BcReactorFSM& FSM() { return fsm_; }

 private:
  // bcReactor.
  void resetStateTimer(const std::string& stateName, Clock::duration timeout) override;
  void stopStateTimer() override;
  MaybeError sendBlockRequest(const p2p::ID& peerID, int64_t height) override;
  void sendPeerError(const platform::Error& err, const p2p::ID& peerID) override;
  void sendStatusRequest() override;
  void switchToConsensus() override;

  void queueForFSM(platform::concurrency::Chan<bcReactorMessage>& ch, bcReactorMessage msg);
  void reportPeerErrorToSwitch(const platform::Error& err, const p2p::ID& peerID);
  void poolRoutine();
  void processBlocksRoutine(platform::concurrency::Chan<platform::concurrency::Empty> stopProcessing);
  MaybeError processBlock();

  const state::State initialState_;
  std::shared_ptr<state::BlockExecutor> blockExec_;
  std::shared_ptr<state::BlockStore> store_;
  const bool fastSync_;

  // The state after the last applied block and the count of applied blocks: written by the
  // processing thread, read by the hand-over.
  platform::concurrency::Mutex stateMu_;
  state::State state_ GUARDED_BY(stateMu_);
  int blocksSynced_ GUARDED_BY(stateMu_) = 0;

  platform::concurrency::Chan<bcReactorMessage> messagesForFSMCh_;
  platform::concurrency::Chan<bcReactorMessage> errorsForFSMCh_;
  // Closed when the pool thread ends, so that nothing waits for room in its queues afterwards.
  platform::concurrency::Chan<platform::concurrency::Empty> syncDone_;

  // Requests from the machine to the pool thread. Handlers queue them under the machine's lock,
  // possibly on the pool thread itself, so the queue never makes its writer wait.
  platform::concurrency::Mutex eventsMu_;
  std::deque<bcFsmMessage> eventsFromFSM_ GUARDED_BY(eventsMu_);
  platform::concurrency::Chan<platform::concurrency::Empty> eventsReady_;

  // The state timer: a deadline the pool thread watches.
  platform::concurrency::Mutex timerMu_;
  std::optional<Clock::time_point> stateDeadline_ GUARDED_BY(timerMu_);
  std::string stateTimerName_ GUARDED_BY(timerMu_);

  std::unique_ptr<behaviour::SwitchReporter> swReporter_;
  BcReactorFSM fsm_;

  // Closed by OnStop, which then joins every thread of the reactor: the switch may be gone once
  // Stop returns, and the service's quit signal closes only after OnStop.
  platform::concurrency::Chan<platform::concurrency::Empty> stopping_ =
      platform::concurrency::Chan<platform::concurrency::Empty>::Make(0);
  platform::concurrency::Thread poolThread_;
  platform::concurrency::Thread processThread_;
  platform::concurrency::ThreadGroup tasks_;
};

}  // namespace engine::blockchain::v1

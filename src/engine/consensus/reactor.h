// The consensus reactor: joins the consensus state machine to the switch on four channels
// (state 0x20, data 0x21, vote 0x22, vote-set bits 0x23). It keeps a PeerState per peer in the
// peer's data, applies what peers announce, hands their proposals, block parts and votes to the
// machine's peer queue, answers +2/3 claims with this node's vote bits, broadcasts the
// machine's round steps, valid blocks and added votes, and runs per peer three gossip threads
// (data, votes, +2/3 claims) plus one statistics thread for the whole reactor.
//
// While fast sync runs, the machine is not started and proposals, parts and votes from peers
// are dropped; fast sync hands over once through SwitchToConsensus.
//
// Threads: Receive runs on each peer's receive thread; AddPeer and RemovePeer on the switch's
// threads; the broadcast callbacks on the machine's routine. The reactor owns every thread it
// starts: a peer's gossip threads are joined in RemovePeer (the switch calls it after the peer
// stopped), the rest at OnStop and in the destructor.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/blockchain/consensus_switcher.h"
#include "engine/consensus/messages.h"
#include "engine/consensus/metrics.h"
#include "engine/consensus/peer_state.h"
#include "engine/consensus/state.h"
#include "engine/p2p/peer.h"
#include "engine/types/event_bus.h"
#include "platform/concurrency/chan.h"
#include "platform/concurrency/mutex.h"
#include "platform/concurrency/thread.h"

namespace engine::consensus {

inline constexpr uint8_t kStateChannel = 0x20;
inline constexpr uint8_t kDataChannel = 0x21;
// kVoteChannel (0x22) is declared with the peer state, which sends votes itself.
inline constexpr uint8_t kVoteSetBitsChannel = 0x23;

// A peer counts as good again at every multiple of this many useful votes, and of block parts.
inline constexpr int64_t kVotesToContributeToBecomeGoodPeer = 10000;
inline constexpr int64_t kBlocksToContributeToBecomeGoodPeer = 10000;

class Reactor;
using ReactorOption = std::function<void(Reactor&)>;
ReactorOption ReactorMetrics(Metrics metrics);

class Reactor final : public p2p::BaseReactor, public blockchain::ConsensusSwitcher {
 public:
  // `conS` must not be started; the reactor starts it (at OnStart, or at SwitchToConsensus
  // when `fastSync` is set).
  Reactor(std::shared_ptr<State> conS, bool fastSync, std::vector<ReactorOption> options = {});
  ~Reactor() override;

  void SetLogger(libs::log::LoggerPtr logger) override;
  // Before start: the bus goes to the reactor, the machine and the machine's block executor.
  void SetEventBus(std::shared_ptr<engine::types::EventBus> bus);
  bool FastSync() const;
  State& ConS() const { return *conS_; }
  const Metrics& GetMetrics() const { return metrics_; }

  platform::Result<void> OnStart() override;
  void OnStop() override;
  // Called once by fast sync from its own thread. A machine that fails to start here raises
  // platform::Panic: consensus cannot go on.
  void SwitchToConsensus(state::State st, int blocksSynced) override;

  std::vector<p2p::conn::ChannelDescriptor> GetChannels() override;
  p2p::PeerPtr InitPeer(p2p::PeerPtr peer) override;
  void AddPeer(const p2p::PeerPtr& peer) override;
  void RemovePeer(const p2p::PeerPtr& peer, const std::optional<platform::Error>& reason) override;
  void Receive(uint8_t chID, const p2p::PeerPtr& peer, platform::ByteView msg) override;

  std::string String() const override { return "ConsensusReactor"; }
  std::string StringIndented(std::string_view indent) const;

  // The consensus state of a peer (null when the peer has none, e.g. before InitPeer).
  static PeerStatePtr GetPeerState(const p2p::Peer& peer);
  // The peers with their states, for "dump_consensus_state".
  std::vector<std::pair<p2p::PeerPtr, PeerStatePtr>> PeerStates() const;

  // The gossip sleep lengths; the configuration's by default.
  std::chrono::nanoseconds PeerGossipSleepDuration() const { return gossipSleep_; }
  std::chrono::nanoseconds PeerQueryMaj23SleepDuration() const { return maj23Sleep_; }
  // The number of per-peer gossip threads not yet joined.
  size_t GossipThreadCount() const;

 private:
  friend ReactorOption ReactorMetrics(Metrics metrics);

  void subscribeToBroadcastEvents();
  void unsubscribeFromBroadcastEvents();
  void broadcastNewRoundStepMessage(const types::RoundState& rs);
  void broadcastNewValidBlockMessage(const types::RoundState& rs);
  void broadcastHasVoteMessage(const engine::types::Vote& vote);
  void broadcast(uint8_t chID, const MessagePtr& msg);
  void sendNewRoundStepMessage(const p2p::PeerPtr& peer);

  void receiveState(const p2p::PeerPtr& peer, const PeerStatePtr& ps, const MessagePtr& msg);
  void receiveData(const p2p::PeerPtr& peer, const PeerStatePtr& ps, const MessagePtr& msg);
  void receiveVote(const p2p::PeerPtr& peer, const PeerStatePtr& ps, const MessagePtr& msg);
  void receiveVoteSetBits(const p2p::PeerPtr& peer, const PeerStatePtr& ps, const MessagePtr& msg);
  // Puts a peer's message on the machine's queue, waiting for room unless the peer or the
  // reactor stops meanwhile.
  void queuePeerMsg(const p2p::PeerPtr& peer, MessagePtr msg);

  // Gossip (one thread each per peer) and statistics (one thread).
  void gossipDataRoutine(p2p::PeerPtr peer, PeerStatePtr ps);
  // False when the routine should stop (it slept through a stop).
  bool gossipDataForCatchup(const libs::log::LoggerPtr& logger, const types::RoundState& rs,
                            const types::PeerRoundState& prs, const PeerStatePtr& ps, const p2p::PeerPtr& peer);
  void gossipVotesRoutine(p2p::PeerPtr peer, PeerStatePtr ps);
  bool gossipVotesForHeight(const libs::log::LoggerPtr& logger, const types::RoundState& rs,
                            const types::PeerRoundState& prs, const PeerStatePtr& ps);
  void queryMaj23Routine(p2p::PeerPtr peer, PeerStatePtr ps);
  void peerStatsRoutine();
  // Sleeps `d`; false when the peer or the reactor stopped meanwhile.
  bool sleep(const p2p::PeerPtr& peer, std::chrono::nanoseconds d) const;
  bool running(const p2p::PeerPtr& peer) const;
  // Closes `stopping_` once and joins the reactor's threads; never from one of them.
  void stopThreads();

  std::shared_ptr<State> conS_;
  mutable std::shared_mutex mtx_;
  bool fastSync_;  // guarded by mtx_
  std::shared_ptr<engine::types::EventBus> eventBus_;
  Metrics metrics_;
  std::chrono::nanoseconds gossipSleep_;
  std::chrono::nanoseconds maj23Sleep_;

  // Closed when the reactor stops, before its own quit signal, so that OnStop can join.
  platform::concurrency::Chan<platform::concurrency::Empty> stopping_;
  std::atomic<bool> stopped_{false};
  platform::concurrency::Thread statsThread_;
  mutable platform::concurrency::Mutex threadsMu_;
  std::map<const p2p::Peer*, std::unique_ptr<platform::concurrency::ThreadGroup>> peerThreads_
      GUARDED_BY(threadsMu_);
};

std::shared_ptr<Reactor> NewReactor(std::shared_ptr<State> conS, bool fastSync,
                                    std::vector<ReactorOption> options = {});

// The round-step message that announces `rs`.
std::shared_ptr<NewRoundStepMessage> makeRoundStepMessage(const types::RoundState& rs);

}  // namespace engine::consensus

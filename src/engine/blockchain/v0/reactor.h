// The fast-sync reactor: channel 0x40. Toward peers it always answers block and status requests
// from the block store. With fast sync on it also brings the node up to its peers: the pool
// fetches blocks in parallel, each block is verified with the commit that the next one carries,
// saved and applied, and once caught up the resulting state goes to the consensus reactor
// (the switch's "CONSENSUS" reactor, when it implements ConsensusSwitcher).
//
// Threads: Receive, AddPeer and RemovePeer run on the switch's and peers' threads and touch only
// the pool, the store's reads and the peers' queues. The sync thread is the only one that takes
// blocks out of the pool, saves, applies and reads the working state; a forwarding thread sends
// the pool's requests and stops the peers it reports. The reactor owns and joins all of them.
#pragma once

#include <chrono>
#include <memory>

#include "engine/blockchain/messages.h"
#include "engine/blockchain/v0/pool.h"
#include "engine/p2p/peer.h"
#include "engine/state/execution.h"
#include "engine/state/services.h"
#include "engine/state/state.h"
#include "platform/concurrency/thread.h"

namespace engine::blockchain::v0 {

inline constexpr auto trySyncInterval = std::chrono::milliseconds(10);
inline constexpr auto statusUpdateInterval = std::chrono::seconds(10);
inline constexpr auto switchToConsensusInterval = std::chrono::seconds(1);

class BlockchainReactor final : public p2p::BaseReactor {
 public:
  // A store whose height differs from the state's raises
  // "state (%v) and store (%v) height mismatch".
  BlockchainReactor(const state::State& state, std::shared_ptr<state::BlockExecutor> blockExec,
                    std::shared_ptr<state::BlockStore> store, bool fastSync);
  ~BlockchainReactor() override;

  // The reactor's and the pool's logger; before start.
  void SetLogger(libs::log::LoggerPtr logger) override;

  platform::Result<void> OnStart() override;
  void OnStop() override;
  std::vector<p2p::conn::ChannelDescriptor> GetChannels() override;
  void AddPeer(const p2p::PeerPtr& peer) override;
  void RemovePeer(const p2p::PeerPtr& peer, const std::optional<platform::Error>& reason) override;
  void Receive(uint8_t chID, const p2p::PeerPtr& peer, platform::ByteView msg) override;

  // Broadcasts a status request with the store's height.
  void BroadcastStatusRequest();

  BlockPool& Pool() { return *pool_; }

 private:
  bool respondToPeer(const bcBlockRequestMessage& msg, const p2p::PeerPtr& peer);
  void poolRoutine();
  void forwardRoutine();

  const state::State initialState_;
  std::shared_ptr<state::BlockExecutor> blockExec_;
  std::shared_ptr<state::BlockStore> store_;
  const bool fastSync_;
  platform::concurrency::Chan<BlockRequest> requestsCh_;
  platform::concurrency::Chan<peerError> errorsCh_;
  std::unique_ptr<BlockPool> pool_;

  // Closed by OnStop, which then joins every thread of the reactor: the switch may be gone once
  // Stop returns, and the service's quit signal closes only after OnStop.
  platform::concurrency::Chan<platform::concurrency::Empty> stopping_ =
      platform::concurrency::Chan<platform::concurrency::Empty>::Make(0);
  platform::concurrency::Thread poolThread_;
  platform::concurrency::Thread forwardThread_;
  platform::concurrency::ThreadGroup tasks_;
};

}  // namespace engine::blockchain::v0

// The start-up handshake: asks the application where it stands and brings it level with the
// block store before consensus starts. A new application's chain is initialised from the
// genesis document; stored blocks the application has not committed are executed again; the
// last stored block is applied when the engine's state lacks it (through a stand-in that replays
// the stored results when the application already committed it). Application hashes are checked
// on the way. Runs once, on the thread that builds the node.
//
// Stores that contradict each other (a state ahead of the block store, a block store two blocks
// ahead, hashes that differ) raise platform::Panic with the reason: the node must not start.
#pragma once

#include <memory>

#include "engine/abci/types/application.h"
#include "engine/libs/log/logger.h"
#include "engine/proxy/app_conn.h"
#include "engine/proxy/multi_app_conn.h"
#include "engine/state/execution.h"
#include "engine/state/services.h"
#include "engine/state/state.h"
#include "engine/types/event_bus.h"
#include "engine/types/genesis.h"
#include "platform/kv/db.h"

namespace engine::consensus {

class Handshaker {
 public:
  Handshaker(std::shared_ptr<platform::kv::DB> stateDB, state::State initialState,
             std::shared_ptr<state::BlockStore> store, engine::types::GenesisDoc genDoc);

  void SetLogger(libs::log::LoggerPtr logger) { logger_ = logger ? logger : libs::log::NewNopLogger(); }
  void SetEventBus(std::shared_ptr<engine::types::BlockEventPublisher> bus) { eventBus_ = std::move(bus); }
  int64_t NBlocks() const { return nBlocks_; }

  // The query connection answers Info; the consensus connection runs InitChain and blocks.
  platform::Result<void> Handshake(proxy::AppConnQuery& query, std::shared_ptr<proxy::AppConnConsensus> consensus);
  platform::Result<void> Handshake(proxy::AppConns& conns) { return Handshake(*conns.Query(), conns.Consensus()); }

  platform::Result<platform::Bytes> ReplayBlocks(state::State st, platform::Bytes appHash, int64_t appBlockHeight,
                                                 std::shared_ptr<proxy::AppConnConsensus> consensus);

 private:
  platform::Result<platform::Bytes> replayBlocks(const state::State& st,
                                                 std::shared_ptr<proxy::AppConnConsensus> consensus,
                                                 int64_t appBlockHeight, int64_t storeBlockHeight, bool mutateState);
  platform::Result<state::State> replayBlock(const state::State& st, int64_t height,
                                             std::shared_ptr<proxy::AppConnConsensus> consensus);

  std::shared_ptr<platform::kv::DB> stateDB_;
  state::State initialState_;
  std::shared_ptr<state::BlockStore> store_;
  std::shared_ptr<engine::types::BlockEventPublisher> eventBus_;
  engine::types::GenesisDoc genDoc_;
  libs::log::LoggerPtr logger_;
  int64_t nBlocks_ = 0;
};

// An application that answers one block's execution from its stored results and commits with
// `appHash`. A block with more transactions than stored results is refused.
std::shared_ptr<proxy::AppConnConsensus> NewMockProxyApp(platform::Bytes appHash, state::ABCIResponses responses);

}  // namespace engine::consensus

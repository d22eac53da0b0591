// What fast sync needs of the consensus reactor: the hand-over once the node has caught up.
// Both fast-sync reactors look up the reactor that the switch holds as "CONSENSUS" and, when it
// implements this interface, call SwitchToConsensus once, from their sync thread.
#pragma once

#include "engine/state/state.h"

namespace engine::blockchain {

class ConsensusSwitcher {
 public:
  virtual ~ConsensusSwitcher() = default;
  // Consensus takes over from `state` (the state after the last block fast sync applied).
  virtual void SwitchToConsensus(state::State state, int blocksSynced) = 0;
};

}  // namespace engine::blockchain

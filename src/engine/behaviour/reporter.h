// Reports of how a peer behaved, acted on by the switch: a bad or out-of-order message stops
// the peer, a useful consensus vote or block part marks it good.
#pragma once

#include <string>
#include <variant>

#include "engine/p2p/key.h"
#include "platform/error.h"

namespace engine::p2p {
class Switch;
}

namespace engine::behaviour {

struct badMessage {
  std::string explanation;
};
struct messageOutOfOrder {
  std::string explanation;
};
struct consensusVote {
  std::string explanation;
};
struct blockPart {
  std::string explanation;
};

struct PeerBehaviour {
  p2p::ID peerID;
  std::variant<std::monostate, badMessage, messageOutOfOrder, consensusVote, blockPart> reason;
};

PeerBehaviour BadMessage(const p2p::ID& id, std::string explanation);
PeerBehaviour MessageOutOfOrder(const p2p::ID& id, std::string explanation);
PeerBehaviour ConsensusVote(const p2p::ID& id, std::string explanation);
PeerBehaviour BlockPart(const p2p::ID& id, std::string explanation);

// Acts on reports through a switch; any thread.
class SwitchReporter {
 public:
  explicit SwitchReporter(p2p::Switch* sw) : sw_(sw) {}
  // "peer not found" when the switch has no such peer; "unknown reason reported" for an empty
  // reason.
  platform::Result<void> Report(const PeerBehaviour& behaviour);

 private:
  p2p::Switch* sw_;
};

}  // namespace engine::behaviour

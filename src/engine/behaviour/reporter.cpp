#include "engine/behaviour/reporter.h"

#include "engine/p2p/switch.h"

namespace engine::behaviour {

PeerBehaviour BadMessage(const p2p::ID& id, std::string explanation) {
  return {id, badMessage{std::move(explanation)}};
}
PeerBehaviour MessageOutOfOrder(const p2p::ID& id, std::string explanation) {
  return {id, messageOutOfOrder{std::move(explanation)}};
}
PeerBehaviour ConsensusVote(const p2p::ID& id, std::string explanation) {
  return {id, consensusVote{std::move(explanation)}};
}
PeerBehaviour BlockPart(const p2p::ID& id, std::string explanation) {
  return {id, blockPart{std::move(explanation)}};
}

platform::Result<void> SwitchReporter::Report(const PeerBehaviour& b) {
  auto peer = sw_ ? sw_->Peers().Get(b.peerID) : nullptr;
  if (!peer) return std::unexpected(platform::Error("peer not found"));
  if (const auto* r = std::get_if<badMessage>(&b.reason)) {
    sw_->StopPeerForError(peer, platform::Error(r->explanation));
    return {};
  }
  if (const auto* r = std::get_if<messageOutOfOrder>(&b.reason)) {
    sw_->StopPeerForError(peer, platform::Error(r->explanation));
    return {};
  }
  if (std::holds_alternative<consensusVote>(b.reason) || std::holds_alternative<blockPart>(b.reason)) {
    sw_->MarkPeerAsGood(peer);
    return {};
  }
  return std::unexpected(platform::Error("unknown reason reported"));
}

}  // namespace engine::behaviour

#include "engine/types/canonical.h"

namespace engine::types {

CanonicalBlockID CanonicalizeBlockID(const BlockID& id) {
  return CanonicalBlockID{id.Hash, CanonicalPartSetHeader{id.PartsHeader.Hash, id.PartsHeader.Total}};
}

CanonicalVote CanonicalizeVote(std::string_view chainID, const Vote& vote) {
  return CanonicalVote{static_cast<uint8_t>(vote.Type),     vote.Height, vote.Round, CanonicalizeBlockID(vote.BlockID),
                       vote.Timestamp, std::string(chainID)};
}

CanonicalProposal CanonicalizeProposal(std::string_view chainID, const Proposal& proposal) {
  return CanonicalProposal{static_cast<uint8_t>(SignedMsgType::kProposal),
                           proposal.Height,
                           proposal.Round,
                           proposal.POLRound,
                           CanonicalizeBlockID(proposal.BlockID),
                           proposal.Timestamp,
                           std::string(chainID)};
}

}  // namespace engine::types

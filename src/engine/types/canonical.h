// The canonical records that votes and proposals are signed as. They carry only what a signer
// commits to (no validator address, index or signature), encode their heights and rounds as
// 8-byte integers, and write the part-set header hash first. They have no registered name, so
// their encoding has no prefix bytes. Sign bytes are their length-prefixed encodings, and the
// signer reads sign bytes back into them. Values; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/libs/bytes/hex_bytes.h"
#include "engine/types/block_id.h"
#include "engine/types/vote.h"
#include "platform/amino/fields.h"
#include "platform/gotext/time.h"

namespace engine::types {

struct CanonicalPartSetHeader {
  libs::bytes::HexBytes Hash;
  int64_t Total = 0;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.CanonicalPartSetHeader",
                     a::Field(1, "hash", &CanonicalPartSetHeader::Hash),
                     a::Field(2, "total", &CanonicalPartSetHeader::Total));
  }
};

struct CanonicalBlockID {
  libs::bytes::HexBytes Hash;
  CanonicalPartSetHeader PartsHeader;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.CanonicalBlockID", a::Field(1, "hash", &CanonicalBlockID::Hash),
                     a::Field(2, "parts", &CanonicalBlockID::PartsHeader));
  }
};

// The type is the number of a SignedMsgType; a signer reading sign bytes back keeps any value.
struct CanonicalVote {
  uint8_t Type = 0;
  int64_t Height = 0;
  int64_t Round = 0;
  CanonicalBlockID BlockID;
  platform::gotext::Time Timestamp;
  std::string ChainID;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.CanonicalVote", a::Field(1, "type", &CanonicalVote::Type),
                     a::Field(2, "height", &CanonicalVote::Height).Fixed64(),
                     a::Field(3, "round", &CanonicalVote::Round).Fixed64(),
                     a::Field(4, "block_id", &CanonicalVote::BlockID),
                     a::Field(5, "timestamp", &CanonicalVote::Timestamp),
                     a::Field(6, "chain_id", &CanonicalVote::ChainID));
  }
};

struct CanonicalProposal {
  uint8_t Type = 0;
  int64_t Height = 0;
  int64_t Round = 0;
  int64_t POLRound = 0;
  CanonicalBlockID BlockID;
  platform::gotext::Time Timestamp;
  std::string ChainID;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.CanonicalProposal", a::Field(1, "type", &CanonicalProposal::Type),
                     a::Field(2, "height", &CanonicalProposal::Height).Fixed64(),
                     a::Field(3, "round", &CanonicalProposal::Round).Fixed64(),
                     a::Field(4, "pol_round", &CanonicalProposal::POLRound).Fixed64(),
                     a::Field(5, "block_id", &CanonicalProposal::BlockID),
                     a::Field(6, "timestamp", &CanonicalProposal::Timestamp),
                     a::Field(7, "chain_id", &CanonicalProposal::ChainID));
  }
};

CanonicalBlockID CanonicalizeBlockID(const BlockID& id);
CanonicalVote CanonicalizeVote(std::string_view chainID, const Vote& vote);
// The type is always the proposal type, whatever the proposal's own type holds.
CanonicalProposal CanonicalizeProposal(std::string_view chainID, const Proposal& proposal);

}  // namespace engine::types

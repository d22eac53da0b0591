// Votes and proposals: the signed messages of the consensus protocol, their basic validity
// rules and their sign bytes (the exact bytes a validator signs, rebuilt bit for bit by every
// node). Values; any thread may use its own copy.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/crypto/crypto.h"
#include "engine/types/block_id.h"
#include "platform/amino/fields.h"
#include "platform/bytes.h"
#include "platform/error.h"
#include "platform/gotext/time.h"

namespace engine::types {

using libs::bytes::HexBytes;

enum class SignedMsgType : uint8_t { kPrevote = 1, kPrecommit = 2, kProposal = 32 };

inline bool IsVoteTypeValid(SignedMsgType t) {
  return t == SignedMsgType::kPrevote || t == SignedMsgType::kPrecommit;
}

// The largest signature a vote, proposal or commit entry may carry.
inline constexpr size_t kMaxSignatureSize = 64;

// Vote errors, compared by identity of their texts.
const platform::Error& ErrVoteUnexpectedStep();
const platform::Error& ErrVoteInvalidValidatorIndex();
const platform::Error& ErrVoteInvalidValidatorAddress();
const platform::Error& ErrVoteInvalidSignature();
const platform::Error& ErrVoteNonDeterministicSignature();
const platform::Error& ErrVoteNil();

struct Vote {
  SignedMsgType Type = SignedMsgType{0};
  int64_t Height = 0;
  int64_t Round = 0;
  types::BlockID BlockID;
  platform::gotext::Time Timestamp;
  HexBytes ValidatorAddress;
  int64_t ValidatorIndex = 0;
  platform::Bytes Signature;

  // The length-prefixed encoding of the canonical vote {type, height, round, block id,
  // time-stamp, chain id}; address, index and signature are not signed.
  platform::Bytes SignBytes(std::string_view chainID) const;
  // ErrVoteInvalidValidatorAddress when the key is not the vote's signer,
  // ErrVoteInvalidSignature when the signature does not verify.
  platform::Result<void> Verify(std::string_view chainID, const crypto::PubKey& key) const;
  platform::Result<void> ValidateBasic() const;
  std::shared_ptr<Vote> Copy() const { return std::make_shared<Vote>(*this); }
  // "Vote{index:ADDR height/round/type(name) HASH SIG @ time}"; a vote of another type than
  // prevote or precommit raises platform::Panic("Unknown vote type").
  std::string String() const;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.Vote", a::Field(1, "type", &Vote::Type),
                     a::Field(2, "height", &Vote::Height), a::Field(3, "round", &Vote::Round),
                     a::Field(4, "block_id", &Vote::BlockID),
                     a::Field(5, "timestamp", &Vote::Timestamp),
                     a::Field(6, "validator_address", &Vote::ValidatorAddress),
                     a::Field(7, "validator_index", &Vote::ValidatorIndex),
                     a::Field(8, "signature", &Vote::Signature));
  }
};

using VotePtr = std::shared_ptr<const Vote>;

// "nil-Vote" for null.
std::string VoteString(const Vote* v);

struct Proposal {
  SignedMsgType Type = SignedMsgType::kProposal;
  int64_t Height = 0;
  int64_t Round = 0;
  int64_t POLRound = -1;
  types::BlockID BlockID;
  platform::gotext::Time Timestamp;
  platform::Bytes Signature;

  // The length-prefixed encoding of the canonical proposal (type always 32).
  platform::Bytes SignBytes(std::string_view chainID) const;
  platform::Result<void> ValidateBasic() const;
  std::string String() const;

  // The first field declares no JSON key, so its JSON form is keyed by the field's name.
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.Proposal", a::Field(1, "Type", &Proposal::Type),
                     a::Field(2, "height", &Proposal::Height), a::Field(3, "round", &Proposal::Round),
                     a::Field(4, "pol_round", &Proposal::POLRound),
                     a::Field(5, "block_id", &Proposal::BlockID),
                     a::Field(6, "timestamp", &Proposal::Timestamp),
                     a::Field(7, "signature", &Proposal::Signature));
  }
};

}  // namespace engine::types

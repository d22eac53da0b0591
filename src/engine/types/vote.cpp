#include "engine/types/vote.h"

#include <fmt/format.h>

#include "engine/types/canonical.h"
#include "engine/types/codec.h"
#include "engine/types/time/time.h"

namespace engine::types {

namespace {
using platform::Err;
}  // namespace

const platform::Error& ErrVoteUnexpectedStep() {
  static const auto* e = new platform::Error("unexpected step");
  return *e;
}
const platform::Error& ErrVoteInvalidValidatorIndex() {
  static const auto* e = new platform::Error("invalid validator index");
  return *e;
}
const platform::Error& ErrVoteInvalidValidatorAddress() {
  static const auto* e = new platform::Error("invalid validator address");
  return *e;
}
const platform::Error& ErrVoteInvalidSignature() {
  static const auto* e = new platform::Error("invalid signature");
  return *e;
}
const platform::Error& ErrVoteNonDeterministicSignature() {
  static const auto* e = new platform::Error("non-deterministic signature");
  return *e;
}
const platform::Error& ErrVoteNil() {
  static const auto* e = new platform::Error("nil vote");
  return *e;
}

platform::Bytes Vote::SignBytes(std::string_view chainID) const {
  return PlainCdc().MustMarshalBinaryLengthPrefixed(CanonicalizeVote(chainID, *this));
}

platform::Result<void> Vote::Verify(std::string_view chainID, const crypto::PubKey& key) const {
  if (key.Address() != ValidatorAddress) return Err(ErrVoteInvalidValidatorAddress());
  if (!key.VerifyBytes(SignBytes(chainID), Signature)) return Err(ErrVoteInvalidSignature());
  return {};
}

platform::Result<void> Vote::ValidateBasic() const {
  if (!IsVoteTypeValid(Type)) return Err("invalid Type");
  if (Height < 0) return Err("negative Height");
  if (Round < 0) return Err("negative Round");
  if (auto r = BlockID.ValidateBasic(); !r) {
    return Err(fmt::format("wrong BlockID: {}", r.error().Text()));
  }
  if (!BlockID.IsZero() && !BlockID.IsComplete()) {
    return Err(fmt::format("blockID must be either empty or complete, got: {}", BlockID.String()));
  }
  if (ValidatorAddress.size() != crypto::AddressSize) {
    return Err(fmt::format("expected ValidatorAddress size to be {} bytes, got {} bytes",
                           crypto::AddressSize, ValidatorAddress.size()));
  }
  if (ValidatorIndex < 0) return Err("negative ValidatorIndex");
  if (Signature.empty()) return Err("signature is missing");
  if (Signature.size() > kMaxSignatureSize) {
    return Err(fmt::format("signature is too big (max: {})", kMaxSignatureSize));
  }
  return {};
}

std::string Vote::String() const {
  std::string_view name;
  switch (Type) {
    case SignedMsgType::kPrevote:
      name = "Prevote";
      break;
    case SignedMsgType::kPrecommit:
      name = "Precommit";
      break;
    default:
      throw platform::Panic("Unknown vote type");
  }
  return fmt::format("Vote{{{}:{} {}/{:02d}/{}({}) {} {} @ {}}}", ValidatorIndex,
                     Fingerprint(ValidatorAddress), Height, Round, static_cast<int>(Type), name,
                     Fingerprint(BlockID.Hash), Fingerprint(Signature),
                     time::CanonicalTime(Timestamp));
}

std::string VoteString(const Vote* v) { return v ? v->String() : "nil-Vote"; }

platform::Bytes Proposal::SignBytes(std::string_view chainID) const {
  return PlainCdc().MustMarshalBinaryLengthPrefixed(CanonicalizeProposal(chainID, *this));
}

platform::Result<void> Proposal::ValidateBasic() const {
  if (Type != SignedMsgType::kProposal) return Err("invalid Type");
  if (Height < 0) return Err("negative Height");
  if (Round < 0) return Err("negative Round");
  if (POLRound < -1) return Err("negative POLRound (exception: -1)");
  if (auto r = BlockID.ValidateBasic(); !r) {
    return Err(fmt::format("wrong BlockID: {}", r.error().Text()));
  }
  if (!BlockID.IsComplete()) {
    return Err(fmt::format("expected a complete, non-empty BlockID, got: {}", BlockID.String()));
  }
  if (Signature.empty()) return Err("signature is missing");
  if (Signature.size() > kMaxSignatureSize) {
    return Err(fmt::format("signature is too big (max: {})", kMaxSignatureSize));
  }
  return {};
}

std::string Proposal::String() const {
  return fmt::format("Proposal{{{}/{} ({}, {}) {} @ {}}}", Height, Round, BlockID.String(),
                     POLRound, Fingerprint(Signature), time::CanonicalTime(Timestamp));
}

}  // namespace engine::types

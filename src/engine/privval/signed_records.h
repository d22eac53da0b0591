// The signer's views of the engine's votes and proposals: the canonical records their sign bytes
// encode, and the `SignTarget` adapters that let the file signer sign a `types::Vote` or a
// `types::Proposal` in place. An adapter refers to the record it was made for, which must outlive
// it; it belongs to the thread that signs.
#pragma once

#include <cstdint>
#include <string>

#include "engine/libs/bytes/hex_bytes.h"
#include "engine/privval/file_pv.h"
#include "engine/types/canonical.h"
#include "engine/types/vote.h"
#include "platform/gotext/time.h"

namespace engine::privval {

using types::CanonicalBlockID;
using types::CanonicalPartSetHeader;
using types::CanonicalProposal;
using types::CanonicalVote;

// Length-prefixed sign bytes read back into their canonical records; undecodable bytes raise
// platform::Panic with "<what> cannot be unmarshalled into vote: <error>" (or "... proposal"),
// `what` naming the bytes ("LastSignBytes" or "signBytes").
CanonicalVote DecodeCanonicalVote(platform::ByteView signBytes, const char* what);
CanonicalProposal DecodeCanonicalProposal(platform::ByteView signBytes, const char* what);

// Whether two sign byte strings differ at most in their time-stamps, and the time-stamp inside
// `lastSignBytes`. Votes are compared by their JSON forms and proposals by their length-prefixed
// encodings, both after giving the two records one and the same current time.
std::pair<platform::gotext::Time, bool> VotesOnlyDifferByTimestamp(platform::ByteView lastSignBytes,
                                                                   platform::ByteView newSignBytes);
std::pair<platform::gotext::Time, bool> ProposalsOnlyDifferByTimestamp(
    platform::ByteView lastSignBytes, platform::ByteView newSignBytes);

class VoteTarget final : public SignTarget {
 public:
  explicit VoteTarget(types::Vote& vote) : vote_(vote) {}
  int64_t Height() const override { return vote_.Height; }
  int64_t Round() const override { return vote_.Round; }
  // Raises "Unknown vote type" for a type other than prevote or precommit.
  int8_t Step() const override { return VoteToStep(static_cast<int>(vote_.Type)); }
  platform::Bytes SignBytes(const std::string& chainID) const override { return vote_.SignBytes(chainID); }
  bool OnlyTimestampDiffers(platform::ByteView lastSignBytes, platform::ByteView newSignBytes) const override {
    return VotesOnlyDifferByTimestamp(lastSignBytes, newSignBytes).second;
  }
  void SetTimestampFrom(platform::ByteView lastSignBytes) override {
    vote_.Timestamp = DecodeCanonicalVote(lastSignBytes, "LastSignBytes").Timestamp;
  }
  void SetSignature(platform::Bytes signature) override { vote_.Signature = std::move(signature); }

 private:
  types::Vote& vote_;
};

class ProposalTarget final : public SignTarget {
 public:
  explicit ProposalTarget(types::Proposal& proposal) : proposal_(proposal) {}
  int64_t Height() const override { return proposal_.Height; }
  int64_t Round() const override { return proposal_.Round; }
  int8_t Step() const override { return stepPropose; }
  platform::Bytes SignBytes(const std::string& chainID) const override { return proposal_.SignBytes(chainID); }
  bool OnlyTimestampDiffers(platform::ByteView lastSignBytes, platform::ByteView newSignBytes) const override {
    return ProposalsOnlyDifferByTimestamp(lastSignBytes, newSignBytes).second;
  }
  void SetTimestampFrom(platform::ByteView lastSignBytes) override {
    proposal_.Timestamp = DecodeCanonicalProposal(lastSignBytes, "LastSignBytes").Timestamp;
  }
  void SetSignature(platform::Bytes signature) override { proposal_.Signature = std::move(signature); }

 private:
  types::Proposal& proposal_;
};

}  // namespace engine::privval

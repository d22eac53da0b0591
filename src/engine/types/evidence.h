// Evidence that a validator misbehaved. The one real kind is DuplicateVoteEvidence: two votes
// of one validator for the same height, round and type but different blocks. Every node hashes
// a block's evidence list into its header, so the encoding here is part of the consensus rules.
// Evidence values are immutable once made; any thread may read them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/crypto/crypto.h"
#include "engine/types/vote.h"
#include "platform/amino/codec.h"
#include "platform/amino/fields.h"
#include "platform/error.h"
#include "platform/gotext/time.h"

namespace engine::types {

inline constexpr std::string_view kDuplicateVoteEvidenceName = "zidudodaro/DuplicateVoteEvidence";

class Evidence : public platform::amino::Registered {
 public:
  // The accused validator's address.
  virtual platform::Bytes Address() const = 0;
  // The encoding hashed into blocks.
  virtual platform::Bytes Bytes() const = 0;
  virtual bool Equal(const Evidence& other) const = 0;
  virtual platform::Bytes Hash() const = 0;
  virtual int64_t Height() const = 0;
  virtual std::string String() const = 0;
  virtual platform::gotext::Time Time() const = 0;
  virtual platform::Result<void> ValidateBasic() const = 0;
  // Checks the signatures against `key`, the accused validator's key in the caller's set.
  virtual platform::Result<void> Verify(std::string_view chainID, const crypto::PubKey& key) const = 0;
};

using EvidencePtr = std::shared_ptr<const Evidence>;

class DuplicateVoteEvidence final : public Evidence {
 public:
  crypto::PubKeyPtr PubKey;
  VotePtr VoteA;
  VotePtr VoteB;

  platform::Bytes Address() const override;
  // The registered name's prefix bytes, then {1: key, 2: VoteA, 3: VoteB}.
  platform::Bytes Bytes() const override;
  bool Equal(const Evidence& other) const override;
  platform::Bytes Hash() const override;
  int64_t Height() const override { return VoteA->Height; }
  std::string String() const override;
  platform::gotext::Time Time() const override { return VoteA->Timestamp; }
  platform::Result<void> ValidateBasic() const override;
  platform::Result<void> Verify(std::string_view chainID, const crypto::PubKey& key) const override;

  // No JSON keys are declared, so the JSON form uses the member names.
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.DuplicateVoteEvidence",
                     a::Field(1, "PubKey", &DuplicateVoteEvidence::PubKey),
                     a::Field(2, "VoteA", &DuplicateVoteEvidence::VoteA),
                     a::Field(3, "VoteB", &DuplicateVoteEvidence::VoteB));
  }
};

// Registers the Evidence interface and DuplicateVoteEvidence under its name. MockEvidence is
// left unregistered: only the application-interface conversion knows it.
void RegisterEvidences(platform::amino::Codec& cdc);

// Evidence of the two votes ordered by block key (the smaller key first; on equal keys the
// second argument first), or null when a vote is null.
std::shared_ptr<DuplicateVoteEvidence> NewDuplicateVoteEvidence(crypto::PubKeyPtr key, VotePtr v1,
                                                                 VotePtr v2);

// A minimal kind known only to the application-interface conversion.
class MockEvidence final : public Evidence {
 public:
  int64_t EvidenceHeight = 0;
  platform::gotext::Time EvidenceTime;
  platform::Bytes EvidenceAddress;

  platform::Bytes Address() const override { return EvidenceAddress; }
  platform::Bytes Bytes() const override;
  bool Equal(const Evidence& other) const override;
  platform::Bytes Hash() const override { return Bytes(); }
  int64_t Height() const override { return EvidenceHeight; }
  std::string String() const override;
  platform::gotext::Time Time() const override { return EvidenceTime; }
  platform::Result<void> ValidateBasic() const override { return {}; }
  platform::Result<void> Verify(std::string_view, const crypto::PubKey&) const override { return {}; }
};

using EvidenceList = std::vector<EvidencePtr>;

// Merkle root over the members' Bytes.
platform::Bytes EvidenceListHash(const EvidenceList& list);
bool EvidenceListHas(const EvidenceList& list, const Evidence& ev);
// Each member's text followed by two tabs.
std::string EvidenceListString(const EvidenceList& list);

// "Invalid evidence: <error>. Evidence: <evidence>".
platform::Error ErrEvidenceInvalid(const Evidence& ev, const platform::Error& err);
// "Too much evidence: Max N, got M".
platform::Error ErrEvidenceOverflow(int64_t maxNum, int64_t gotNum);
// "Conflicting votes from validator ADDRESS".
platform::Error ErrVoteConflictingVotes(const DuplicateVoteEvidence& ev);

}  // namespace engine::types

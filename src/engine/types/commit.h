// Commits: the proof that a block was finalised, one entry per member of the validator set (in
// the set's order) holding its precommit signature or marking it absent. Every precommit can
// be rebuilt from a commit (GetVote).
//
// A commit is read-only once made and is read by several threads; its two lazy caches (the
// hash and the bit array of who signed) are filled under the commit's own mutex, so concurrent
// first uses are safe and compute the value once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/amino/fields.h"
#include "engine/libs/bits/bit_array.h"
#include "engine/types/block_id.h"
#include "engine/types/vote.h"
#include "platform/error.h"
#include "platform/gotext/time.h"

namespace engine::types {

enum class BlockIDFlag : uint8_t { kAbsent = 1, kCommit = 2, kNil = 3 };

struct CommitSig {
  BlockIDFlag Flag = BlockIDFlag::kAbsent;
  HexBytes ValidatorAddress;
  platform::gotext::Time Timestamp;
  platform::Bytes Signature;

  // The entry of a validator that did not precommit.
  static CommitSig NewAbsent() { return CommitSig{}; }
  bool ForBlock() const { return Flag == BlockIDFlag::kCommit; }
  bool Absent() const { return Flag == BlockIDFlag::kAbsent; }
  // The commit's block id for flag 2, the zero id for flags 1 and 3; another flag raises.
  types::BlockID BlockID(const types::BlockID& commitBlockID) const;
  platform::Result<void> ValidateBasic() const;
  // "CommitSig{SIG by ADDR on flag @ time}".
  std::string String() const;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.CommitSig", a::Field(1, "block_id_flag", &CommitSig::Flag),
                     a::Field(2, "validator_address", &CommitSig::ValidatorAddress),
                     a::Field(3, "timestamp", &CommitSig::Timestamp),
                     a::Field(4, "signature", &CommitSig::Signature));
  }
};

// The commit entry for a vote: absent for null, flag 2 for a complete block id, flag 3 for the
// zero id; another block id raises (votes reach this only after ValidateBasic).
CommitSig CommitSigFromVote(const Vote* vote);

class Commit {
 public:
  int64_t Height = 0;
  int64_t Round = 0;
  types::BlockID BlockID;
  std::vector<CommitSig> Signatures;

  Commit() = default;
  Commit(int64_t height, int64_t round, types::BlockID id, std::vector<CommitSig> sigs)
      : Height(height), Round(round), BlockID(std::move(id)), Signatures(std::move(sigs)) {}
  // Copies the recorded fields; the copy computes its own caches.
  Commit(const Commit& o) : Height(o.Height), Round(o.Round), BlockID(o.BlockID), Signatures(o.Signatures) {}
  // Takes the recorded fields of `o` and forgets the cached hash and bit array, which belonged
  // to the old fields. Decoders fill a commit this way; a commit shared with other threads is
  // never assigned to.
  Commit& operator=(const Commit& o);

  // The precommit of entry i (i < Size), rebuilt.
  std::shared_ptr<Vote> GetVote(int64_t valIdx) const;
  std::shared_ptr<Vote> GetByIndex(int64_t valIdx) const { return GetVote(valIdx); }
  // The bytes validator valIdx signed.
  platform::Bytes VoteSignBytes(std::string_view chainID, int64_t valIdx) const;
  SignedMsgType Type() const { return SignedMsgType::kPrecommit; }
  int64_t GetHeight() const { return Height; }
  int64_t GetRound() const { return Round; }
  int64_t Size() const { return static_cast<int64_t>(Signatures.size()); }
  bool IsCommit() const { return !Signatures.empty(); }
  // Bit i set when entry i is not absent; null (and not cached) for no entries.
  libs::bits::BitArrayPtr BitArray() const;
  platform::Result<void> ValidateBasic() const;
  // Merkle root over the entries' encodings; cached once computed and not empty.
  platform::Bytes Hash() const;
  std::string StringIndented(std::string_view indent) const;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.Commit", a::Field(1, "height", &Commit::Height),
                     a::Field(2, "round", &Commit::Round),
                     a::Field(3, "block_id", &Commit::BlockID),
                     a::Field(4, "signatures", &Commit::Signatures));
  }

 private:
  mutable std::mutex cacheMu_;
  mutable platform::Bytes hash_;
  mutable libs::bits::BitArrayPtr bitArray_;
};

using CommitPtr = std::shared_ptr<const Commit>;

// "nil-Commit" for null.
std::string CommitStringIndented(const Commit* c, std::string_view indent);
// The hash of a possibly absent commit (empty for null).
platform::Bytes CommitHash(const Commit* c);

// Errors of commit verification. Their kind is carried by a code in the "types" codespace, so
// that Error::Is matches any two errors of the same kind.
platform::Error ErrInvalidCommitHeight(int64_t expected, int64_t actual);
platform::Error ErrInvalidCommitSignatures(int64_t expected, int64_t actual);
platform::Error ErrNotEnoughVotingPowerSigned(int64_t got, int64_t needed);
bool IsErrNotEnoughVotingPowerSigned(const platform::Error& e);

}  // namespace engine::types

// VoteSet: the votes of one height, round and type against one validator set. It verifies each
// vote, keeps one vote per validator, tallies power per block, finds the first block with more
// than two thirds of the power, turns double votes into evidence, honours peers' claims of a
// majority elsewhere, and makes the commit of a precommit majority.
//
// Every operation that reads or changes the votes holds the set's mutex for its whole run; the
// fixed fields (chain id, height, round, type, the validator set) are read without it. The
// validator set is shared and only read: its total power is taken once at construction.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/libs/bits/bit_array.h"
#include "engine/types/commit.h"
#include "engine/types/evidence.h"
#include "engine/types/validator_set.h"
#include "engine/types/vote.h"
#include "platform/concurrency/mutex.h"

namespace engine::types {

struct AddVoteResult {
  bool added = false;
  // Why the vote was refused or conflicts; absent for an added vote or a duplicate.
  std::optional<platform::Error> error;
  // For a conflicting vote (error "Conflicting votes from validator ..."): the evidence of the
  // validator's two votes.
  std::shared_ptr<DuplicateVoteEvidence> conflict;
};

class VoteSet {
 public:
  // A height of 0 raises platform::Panic.
  VoteSet(std::string chainID, int64_t height, int64_t round, SignedMsgType type,
          std::shared_ptr<ValidatorSet> valSet);
  VoteSet(const VoteSet&) = delete;
  VoteSet& operator=(const VoteSet&) = delete;

  const std::string& ChainID() const { return chainID_; }
  int64_t GetHeight() const { return height_; }
  int64_t GetRound() const { return round_; }
  SignedMsgType Type() const { return type_; }
  int64_t Size() const { return valSet_->Size(); }

  AddVoteResult AddVote(VotePtr vote);
  // Records a peer's claim that blockID has +2/3; a different claim by the same peer fails.
  platform::Result<void> SetPeerMaj23(const std::string& peerID, const BlockID& blockID);

  libs::bits::BitArrayPtr BitArray() const;
  libs::bits::BitArrayPtr BitArrayByBlockID(const BlockID& blockID) const;
  // The vote in slot index (0 <= index < Size), or null.
  VotePtr GetByIndex(int64_t index) const;
  // The vote of the member with this address, or null; an address outside the validator set
  // raises platform::Panic.
  VotePtr GetByAddress(platform::ByteView address) const;
  bool HasTwoThirdsMajority() const;
  bool IsCommit() const;
  bool HasTwoThirdsAny() const;
  bool HasAll() const;
  std::optional<BlockID> TwoThirdsMajority() const;
  // The commit of a precommit set with a majority; otherwise raises platform::Panic.
  std::shared_ptr<Commit> MakeCommit() const;

  std::string String() const { return StringIndented(""); }
  std::string StringIndented(std::string_view indent) const;
  std::string StringShort() const;
  std::string BitArrayString() const;
  std::vector<std::string> VoteStrings() const;
  std::string MarshalJSON() const;

 private:
  struct BlockVotes {
    bool peerMaj23 = false;
    libs::bits::BitArrayPtr bitArray;
    std::vector<VotePtr> votes;
    int64_t sum = 0;
  };
  BlockVotes NewBlockVotes(bool peerMaj23) const;
  VotePtr getVote(int64_t valIndex, const std::string& blockKey) const REQUIRES(mu_);
  std::pair<bool, VotePtr> addVerifiedVote(const VotePtr& vote, const std::string& blockKey,
                                           int64_t power) REQUIRES(mu_);
  std::vector<std::string> voteStrings() const REQUIRES(mu_);
  std::string bitArrayString() const REQUIRES(mu_);
  std::string peerMaj23sString() const REQUIRES(mu_);
  double sumTotalFrac() const REQUIRES(mu_);

  const std::string chainID_;
  const int64_t height_;
  const int64_t round_;
  const SignedMsgType type_;
  const std::shared_ptr<ValidatorSet> valSet_;
  const int64_t totalPower_;

  mutable platform::concurrency::Mutex mu_;
  libs::bits::BitArrayPtr votesBitArray_ GUARDED_BY(mu_);
  std::vector<VotePtr> votes_ GUARDED_BY(mu_);
  int64_t sum_ GUARDED_BY(mu_) = 0;
  std::optional<BlockID> maj23_ GUARDED_BY(mu_);
  std::unordered_map<std::string, BlockVotes> votesByBlock_ GUARDED_BY(mu_);
  std::map<std::string, BlockID> peerMaj23s_ GUARDED_BY(mu_);
};

// A precommit vote set for the commit's height and round holding every non-absent entry; a
// commit that cannot be rebuilt (an entry that does not verify) raises platform::Panic.
std::shared_ptr<VoteSet> CommitToVoteSet(const std::string& chainID, const Commit& commit,
                                         std::shared_ptr<ValidatorSet> valSet);

}  // namespace engine::types

// ValidatorSet: the committee of one height, sorted by address, with the weighted round-robin
// proposer rotation, the validators hash and change sets (additions, power changes, removals).
//
// A set has no lock: its owner serialises every call, including the readers that fill caches
// (GetProposer, TotalVotingPower, StringIndented). Lookups hand out copies of members. Changes
// are applied to a copy the caller owns; a refused change set leaves the set as it was.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/types/validator.h"
#include "platform/error.h"

namespace engine::types {

class ValidatorSet {
 public:
  // Members, ascending by address, no two alike. Public for the codecs; change them only
  // through UpdateWithChangeSet.
  std::vector<ValidatorPtr> Validators;
  // The winner of the last advance; null until computed.
  ValidatorPtr Proposer;

  // The stored form (chain state): the members and the proposer; the total is recomputed.
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.ValidatorSet", a::Field(1, "validators", &ValidatorSet::Validators),
                     a::Field(2, "proposer", &ValidatorSet::Proposer));
  }

  // A set made from `vals` as a change set without removals, advanced once when not empty.
  // A refused list raises platform::Panic("cannot create validator set: <error>").
  static std::shared_ptr<ValidatorSet> New(const std::vector<ValidatorPtr>& vals);

  bool IsNilOrEmpty() const { return Validators.empty(); }
  int64_t Size() const { return static_cast<int64_t>(Validators.size()); }
  bool HasAddress(platform::ByteView address) const;
  // (index, copy) or (-1, null).
  std::pair<int64_t, ValidatorPtr> GetByAddress(platform::ByteView address) const;
  // (address, copy) or (empty, null) for an index outside 0..Size-1.
  std::pair<Bytes, ValidatorPtr> GetByIndex(int64_t index) const;
  // The sum of the powers, computed once and cached.
  int64_t TotalVotingPower();
  // A copy of the proposer (computed from the priorities when unknown); null for an empty set.
  ValidatorPtr GetProposer();
  // Advances the rotation `times` (>= 1) steps in place. Empty sets and times < 1 raise.
  void IncrementProposerPriority(int64_t times);
  std::shared_ptr<ValidatorSet> CopyIncrementProposerPriority(int64_t times) const;
  // Squeezes the spread of priorities to at most diffMax (nothing when diffMax <= 0).
  void RescalePriorities(int64_t diffMax);
  // Copies of all members; the total and the proposer reference are carried over.
  std::shared_ptr<ValidatorSet> Copy() const;
  // Merkle root over the members' hash inputs; empty for no members.
  Bytes Hash() const;
  // Calls fn(index, copy) in order until it returns true.
  void Iterate(const std::function<bool(int64_t, const ValidatorPtr&)>& fn) const;
  std::string String() { return StringIndented(""); }
  std::string StringIndented(std::string_view indent);

  // Applies a change set (power 0 removes) in place; on error nothing changes.
  platform::Result<void> UpdateWithChangeSet(const std::vector<ValidatorPtr>& changes);

 private:
  platform::Result<void> updateWithChangeSet(const std::vector<ValidatorPtr>& changes,
                                             bool allowDeletes);
  void updateTotalVotingPower();
  ValidatorPtr incrementProposerPriority();
  void shiftByAvgProposerPriority();
  ValidatorPtr findProposer() const;

  int64_t totalVotingPower_ = 0;
};

// "nil-ValidatorSet" for null, else s->StringIndented(indent).
std::string ValidatorSetString(ValidatorSet* s, std::string_view indent = "");

}  // namespace engine::types

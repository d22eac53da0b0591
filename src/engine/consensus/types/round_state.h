// Where the consensus engine stands: the step enumeration, the node's own round state (owned and
// changed only by the consensus routine, under its lock), its compact summary, and the event
// records filled from it. Plain records: readers outside the consensus routine work on a copy
// (the blocks, part sets and vote sets it points to are shared and guard themselves).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>
#include <string>
#include <string_view>

#include "engine/consensus/types/height_vote_set.h"
#include "engine/libs/bits/bit_array.h"
#include "engine/types/block.h"
#include "engine/types/events.h"
#include "engine/types/part_set.h"
#include "engine/types/validator_set.h"
#include "engine/types/vote.h"
#include "engine/types/vote_set.h"
#include "platform/amino/fields.h"
#include "platform/bytes.h"
#include "platform/error.h"
#include "platform/gotext/time.h"

namespace engine::consensus::types {

enum class RoundStepType : uint8_t {
  kNewHeight = 1,
  kNewRound = 2,
  kPropose = 3,
  kPrevote = 4,
  kPrevoteWait = 5,
  kPrecommit = 6,
  kPrecommitWait = 7,
  kCommit = 8,
};

inline bool IsValid(RoundStepType s) { return uint8_t(s) >= 1 && uint8_t(s) <= 8; }
// "RoundStepNewHeight" ... "RoundStepCommit"; "RoundStepUnknown" for any other value.
std::string StepString(RoundStepType s);

// A bit array as it travels in a binary record: its length and its 64-bit words.
struct BitArrayWire {
  int64_t Bits = 0;
  std::vector<uint64_t> Elems;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("bits.BitArray", a::Field(1, "bits", &BitArrayWire::Bits),
                     a::Field(2, "elems", &BitArrayWire::Elems));
  }
};
std::shared_ptr<BitArrayWire> ToWire(const libs::bits::BitArray* a);
// Null for a missing array or one whose words do not cover its length.
libs::bits::BitArrayPtr FromWire(const BitArrayWire* w);
int64_t WireSize(const BitArrayWire* w);

struct RoundStateSimple {
  std::string HeightRoundStep;
  platform::gotext::Time StartTime;
  libs::bytes::HexBytes ProposalBlockHash;
  libs::bytes::HexBytes LockedBlockHash;
  libs::bytes::HexBytes ValidBlockHash;
  std::string Votes;  // the height vote set's JSON, embedded as is
  engine::types::ValidatorInfo Proposer;

  // The Amino binary form (the embedded vote-set JSON travels as bytes). Size is the length of
  // the encoding; MarshalTo copies at most buf.size() bytes and returns how many, or -1 with
  // the error when encoding fails.
  int Size() const;
  platform::Result<platform::Bytes> Marshal() const;
  std::pair<int, std::optional<platform::Error>> MarshalTo(std::span<uint8_t> buf) const;
  platform::Result<void> Unmarshal(platform::ByteView bz);
};

struct RoundState {
  int64_t Height = 0;
  int64_t Round = 0;
  RoundStepType Step = RoundStepType{0};
  platform::gotext::Time StartTime;
  platform::gotext::Time CommitTime;
  std::shared_ptr<engine::types::ValidatorSet> Validators;
  std::shared_ptr<engine::types::Proposal> Proposal;
  std::shared_ptr<engine::types::Block> ProposalBlock;
  std::shared_ptr<engine::types::PartSet> ProposalBlockParts;
  int64_t LockedRound = -1;
  std::shared_ptr<engine::types::Block> LockedBlock;
  std::shared_ptr<engine::types::PartSet> LockedBlockParts;
  int64_t ValidRound = -1;
  std::shared_ptr<engine::types::Block> ValidBlock;
  std::shared_ptr<engine::types::PartSet> ValidBlockParts;
  std::shared_ptr<HeightVoteSet> Votes;
  int64_t CommitRound = -1;
  std::shared_ptr<engine::types::VoteSet> LastCommit;
  std::shared_ptr<engine::types::ValidatorSet> LastValidators;
  bool TriggeredTimeoutPrecommit = false;

  // "h/r/s" with the step as its number.
  std::string HeightRoundStepText() const;
  RoundStateSimple Simple() const;
  engine::types::EventDataNewRound NewRoundEvent() const;
  engine::types::EventDataCompleteProposal CompleteProposalEvent() const;
  engine::types::EventDataRoundState RoundStateEvent() const;
  // "RoundState{H:%v R:%v S:%v ST:%v}".
  std::string StringShort() const;
  std::string String() const { return StringIndented(""); }
  // The multi-line text: one line per field group, nested records indented two more blanks.
  std::string StringIndented(std::string_view indent) const;
  // The JSON served by "dump_consensus_state": fields in record order, nested engine records in
  // their own JSON forms, the votes through the height vote set's JSON.
  platform::Result<std::string> MarshalJSON() const;
};

// What this node knows of one peer's round. The bit arrays are shared (they guard themselves);
// a copy of the record points at the same arrays.
struct PeerRoundState {
  int64_t Height = 0;
  int64_t Round = -1;
  RoundStepType Step = RoundStepType{0};
  platform::gotext::Time StartTime;
  bool Proposal = false;
  engine::types::PartSetHeader ProposalBlockPartsHeader;
  libs::bits::BitArrayPtr ProposalBlockParts;
  int64_t ProposalPOLRound = -1;
  libs::bits::BitArrayPtr ProposalPOL;
  libs::bits::BitArrayPtr Prevotes;
  libs::bits::BitArrayPtr Precommits;
  int64_t LastCommitRound = -1;
  libs::bits::BitArrayPtr LastCommit;
  int64_t CatchupCommitRound = -1;
  libs::bits::BitArrayPtr CatchupCommit;

  std::string String() const { return StringIndented(""); }
  std::string StringIndented(std::string_view indent) const;
  // The JSON object of the record (keys "height" ... "catchup_commit").
  platform::Result<std::string> MarshalJSON() const;

  // The Amino binary form, with the same contract as RoundStateSimple's.
  int Size() const;
  platform::Result<platform::Bytes> Marshal() const;
  std::pair<int, std::optional<platform::Error>> MarshalTo(std::span<uint8_t> buf) const;
  platform::Result<void> Unmarshal(platform::ByteView bz);
};

}  // namespace engine::consensus::types

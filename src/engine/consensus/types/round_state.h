// Where the consensus engine stands: the step enumeration, the node's own round state (owned and
// changed only by the consensus routine, under its lock), its compact summary, and the event
// records filled from it. Plain records: readers outside the consensus routine work on a copy
// (the blocks, part sets and vote sets it points to are shared and guard themselves).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/consensus/types/height_vote_set.h"
#include "engine/types/block.h"
#include "engine/types/events.h"
#include "engine/types/part_set.h"
#include "engine/types/validator_set.h"
#include "engine/types/vote.h"
#include "engine/types/vote_set.h"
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

struct RoundStateSimple {
  std::string HeightRoundStep;
  platform::gotext::Time StartTime;
  libs::bytes::HexBytes ProposalBlockHash;
  libs::bytes::HexBytes LockedBlockHash;
  libs::bytes::HexBytes ValidBlockHash;
  std::string Votes;  // the height vote set's JSON, embedded as is
  engine::types::ValidatorInfo Proposer;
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
};

}  // namespace engine::consensus::types

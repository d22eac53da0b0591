#include "engine/consensus/types/round_state.h"

#include <fmt/format.h>

namespace engine::consensus::types {

std::string StepString(RoundStepType s) {
  switch (s) {
    case RoundStepType::kNewHeight:
      return "RoundStepNewHeight";
    case RoundStepType::kNewRound:
      return "RoundStepNewRound";
    case RoundStepType::kPropose:
      return "RoundStepPropose";
    case RoundStepType::kPrevote:
      return "RoundStepPrevote";
    case RoundStepType::kPrevoteWait:
      return "RoundStepPrevoteWait";
    case RoundStepType::kPrecommit:
      return "RoundStepPrecommit";
    case RoundStepType::kPrecommitWait:
      return "RoundStepPrecommitWait";
    case RoundStepType::kCommit:
      return "RoundStepCommit";
  }
  return "RoundStepUnknown";
}

std::string RoundState::HeightRoundStepText() const {
  return fmt::format("{}/{}/{}", Height, Round, uint8_t(Step));
}

namespace {
libs::bytes::HexBytes HashOf(const std::shared_ptr<engine::types::Block>& b) {
  if (!b) return {};
  return libs::bytes::HexBytes(b->Hash());
}

engine::types::ValidatorInfo ProposerInfo(const std::shared_ptr<engine::types::ValidatorSet>& vals) {
  engine::types::ValidatorInfo info;
  if (!vals || vals->IsNilOrEmpty()) return info;
  auto p = vals->GetProposer();
  if (!p) return info;
  info.Address = p->Address;
  info.Index = vals->GetByAddress(p->Address).first;
  return info;
}
}  // namespace

RoundStateSimple RoundState::Simple() const {
  RoundStateSimple s;
  s.HeightRoundStep = HeightRoundStepText();
  s.StartTime = StartTime;
  s.ProposalBlockHash = HashOf(ProposalBlock);
  s.LockedBlockHash = HashOf(LockedBlock);
  s.ValidBlockHash = HashOf(ValidBlock);
  s.Votes = Votes ? Votes->MarshalJSON() : "null";
  s.Proposer = ProposerInfo(Validators);
  return s;
}

engine::types::EventDataNewRound RoundState::NewRoundEvent() const {
  engine::types::EventDataNewRound e;
  e.Height = Height;
  e.Round = Round;
  e.Step = StepString(Step);
  e.Proposer = ProposerInfo(Validators);
  return e;
}

engine::types::EventDataCompleteProposal RoundState::CompleteProposalEvent() const {
  engine::types::EventDataCompleteProposal e;
  e.Height = Height;
  e.Round = Round;
  e.Step = StepString(Step);
  e.BlockID.Hash = HashOf(ProposalBlock);
  e.BlockID.PartsHeader = engine::types::PartSetHeaderOf(ProposalBlockParts.get());
  return e;
}

engine::types::EventDataRoundState RoundState::RoundStateEvent() const {
  engine::types::EventDataRoundState e;
  e.Height = Height;
  e.Round = Round;
  e.Step = StepString(Step);
  return e;
}

std::string RoundState::StringShort() const {
  return fmt::format("RoundState{{H:{} R:{} S:{} ST:{}}}", Height, Round, StepString(Step), StartTime.String());
}

}  // namespace engine::consensus::types

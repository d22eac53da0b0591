#include "engine/consensus/types/round_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "engine/types/codec.h"
#include "platform/amino/amino.h"
#include "platform/json/writer.h"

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

std::shared_ptr<BitArrayWire> ToWire(const libs::bits::BitArray* a) {
  if (!a) return nullptr;
  auto w = std::make_shared<BitArrayWire>();
  w->Bits = a->Size();
  w->Elems.assign(static_cast<size_t>((w->Bits + 63) / 64), 0);
  for (int64_t i = 0; i < w->Bits; ++i) {
    if (a->GetIndex(i)) w->Elems[static_cast<size_t>(i / 64)] |= uint64_t(1) << (i % 64);
  }
  return w;
}

libs::bits::BitArrayPtr FromWire(const BitArrayWire* w) {
  if (!w || w->Bits <= 0) return nullptr;
  // The words must cover the declared length exactly: a peer's length alone never decides
  // how much memory is taken.
  if (static_cast<int64_t>(w->Elems.size()) != (w->Bits + 63) / 64) return nullptr;
  auto a = libs::bits::NewBitArray(w->Bits);
  for (int64_t i = 0; i < w->Bits; ++i) {
    if (w->Elems[static_cast<size_t>(i / 64)] >> (i % 64) & 1) a->SetIndex(i, true);
  }
  return a;
}

int64_t WireSize(const BitArrayWire* w) { return w ? w->Bits : 0; }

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

namespace {

using platform::Result;

// The package codec: the engine's block records, for the binary forms of the records here.
const platform::amino::Codec& PackageCdc() {
  static const platform::amino::Codec* cdc = [] {
    auto* c = new platform::amino::Codec();
    engine::types::RegisterBlockAmino(*c);
    c->Seal();
    return c;
  }();
  return *cdc;
}


std::string TimeJSON(const platform::gotext::Time& t) {
  return t.UTC().Format("2006-01-02T15:04:05.999999999Z07:00");
}

struct RoundStateSimpleWire {
  std::string HeightRoundStep;
  platform::gotext::Time StartTime;
  libs::bytes::HexBytes ProposalBlockHash;
  libs::bytes::HexBytes LockedBlockHash;
  libs::bytes::HexBytes ValidBlockHash;
  platform::Bytes Votes;
  engine::types::ValidatorInfo Proposer;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.RoundStateSimple", a::Field(1, "height/round/step", &RoundStateSimpleWire::HeightRoundStep),
                     a::Field(2, "start_time", &RoundStateSimpleWire::StartTime),
                     a::Field(3, "proposal_block_hash", &RoundStateSimpleWire::ProposalBlockHash),
                     a::Field(4, "locked_block_hash", &RoundStateSimpleWire::LockedBlockHash),
                     a::Field(5, "valid_block_hash", &RoundStateSimpleWire::ValidBlockHash),
                     a::Field(6, "height_vote_set", &RoundStateSimpleWire::Votes),
                     a::Field(7, "proposer", &RoundStateSimpleWire::Proposer));
  }
};

struct PeerRoundStateWire {
  int64_t Height = 0;
  int64_t Round = 0;
  RoundStepType Step = RoundStepType{0};
  platform::gotext::Time StartTime;
  bool Proposal = false;
  engine::types::PartSetHeader ProposalBlockPartsHeader;
  std::shared_ptr<BitArrayWire> ProposalBlockParts;
  int64_t ProposalPOLRound = 0;
  std::shared_ptr<BitArrayWire> ProposalPOL;
  std::shared_ptr<BitArrayWire> Prevotes;
  std::shared_ptr<BitArrayWire> Precommits;
  int64_t LastCommitRound = 0;
  std::shared_ptr<BitArrayWire> LastCommit;
  int64_t CatchupCommitRound = 0;
  std::shared_ptr<BitArrayWire> CatchupCommit;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using W = PeerRoundStateWire;
    return a::Fields("types.PeerRoundState", a::Field(1, "height", &W::Height), a::Field(2, "round", &W::Round),
                     a::Field(3, "step", &W::Step), a::Field(4, "start_time", &W::StartTime),
                     a::Field(5, "proposal", &W::Proposal),
                     a::Field(6, "proposal_block_parts_header", &W::ProposalBlockPartsHeader),
                     a::Field(7, "proposal_block_parts", &W::ProposalBlockParts),
                     a::Field(8, "proposal_pol_round", &W::ProposalPOLRound),
                     a::Field(9, "proposal_pol", &W::ProposalPOL), a::Field(10, "prevotes", &W::Prevotes),
                     a::Field(11, "precommits", &W::Precommits),
                     a::Field(12, "last_commit_round", &W::LastCommitRound),
                     a::Field(13, "last_commit", &W::LastCommit),
                     a::Field(14, "catchup_commit_round", &W::CatchupCommitRound),
                     a::Field(15, "catchup_commit", &W::CatchupCommit));
  }
};

RoundStateSimpleWire SimpleRecord(const RoundStateSimple& s) {
  RoundStateSimpleWire w;
  w.HeightRoundStep = s.HeightRoundStep;
  w.StartTime = s.StartTime;
  w.ProposalBlockHash = s.ProposalBlockHash;
  w.LockedBlockHash = s.LockedBlockHash;
  w.ValidBlockHash = s.ValidBlockHash;
  w.Votes.assign(s.Votes.begin(), s.Votes.end());
  w.Proposer = s.Proposer;
  return w;
}

PeerRoundStateWire PeerRecord(const PeerRoundState& p) {
  PeerRoundStateWire w;
  w.Height = p.Height;
  w.Round = p.Round;
  w.Step = p.Step;
  w.StartTime = p.StartTime;
  w.Proposal = p.Proposal;
  w.ProposalBlockPartsHeader = p.ProposalBlockPartsHeader;
  w.ProposalBlockParts = ToWire(p.ProposalBlockParts.get());
  w.ProposalPOLRound = p.ProposalPOLRound;
  w.ProposalPOL = ToWire(p.ProposalPOL.get());
  w.Prevotes = ToWire(p.Prevotes.get());
  w.Precommits = ToWire(p.Precommits.get());
  w.LastCommitRound = p.LastCommitRound;
  w.LastCommit = ToWire(p.LastCommit.get());
  w.CatchupCommitRound = p.CatchupCommitRound;
  w.CatchupCommit = ToWire(p.CatchupCommit.get());
  return w;
}

// A bit array read from outside bytes: absent stays absent; a present one must be whole.
Result<libs::bits::BitArrayPtr> ArrayFromWire(const std::shared_ptr<BitArrayWire>& w, std::string_view field) {
  if (!w || w->Bits == 0) return libs::bits::BitArrayPtr{};
  auto a = FromWire(w.get());
  if (!a) return platform::Err(fmt::format("{}: bit array of {} bits with {} words", field, w->Bits, w->Elems.size()));
  return a;
}

std::pair<int, std::optional<platform::Error>> CopyEncoding(const Result<platform::Bytes>& bz, std::span<uint8_t> buf) {
  if (!bz) return {-1, bz.error()};
  const size_t n = std::min(buf.size(), bz->size());
  if (n > 0) std::memcpy(buf.data(), bz->data(), n);
  return {static_cast<int>(n), std::nullopt};
}

}  // namespace

int RoundStateSimple::Size() const {
  auto bz = Marshal();
  return bz ? static_cast<int>(bz->size()) : 0;
}

Result<platform::Bytes> RoundStateSimple::Marshal() const { return PackageCdc().MarshalBinaryBare(SimpleRecord(*this)); }

std::pair<int, std::optional<platform::Error>> RoundStateSimple::MarshalTo(std::span<uint8_t> buf) const {
  return CopyEncoding(Marshal(), buf);
}

Result<void> RoundStateSimple::Unmarshal(platform::ByteView bz) {
  RoundStateSimpleWire w;
  if (auto r = PackageCdc().UnmarshalBinaryBare(bz, w); !r) return r;
  HeightRoundStep = std::move(w.HeightRoundStep);
  StartTime = w.StartTime;
  ProposalBlockHash = std::move(w.ProposalBlockHash);
  LockedBlockHash = std::move(w.LockedBlockHash);
  ValidBlockHash = std::move(w.ValidBlockHash);
  Votes.assign(w.Votes.begin(), w.Votes.end());
  Proposer = std::move(w.Proposer);
  return {};
}

int PeerRoundState::Size() const {
  auto bz = Marshal();
  return bz ? static_cast<int>(bz->size()) : 0;
}

Result<platform::Bytes> PeerRoundState::Marshal() const { return PackageCdc().MarshalBinaryBare(PeerRecord(*this)); }

std::pair<int, std::optional<platform::Error>> PeerRoundState::MarshalTo(std::span<uint8_t> buf) const {
  return CopyEncoding(Marshal(), buf);
}

Result<void> PeerRoundState::Unmarshal(platform::ByteView bz) {
  PeerRoundStateWire w;
  if (auto r = PackageCdc().UnmarshalBinaryBare(bz, w); !r) return r;
  PeerRoundState p;
  p.Height = w.Height;
  p.Round = w.Round;
  p.Step = w.Step;
  p.StartTime = w.StartTime;
  p.Proposal = w.Proposal;
  p.ProposalBlockPartsHeader = w.ProposalBlockPartsHeader;
  p.ProposalPOLRound = w.ProposalPOLRound;
  p.LastCommitRound = w.LastCommitRound;
  p.CatchupCommitRound = w.CatchupCommitRound;
  struct Slot {
    const std::shared_ptr<BitArrayWire>& wire;
    libs::bits::BitArrayPtr& out;
    std::string_view name;
  };
  const Slot slots[] = {{w.ProposalBlockParts, p.ProposalBlockParts, "proposal_block_parts"},
                        {w.ProposalPOL, p.ProposalPOL, "proposal_pol"},
                        {w.Prevotes, p.Prevotes, "prevotes"},
                        {w.Precommits, p.Precommits, "precommits"},
                        {w.LastCommit, p.LastCommit, "last_commit"},
                        {w.CatchupCommit, p.CatchupCommit, "catchup_commit"}};
  for (const auto& s : slots) {
    auto a = ArrayFromWire(s.wire, s.name);
    if (!a) return std::unexpected(a.error());
    s.out = std::move(*a);
  }
  *this = std::move(p);
  return {};
}

std::string PeerRoundState::StringIndented(std::string_view indent) const {
  using libs::bits::String;
  return fmt::format(
      "PeerRoundState{{\n{0}  {1}/{2}/{3} @{4}\n{0}  Proposal {5} -> {6}\n{0}  POL      {7} (round {8})\n"
      "{0}  Prevotes   {9}\n{0}  Precommits {10}\n{0}  LastCommit {11} (round {12})\n{0}  Catchup    {13} (round {14})\n"
      "{0}}}",
      indent, Height, Round, StepString(Step), StartTime.String(), ProposalBlockPartsHeader.String(),
      String(ProposalBlockParts.get()), String(ProposalPOL.get()), ProposalPOLRound, String(Prevotes.get()),
      String(Precommits.get()), String(LastCommit.get()), LastCommitRound, String(CatchupCommit.get()),
      CatchupCommitRound);
}

Result<std::string> PeerRoundState::MarshalJSON() const {
  platform::json::Writer w;
  auto bits = [&w](std::string_view key, const libs::bits::BitArrayPtr& a) {
    w.Key(key);
    w.Raw(libs::bits::MarshalJSON(a.get()));
  };
  w.BeginObject();
  w.Key("height");
  w.String(std::to_string(Height));
  w.Key("round");
  w.String(std::to_string(Round));
  w.Key("step");
  w.Uint(uint8_t(Step));
  w.Key("start_time");
  w.String(TimeJSON(StartTime));
  w.Key("proposal");
  w.Bool(Proposal);
  w.Key("proposal_block_parts_header");
  auto header = PackageCdc().MarshalJSON(ProposalBlockPartsHeader);
  if (!header) return std::unexpected(header.error());
  w.Raw(*header);
  bits("proposal_block_parts", ProposalBlockParts);
  w.Key("proposal_pol_round");
  w.String(std::to_string(ProposalPOLRound));
  bits("proposal_pol", ProposalPOL);
  bits("prevotes", Prevotes);
  bits("precommits", Precommits);
  w.Key("last_commit_round");
  w.String(std::to_string(LastCommitRound));
  bits("last_commit", LastCommit);
  w.Key("catchup_commit_round");
  w.String(std::to_string(CatchupCommitRound));
  bits("catchup_commit", CatchupCommit);
  w.EndObject();
  return w.Finish();
}

std::string RoundState::StringIndented(std::string_view indent) const {
  const std::string inner = std::string(indent) + "  ";
  const std::string proposal = Proposal ? Proposal->String() : "<nil>";
  return fmt::format(
      "RoundState{{\n{0}  H:{1} R:{2} S:{3}\n{0}  StartTime:     {4}\n{0}  CommitTime:    {5}\n"
      "{0}  Validators:    {6}\n{0}  Proposal:      {7}\n{0}  ProposalBlock: {8} {9}\n{0}  LockedRound:   {10}\n"
      "{0}  LockedBlock:   {11} {12}\n{0}  ValidRound:   {13}\n{0}  ValidBlock:   {14} {15}\n{0}  Votes:         {16}\n"
      "{0}  LastCommit:    {17}\n{0}  LastValidators:{18}\n{0}}}",
      indent, Height, Round, StepString(Step), StartTime.String(), CommitTime.String(),
      engine::types::ValidatorSetString(Validators.get(), inner), proposal,
      engine::types::PartSetStringShort(ProposalBlockParts.get()), engine::types::BlockStringShort(ProposalBlock.get()),
      LockedRound, engine::types::PartSetStringShort(LockedBlockParts.get()),
      engine::types::BlockStringShort(LockedBlock.get()), ValidRound,
      engine::types::PartSetStringShort(ValidBlockParts.get()), engine::types::BlockStringShort(ValidBlock.get()),
      Votes ? Votes->StringIndented(inner) : "nil-HeightVoteSet", engine::types::VoteSetStringShort(LastCommit.get()),
      engine::types::ValidatorSetString(LastValidators.get(), inner));
}

Result<std::string> RoundState::MarshalJSON() const {
  const auto& cdc = engine::types::Cdc();
  platform::json::Writer w;
  // A nested engine record in its own JSON form, or null when absent.
  auto record = [&](std::string_view key, const auto& ptr) -> Result<void> {
    w.Key(key);
    if (!ptr) {
      w.Null();
      return {};
    }
    auto text = cdc.MarshalJSON(*ptr);
    if (!text) return std::unexpected(text.error());
    w.Raw(*text);
    return {};
  };
  auto parts = [&](std::string_view key, const std::shared_ptr<engine::types::PartSet>& ps) {
    w.Key(key);
    if (ps) {
      w.Raw(ps->MarshalJSON());
    } else {
      w.Null();
    }
  };
  w.BeginObject();
  w.Key("height");
  w.String(std::to_string(Height));
  w.Key("round");
  w.String(std::to_string(Round));
  w.Key("step");
  w.Uint(uint8_t(Step));
  w.Key("start_time");
  w.String(TimeJSON(StartTime));
  w.Key("commit_time");
  w.String(TimeJSON(CommitTime));
  if (auto r = record("validators", Validators); !r) return std::unexpected(r.error());
  if (auto r = record("proposal", Proposal); !r) return std::unexpected(r.error());
  if (auto r = record("proposal_block", ProposalBlock); !r) return std::unexpected(r.error());
  parts("proposal_block_parts", ProposalBlockParts);
  w.Key("locked_round");
  w.String(std::to_string(LockedRound));
  if (auto r = record("locked_block", LockedBlock); !r) return std::unexpected(r.error());
  parts("locked_block_parts", LockedBlockParts);
  w.Key("valid_round");
  w.String(std::to_string(ValidRound));
  if (auto r = record("valid_block", ValidBlock); !r) return std::unexpected(r.error());
  parts("valid_block_parts", ValidBlockParts);
  w.Key("votes");
  w.Raw(Votes ? Votes->MarshalJSON() : "null");
  w.Key("commit_round");
  w.String(std::to_string(CommitRound));
  w.Key("last_commit");
  w.Raw(LastCommit ? LastCommit->MarshalJSON() : "null");
  if (auto r = record("last_validators", LastValidators); !r) return std::unexpected(r.error());
  w.Key("triggered_timeout_precommit");
  w.Bool(TriggeredTimeoutPrecommit);
  w.EndObject();
  return w.Finish();
}

}  // namespace engine::consensus::types

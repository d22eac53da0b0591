#include "engine/consensus/peer_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <tuple>
#include <vector>

#include "engine/types/time/time.h"
#include "platform/json/writer.h"

namespace engine::consensus {

using engine::types::SignedMsgType;
using libs::bits::BitArrayPtr;
using libs::bits::NewBitArray;
using platform::concurrency::ScopedLock;

int64_t VoteSetReader::GetHeight() const { return voteSet_ ? voteSet_->GetHeight() : commit_->GetHeight(); }
int64_t VoteSetReader::GetRound() const { return voteSet_ ? voteSet_->GetRound() : commit_->GetRound(); }
SignedMsgType VoteSetReader::Type() const { return voteSet_ ? voteSet_->Type() : commit_->Type(); }
int64_t VoteSetReader::Size() const {
  if (voteSet_) return voteSet_->Size();
  return commit_ ? commit_->Size() : 0;
}
bool VoteSetReader::IsCommit() const { return voteSet_ ? voteSet_->IsCommit() : commit_->IsCommit(); }
BitArrayPtr VoteSetReader::BitArray() const { return voteSet_ ? voteSet_->BitArray() : commit_->BitArray(); }
engine::types::VotePtr VoteSetReader::GetByIndex(int64_t index) const {
  return voteSet_ ? voteSet_->GetByIndex(index) : commit_->GetByIndex(index);
}

std::string PeerStateStats::String() const {
  return fmt::format("peerStateStats{{votes: {}, blockParts: {}}}", Votes, BlockParts);
}

PeerState::PeerState(p2p::PeerPtr peer)
    : peer_(peer), peerID_(peer ? std::string(peer->ID()) : std::string()), logger_(libs::log::NewNopLogger()) {}

PeerState& PeerState::SetLogger(libs::log::LoggerPtr logger) {
  logger_ = std::move(logger);
  return *this;
}

types::PeerRoundState PeerState::GetRoundState() const {
  ScopedLock lock(mtx_);
  return prs_;
}

platform::Result<std::string> PeerState::ToJSON() const {
  ScopedLock lock(mtx_);
  auto prs = prs_.MarshalJSON();
  if (!prs) return prs;
  platform::json::Writer w;
  w.BeginObject();
  w.Key("round_state");
  w.Raw(*prs);
  w.Key("stats");
  w.BeginObject();
  w.Key("votes");
  w.String(std::to_string(stats_.Votes));
  w.Key("block_parts");
  w.String(std::to_string(stats_.BlockParts));
  w.EndObject();
  w.EndObject();
  return w.Finish();
}

int64_t PeerState::GetHeight() const {
  ScopedLock lock(mtx_);
  return prs_.Height;
}

void PeerState::SetHasProposal(const engine::types::Proposal& proposal) {
  ScopedLock lock(mtx_);
  if (prs_.Height != proposal.Height || prs_.Round != proposal.Round) return;
  if (prs_.Proposal) return;
  prs_.Proposal = true;
  // A NewValidBlockMessage may already have told us the parts; keep what it set.
  if (prs_.ProposalBlockParts) return;
  prs_.ProposalBlockPartsHeader = proposal.BlockID.PartsHeader;
  prs_.ProposalBlockParts = NewBitArray(proposal.BlockID.PartsHeader.Total);
  prs_.ProposalPOLRound = proposal.POLRound;
  prs_.ProposalPOL = nullptr;  // filled by a later ProposalPOLMessage
}

void PeerState::InitProposalBlockParts(const engine::types::PartSetHeader& header) {
  ScopedLock lock(mtx_);
  if (prs_.ProposalBlockParts) return;
  prs_.ProposalBlockPartsHeader = header;
  prs_.ProposalBlockParts = NewBitArray(header.Total);
}

void PeerState::SetHasProposalBlockPart(int64_t height, int64_t round, int64_t index) {
  ScopedLock lock(mtx_);
  if (prs_.Height != height || prs_.Round != round || index < 0) return;
  libs::bits::SetIndex(prs_.ProposalBlockParts.get(), index, true);
}

bool PeerState::PickSendVote(const VoteSetReader& votes) {
  auto vote = PickVoteToSend(votes);
  if (!vote) return false;
  logger_->Debug("Sending vote message", {"ps", String(), "vote", vote->String()});
  auto msg = std::make_shared<VoteMessage>();
  msg->Vote = std::make_shared<engine::types::Vote>(*vote);
  auto peer = peer_.lock();
  if (!peer || !peer->Send(kVoteChannel, EncodeMsg(msg))) return false;
  SetHasVote(*vote);
  return true;
}

engine::types::VotePtr PeerState::PickVoteToSend(const VoteSetReader& votes) {
  ScopedLock lock(mtx_);
  if (!votes.Present() || votes.Size() == 0) return nullptr;
  const int64_t height = votes.GetHeight();
  const int64_t round = votes.GetRound();
  const SignedMsgType type = votes.Type();
  const int64_t size = votes.Size();

  // A commit being sent to a peer at its height starts the peer's catch-up on that round.
  if (votes.IsCommit() && height == prs_.Height && round != prs_.CatchupCommitRound) {
    prs_.CatchupCommitRound = round;
    prs_.CatchupCommit = round == prs_.Round ? prs_.Precommits : NewBitArray(size);
  }
  ensureVoteBitArrays(height, size);
  auto peerVotes = getVoteBitArray(height, round, type);
  if (!peerVotes) return nullptr;
  auto ours = votes.BitArray();
  auto missing = libs::bits::Sub(ours.get(), peerVotes.get());
  auto index = libs::bits::PickRandom(missing.get());
  if (!index) return nullptr;
  return votes.GetByIndex(*index);
}

void PeerState::EnsureVoteBitArrays(int64_t height, int64_t numValidators) {
  ScopedLock lock(mtx_);
  ensureVoteBitArrays(height, numValidators);
}

int64_t PeerState::RecordVote() {
  ScopedLock lock(mtx_);
  return ++stats_.Votes;
}

int64_t PeerState::VotesSent() const {
  ScopedLock lock(mtx_);
  return stats_.Votes;
}

int64_t PeerState::RecordBlockPart() {
  ScopedLock lock(mtx_);
  return ++stats_.BlockParts;
}

int64_t PeerState::BlockPartsSent() const {
  ScopedLock lock(mtx_);
  return stats_.BlockParts;
}

void PeerState::SetHasVote(const engine::types::Vote& vote) {
  ScopedLock lock(mtx_);
  setHasVote(vote.Height, vote.Round, vote.Type, vote.ValidatorIndex);
}

void PeerState::ApplyNewRoundStepMessage(const NewRoundStepMessage& msg) {
  ScopedLock lock(mtx_);
  // Only news strictly ahead of what we know changes anything.
  if (std::make_tuple(msg.Height, msg.Round, uint8_t(msg.Step)) <=
      std::make_tuple(prs_.Height, prs_.Round, uint8_t(prs_.Step))) {
    return;
  }
  const int64_t psHeight = prs_.Height;
  const int64_t psRound = prs_.Round;
  const int64_t psCatchupCommitRound = prs_.CatchupCommitRound;
  const BitArrayPtr psCatchupCommit = prs_.CatchupCommit;
  const BitArrayPtr psPrecommits = prs_.Precommits;

  prs_.Height = msg.Height;
  prs_.Round = msg.Round;
  prs_.Step = msg.Step;
  // The seconds come from the peer and may be any number: saturate instead of overflowing.
  constexpr int64_t kNanos = 1000000000;
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / kNanos;
  const int64_t seconds = std::clamp(msg.SecondsSinceStartTime, -kMaxSeconds, kMaxSeconds);
  prs_.StartTime = engine::types::time::Now().Add(-seconds * kNanos);
  if (psHeight != msg.Height || psRound != msg.Round) {
    prs_.Proposal = false;
    prs_.ProposalBlockPartsHeader = {};
    prs_.ProposalBlockParts = nullptr;
    prs_.ProposalPOLRound = -1;
    prs_.ProposalPOL = nullptr;
    // Sized again on use.
    prs_.Prevotes = nullptr;
    prs_.Precommits = nullptr;
  }
  if (psHeight == msg.Height && psRound != msg.Round && msg.Round == psCatchupCommitRound) {
    // The peer reached the round whose commit it was catching up on: what it had of that
    // commit are its precommits now.
    prs_.Precommits = psCatchupCommit;
  }
  if (psHeight != msg.Height) {
    prs_.LastCommitRound = msg.LastCommitRound;
    if (psHeight + 1 == msg.Height && psRound == msg.LastCommitRound) {
      prs_.LastCommit = psPrecommits;
    } else {
      prs_.LastCommit = nullptr;
    }
    prs_.CatchupCommitRound = -1;
    prs_.CatchupCommit = nullptr;
  }
}

void PeerState::ApplyNewValidBlockMessage(const NewValidBlockMessage& msg) {
  ScopedLock lock(mtx_);
  if (prs_.Height != msg.Height) return;
  if (prs_.Round != msg.Round && !msg.IsCommit) return;
  prs_.ProposalBlockPartsHeader = msg.BlockPartsHeader;
  prs_.ProposalBlockParts = FromWire(msg.BlockParts.get());
}

void PeerState::ApplyProposalPOLMessage(const ProposalPOLMessage& msg) {
  ScopedLock lock(mtx_);
  if (prs_.Height != msg.Height || prs_.ProposalPOLRound != msg.ProposalPOLRound) return;
  prs_.ProposalPOL = FromWire(msg.ProposalPOL.get());
}

void PeerState::ApplyHasVoteMessage(const HasVoteMessage& msg) {
  ScopedLock lock(mtx_);
  if (prs_.Height != msg.Height) return;
  setHasVote(msg.Height, msg.Round, msg.Type, msg.Index);
}

void PeerState::ApplyVoteSetBitsMessage(const VoteSetBitsMessage& msg, const libs::bits::BitArray* ours) {
  ScopedLock lock(mtx_);
  auto votes = getVoteBitArray(msg.Height, msg.Round, msg.Type);
  if (!votes) return;
  auto theirs = FromWire(msg.Votes.get());
  if (!ours) {
    votes->Update(theirs.get());
    return;
  }
  // Bits of validators whose votes we hold come from the message; the others keep what we knew
  // and gain what the message adds.
  auto others = votes->Sub(ours);
  auto merged = libs::bits::Or(others.get(), theirs.get());
  votes->Update(merged.get());
}

std::string PeerState::StringIndented(std::string_view indent) const {
  ScopedLock lock(mtx_);
  const std::string inner = std::string(indent) + "  ";
  return fmt::format("PeerState{{\n{0}  Key        {1}\n{0}  RoundState {2}\n{0}  Stats      {3}\n{0}}}", indent,
                     peerID_, prs_.StringIndented(inner), stats_.String());
}

BitArrayPtr PeerState::getVoteBitArray(int64_t height, int64_t round, SignedMsgType type) const {
  if (type != SignedMsgType::kPrevote && type != SignedMsgType::kPrecommit) return nullptr;
  const bool prevote = type == SignedMsgType::kPrevote;
  if (prs_.Height == height) {
    if (prs_.Round == round) return prevote ? prs_.Prevotes : prs_.Precommits;
    if (prs_.CatchupCommitRound == round) return prevote ? nullptr : prs_.CatchupCommit;
    if (prs_.ProposalPOLRound == round) return prevote ? prs_.ProposalPOL : nullptr;
    return nullptr;
  }
  if (prs_.Height == height + 1) {
    if (prs_.LastCommitRound == round) return prevote ? nullptr : prs_.LastCommit;
    return nullptr;
  }
  return nullptr;
}

void PeerState::ensureVoteBitArrays(int64_t height, int64_t numValidators) {
  if (prs_.Height == height) {
    for (auto* a : {&prs_.Prevotes, &prs_.Precommits, &prs_.CatchupCommit, &prs_.ProposalPOL}) {
      if (!*a) *a = NewBitArray(numValidators);
    }
  } else if (prs_.Height == height + 1) {
    if (!prs_.LastCommit) prs_.LastCommit = NewBitArray(numValidators);
  }
}

void PeerState::setHasVote(int64_t height, int64_t round, SignedMsgType type, int64_t index) {
  logger_->Debug("setHasVote", {"peerH/R", fmt::format("{}/{}", prs_.Height, prs_.Round), "H/R",
                                fmt::format("{}/{}", height, round), "type", int64_t(type), "index", index});
  if (index < 0) return;
  libs::bits::SetIndex(getVoteBitArray(height, round, type).get(), index, true);
}

}  // namespace engine::consensus

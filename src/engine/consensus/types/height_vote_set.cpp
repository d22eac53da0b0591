#include "engine/consensus/types/height_vote_set.h"

#include <fmt/format.h>

#include "platform/json/writer.h"

namespace engine::consensus::types {

using engine::types::SignedMsgType;
using engine::types::VoteSet;
using platform::concurrency::ScopedLock;

const platform::Error& ErrGotVoteFromUnwantedRound() {
  static const auto* e =
      new platform::Error("peer has sent a vote that does not match our round for more than one round");
  return *e;
}

HeightVoteSet::HeightVoteSet(std::string chainID, int64_t height,
                             std::shared_ptr<engine::types::ValidatorSet> valSet)
    : chainID_(std::move(chainID)) {
  Reset(height, std::move(valSet));
}

void HeightVoteSet::Reset(int64_t height, std::shared_ptr<engine::types::ValidatorSet> valSet) {
  ScopedLock lock(mtx_);
  height_ = height;
  valSet_ = std::move(valSet);
  roundVoteSets_.clear();
  peerCatchupRounds_.clear();
  addRound(0);
  round_ = 0;
}

int64_t HeightVoteSet::Height() const {
  ScopedLock lock(mtx_);
  return height_;
}

int64_t HeightVoteSet::Round() const {
  ScopedLock lock(mtx_);
  return round_;
}

void HeightVoteSet::SetRound(int64_t round) {
  ScopedLock lock(mtx_);
  if (round_ != 0 && round < round_ + 1) throw platform::Panic("SetRound() must increment hvs.round");
  for (int64_t r = round_ + 1; r <= round; ++r) {
    if (roundVoteSets_.contains(r)) continue;  // a catch-up round keeps its votes
    addRound(r);
  }
  round_ = round;
}

void HeightVoteSet::addRound(int64_t round) {
  if (roundVoteSets_.contains(round)) throw platform::Panic("addRound() for an existing round");
  RoundVoteSet rvs;
  rvs.Prevotes = std::make_shared<VoteSet>(chainID_, height_, round, SignedMsgType::kPrevote, valSet_);
  rvs.Precommits = std::make_shared<VoteSet>(chainID_, height_, round, SignedMsgType::kPrecommit, valSet_);
  roundVoteSets_.emplace(round, std::move(rvs));
}

std::shared_ptr<VoteSet> HeightVoteSet::getVoteSet(int64_t round, SignedMsgType type) const {
  auto it = roundVoteSets_.find(round);
  if (it == roundVoteSets_.end()) return nullptr;
  switch (type) {
    case SignedMsgType::kPrevote:
      return it->second.Prevotes;
    case SignedMsgType::kPrecommit:
      return it->second.Precommits;
    default:
      throw platform::Panic(fmt::format("Unexpected vote type {:X}", uint8_t(type)));
  }
}

engine::types::AddVoteResult HeightVoteSet::AddVote(engine::types::VotePtr vote, const std::string& peerID) {
  ScopedLock lock(mtx_);
  if (!engine::types::IsVoteTypeValid(vote->Type)) return {};
  auto vs = getVoteSet(vote->Round, vote->Type);
  if (!vs) {
    auto& rounds = peerCatchupRounds_[peerID];
    if (rounds.size() >= 2) {
      engine::types::AddVoteResult r;
      r.error = ErrGotVoteFromUnwantedRound();
      return r;
    }
    addRound(vote->Round);
    vs = getVoteSet(vote->Round, vote->Type);
    rounds.push_back(vote->Round);
  }
  return vs->AddVote(std::move(vote));
}

std::shared_ptr<VoteSet> HeightVoteSet::Prevotes(int64_t round) const {
  ScopedLock lock(mtx_);
  return getVoteSet(round, SignedMsgType::kPrevote);
}

std::shared_ptr<VoteSet> HeightVoteSet::Precommits(int64_t round) const {
  ScopedLock lock(mtx_);
  return getVoteSet(round, SignedMsgType::kPrecommit);
}

std::pair<int64_t, engine::types::BlockID> HeightVoteSet::POLInfo() const {
  ScopedLock lock(mtx_);
  for (int64_t r = round_; r >= 0; --r) {
    auto vs = getVoteSet(r, SignedMsgType::kPrevote);
    if (!vs) continue;
    if (auto maj = vs->TwoThirdsMajority()) return {r, *maj};
  }
  return {-1, engine::types::BlockID{}};
}

platform::Result<void> HeightVoteSet::SetPeerMaj23(int64_t round, SignedMsgType type, const std::string& peerID,
                                                   const engine::types::BlockID& blockID) {
  ScopedLock lock(mtx_);
  if (!engine::types::IsVoteTypeValid(type)) {
    return platform::Err(fmt::format("setPeerMaj23: Invalid vote type {:X}", uint8_t(type)));
  }
  auto vs = getVoteSet(round, type);
  if (!vs) return {};
  return vs->SetPeerMaj23(peerID, blockID);
}

std::string HeightVoteSet::StringIndented(std::string_view indent) const {
  ScopedLock lock(mtx_);
  std::vector<std::string> parts;
  for (int64_t r = 0; r <= round_; ++r) {
    parts.push_back(engine::types::VoteSetStringShort(getVoteSet(r, SignedMsgType::kPrevote).get()));
    parts.push_back(engine::types::VoteSetStringShort(getVoteSet(r, SignedMsgType::kPrecommit).get()));
  }
  for (const auto& [r, rvs] : roundVoteSets_) {
    if (r <= round_) continue;
    parts.push_back(engine::types::VoteSetStringShort(rvs.Prevotes.get()));
    parts.push_back(engine::types::VoteSetStringShort(rvs.Precommits.get()));
  }
  std::string sep = fmt::format("\n{}  ", indent);
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) joined += sep;
    joined += parts[i];
  }
  return fmt::format("HeightVoteSet{{H:{} R:0~{}\n{}  {}\n{}}}", height_, round_, indent, joined, indent);
}

std::string HeightVoteSet::MarshalJSON() const {
  ScopedLock lock(mtx_);
  platform::json::Writer w;
  w.BeginArray();
  for (int64_t r = 0; r <= round_; ++r) {
    auto pv = getVoteSet(r, SignedMsgType::kPrevote);
    auto pc = getVoteSet(r, SignedMsgType::kPrecommit);
    w.BeginObject();
    w.Key("round");
    w.String(std::to_string(r));
    w.Key("prevotes");
    w.BeginArray();
    for (const auto& s : pv->VoteStrings()) w.String(s);
    w.EndArray();
    w.Key("prevotes_bit_array");
    w.String(pv->BitArrayString());
    w.Key("precommits");
    w.BeginArray();
    for (const auto& s : pc->VoteStrings()) w.String(s);
    w.EndArray();
    w.Key("precommits_bit_array");
    w.String(pc->BitArrayString());
    w.EndObject();
  }
  w.EndArray();
  auto out = w.Finish();
  if (!out) throw platform::Panic(out.error().Text());
  return *out;
}

}  // namespace engine::consensus::types

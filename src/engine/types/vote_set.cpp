#include "engine/types/vote_set.h"

#include <fmt/format.h>

#include "platform/encoding/hex.h"
#include "platform/gotext/strconv.h"
#include "platform/json/writer.h"

namespace engine::types {

using platform::Error;
using platform::concurrency::ScopedLock;

namespace {

AddVoteResult Refuse(const Error& cause, std::string message) {
  return AddVoteResult{false, Error::Wrap(cause, std::move(message)), nullptr};
}

std::string FormatG(double v) { return platform::gotext::FormatFloat(v, 'g', -1); }

void WriteBlockIDJSON(platform::json::Writer& w, const BlockID& id) {
  w.BeginObject();
  w.Key("hash");
  w.String(id.Hash.String());
  w.Key("parts");
  w.BeginObject();
  w.Key("total");
  w.String(std::to_string(id.PartsHeader.Total));
  w.Key("hash");
  w.String(id.PartsHeader.Hash.String());
  w.EndObject();
  w.EndObject();
}

}  // namespace

VoteSet::VoteSet(std::string chainID, int64_t height, int64_t round, SignedMsgType type,
                 std::shared_ptr<ValidatorSet> valSet)
    : chainID_(std::move(chainID)),
      height_(height),
      round_(round),
      type_(type),
      valSet_(std::move(valSet)),
      totalPower_(valSet_->TotalVotingPower()) {
  if (height == 0) throw platform::Panic("Cannot make VoteSet for height == 0, doesn't make sense.");
  ScopedLock lock(mu_);
  votesBitArray_ = libs::bits::NewBitArray(valSet_->Size());
  votes_.resize(static_cast<size_t>(valSet_->Size()));
}

VoteSet::BlockVotes VoteSet::NewBlockVotes(bool peerMaj23) const {
  BlockVotes bv;
  bv.peerMaj23 = peerMaj23;
  bv.bitArray = libs::bits::NewBitArray(valSet_->Size());
  bv.votes.resize(static_cast<size_t>(valSet_->Size()));
  return bv;
}

VotePtr VoteSet::getVote(int64_t valIndex, const std::string& blockKey) const {
  const auto& existing = votes_[static_cast<size_t>(valIndex)];
  if (existing && existing->BlockID.Key() == blockKey) return existing;
  if (auto it = votesByBlock_.find(blockKey); it != votesByBlock_.end()) {
    if (const auto& v = it->second.votes[static_cast<size_t>(valIndex)]) return v;
  }
  return nullptr;
}

AddVoteResult VoteSet::AddVote(VotePtr vote) {
  ScopedLock lock(mu_);
  if (!vote) return AddVoteResult{false, ErrVoteNil(), nullptr};
  const int64_t valIndex = vote->ValidatorIndex;
  const std::string blockKey = vote->BlockID.Key();
  if (valIndex < 0) return Refuse(ErrVoteInvalidValidatorIndex(), "Index < 0");
  if (vote->ValidatorAddress.empty()) return Refuse(ErrVoteInvalidValidatorAddress(), "Empty address");
  if (vote->Height != height_ || vote->Round != round_ || vote->Type != type_) {
    return Refuse(ErrVoteUnexpectedStep(),
                  fmt::format("Expected {}/{}/{}, but got {}/{}/{}", height_, round_,
                              static_cast<int>(type_), vote->Height, vote->Round,
                              static_cast<int>(vote->Type)));
  }
  auto [lookupAddr, val] = valSet_->GetByIndex(valIndex);
  if (!val) {
    return Refuse(ErrVoteInvalidValidatorIndex(),
                  fmt::format("Cannot find validator {} in valSet of size {}", valIndex, valSet_->Size()));
  }
  if (vote->ValidatorAddress != lookupAddr) {
    return Refuse(ErrVoteInvalidValidatorAddress(),
                  fmt::format("vote.ValidatorAddress ({}) does not match address ({}) for "
                              "vote.ValidatorIndex ({})\nEnsure the genesis file is correct across "
                              "all validators.",
                              vote->ValidatorAddress.String(), HexBytes(lookupAddr).String(), valIndex));
  }
  if (auto existing = getVote(valIndex, blockKey)) {
    if (existing->Signature == vote->Signature) return AddVoteResult{};  // duplicate
    return Refuse(ErrVoteNonDeterministicSignature(),
                  fmt::format("Existing vote: {}; New vote: {}", existing->String(), vote->String()));
  }
  if (!val->PubKey) return Refuse(ErrVoteInvalidSignature(), "validator has no public key");
  if (auto r = vote->Verify(chainID_, *val->PubKey); !r) {
    return Refuse(r.error(), fmt::format("Failed to verify vote with ChainID {} and PubKey {}",
                                         chainID_, val->PubKey->String()));
  }
  auto [added, conflicting] = addVerifiedVote(vote, blockKey, val->VotingPower);
  if (conflicting) {
    auto ev = NewDuplicateVoteEvidence(val->PubKey, conflicting, vote);
    return AddVoteResult{added, ErrVoteConflictingVotes(*ev), ev};
  }
  if (!added) throw platform::Panic("Expected to add non-conflicting vote");
  return AddVoteResult{true, std::nullopt, nullptr};
}

std::pair<bool, VotePtr> VoteSet::addVerifiedVote(const VotePtr& vote, const std::string& blockKey,
                                                  int64_t power) {
  const auto valIndex = static_cast<size_t>(vote->ValidatorIndex);
  VotePtr conflicting;
  if (const auto& existing = votes_[valIndex]) {
    conflicting = existing;
    if (maj23_ && maj23_->Key() == blockKey) votes_[valIndex] = vote;
  } else {
    votes_[valIndex] = vote;
    votesBitArray_->SetIndex(vote->ValidatorIndex, true);
    sum_ += power;
  }

  auto it = votesByBlock_.find(blockKey);
  if (it != votesByBlock_.end()) {
    if (conflicting && !it->second.peerMaj23) return {false, conflicting};
  } else {
    if (conflicting) return {false, conflicting};
    it = votesByBlock_.emplace(blockKey, NewBlockVotes(false)).first;
  }
  BlockVotes& bv = it->second;

  const int64_t origSum = bv.sum;
  const int64_t quorum = totalPower_ * 2 / 3 + 1;
  if (!bv.votes[valIndex]) {
    bv.bitArray->SetIndex(vote->ValidatorIndex, true);
    bv.votes[valIndex] = vote;
    bv.sum += power;
  }
  if (origSum < quorum && quorum <= bv.sum && !maj23_) {
    maj23_ = vote->BlockID;
    for (size_t i = 0; i < bv.votes.size(); ++i) {
      if (bv.votes[i]) votes_[i] = bv.votes[i];
    }
  }
  return {true, conflicting};
}

platform::Result<void> VoteSet::SetPeerMaj23(const std::string& peerID, const BlockID& blockID) {
  ScopedLock lock(mu_);
  const std::string blockKey = blockID.Key();
  if (auto it = peerMaj23s_.find(peerID); it != peerMaj23s_.end()) {
    if (it->second.Equals(blockID)) return {};
    return platform::Err(fmt::format(
        "setPeerMaj23: Received conflicting blockID from peer {}. Got {}, expected {}", peerID,
        blockID.String(), it->second.String()));
  }
  peerMaj23s_[peerID] = blockID;
  if (auto it = votesByBlock_.find(blockKey); it != votesByBlock_.end()) {
    it->second.peerMaj23 = true;
  } else {
    votesByBlock_.emplace(blockKey, NewBlockVotes(true));
  }
  return {};
}

libs::bits::BitArrayPtr VoteSet::BitArray() const {
  ScopedLock lock(mu_);
  return libs::bits::Copy(votesBitArray_.get());
}

libs::bits::BitArrayPtr VoteSet::BitArrayByBlockID(const BlockID& blockID) const {
  ScopedLock lock(mu_);
  auto it = votesByBlock_.find(blockID.Key());
  if (it == votesByBlock_.end()) return nullptr;
  return libs::bits::Copy(it->second.bitArray.get());
}

VotePtr VoteSet::GetByIndex(int64_t index) const {
  ScopedLock lock(mu_);
  if (index < 0 || index >= static_cast<int64_t>(votes_.size())) return nullptr;
  return votes_[static_cast<size_t>(index)];
}

VotePtr VoteSet::GetByAddress(platform::ByteView address) const {
  ScopedLock lock(mu_);
  auto [idx, val] = valSet_->GetByAddress(address);
  if (!val) throw platform::Panic("GetByAddress(address) returned nil");
  return votes_[static_cast<size_t>(idx)];
}

bool VoteSet::HasTwoThirdsMajority() const {
  ScopedLock lock(mu_);
  return maj23_.has_value();
}

bool VoteSet::IsCommit() const {
  if (type_ != SignedMsgType::kPrecommit) return false;
  ScopedLock lock(mu_);
  return maj23_.has_value();
}

bool VoteSet::HasTwoThirdsAny() const {
  ScopedLock lock(mu_);
  return sum_ > totalPower_ * 2 / 3;
}

bool VoteSet::HasAll() const {
  ScopedLock lock(mu_);
  return sum_ == totalPower_;
}

std::optional<BlockID> VoteSet::TwoThirdsMajority() const {
  ScopedLock lock(mu_);
  return maj23_;
}

std::shared_ptr<Commit> VoteSet::MakeCommit() const {
  if (type_ != SignedMsgType::kPrecommit) {
    throw platform::Panic("Cannot MakeCommit() unless VoteSet.Type is PrecommitType");
  }
  ScopedLock lock(mu_);
  if (!maj23_) throw platform::Panic("Cannot MakeCommit() unless a blockhash has +2/3");
  std::vector<CommitSig> sigs;
  sigs.reserve(votes_.size());
  for (const auto& v : votes_) {
    CommitSig cs = CommitSigFromVote(v.get());
    // An entry always stands for the commit's own block.
    if (cs.ForBlock() && !v->BlockID.Equals(*maj23_)) cs = CommitSig::NewAbsent();
    sigs.push_back(std::move(cs));
  }
  return std::make_shared<Commit>(height_, round_, *maj23_, std::move(sigs));
}

std::vector<std::string> VoteSet::voteStrings() const {
  std::vector<std::string> out;
  out.reserve(votes_.size());
  for (const auto& v : votes_) out.push_back(VoteString(v.get()));
  return out;
}

std::vector<std::string> VoteSet::VoteStrings() const {
  ScopedLock lock(mu_);
  return voteStrings();
}

double VoteSet::sumTotalFrac() const {
  return static_cast<double>(sum_) / static_cast<double>(totalPower_);
}

std::string VoteSet::bitArrayString() const {
  return fmt::format("{} {}/{} = {:.2f}", libs::bits::String(votesBitArray_.get()), sum_,
                     totalPower_, sumTotalFrac());
}

std::string VoteSet::BitArrayString() const {
  ScopedLock lock(mu_);
  return bitArrayString();
}

std::string VoteSet::peerMaj23sString() const {
  std::vector<std::string> entries;
  for (const auto& [peer, id] : peerMaj23s_) entries.push_back(fmt::format("{}:{}", peer, id.String()));
  return fmt::format("map[{}]", fmt::join(entries, " "));
}

std::string VoteSet::StringIndented(std::string_view indent) const {
  ScopedLock lock(mu_);
  return fmt::format("VoteSet{{\n{0}  H:{1} R:{2} T:{3}\n{0}  {4}\n{0}  {5}\n{0}  {6}\n{0}}}", indent,
                     height_, round_, static_cast<int>(type_),
                     fmt::join(voteStrings(), fmt::format("\n{}  ", indent)),
                     libs::bits::String(votesBitArray_.get()), peerMaj23sString());
}

std::string VoteSet::StringShort() const {
  ScopedLock lock(mu_);
  return fmt::format("VoteSet{{H:{} R:{} T:{} +2/3:{}({}) {} {}}}", height_, round_,
                     static_cast<int>(type_), maj23_ ? maj23_->String() : "<nil>",
                     FormatG(sumTotalFrac()), libs::bits::String(votesBitArray_.get()),
                     peerMaj23sString());
}

std::string VoteSet::MarshalJSON() const {
  ScopedLock lock(mu_);
  platform::json::Writer w;
  w.BeginObject();
  w.Key("votes");
  w.BeginArray();
  for (const auto& s : voteStrings()) w.String(s);
  w.EndArray();
  w.Key("votes_bit_array");
  w.String(bitArrayString());
  w.Key("peer_maj_23s");
  w.BeginObject();
  for (const auto& [peer, id] : peerMaj23s_) {
    w.Key(peer);
    WriteBlockIDJSON(w, id);
  }
  w.EndObject();
  w.EndObject();
  auto r = w.Finish();
  if (!r) throw platform::ErrorPanic(r.error());
  return *r;
}

std::shared_ptr<VoteSet> CommitToVoteSet(const std::string& chainID, const Commit& commit,
                                         std::shared_ptr<ValidatorSet> valSet) {
  auto vs = std::make_shared<VoteSet>(chainID, commit.Height, commit.Round,
                                      SignedMsgType::kPrecommit, std::move(valSet));
  for (size_t i = 0; i < commit.Signatures.size(); ++i) {
    if (commit.Signatures[i].Absent()) continue;
    auto r = vs->AddVote(commit.GetVote(static_cast<int64_t>(i)));
    if (r.error || !r.added) {
      throw platform::Panic(fmt::format("Failed to reconstruct LastCommit: {}",
                                        r.error ? r.error->Text() : "<nil>"));
    }
  }
  return vs;
}

}  // namespace engine::types

#include "engine/types/commit.h"

#include <fmt/format.h>

#include "engine/crypto/merkle/simple_tree.h"
#include "engine/types/codec.h"
#include "engine/types/time/time.h"

namespace engine::types {

using platform::Err;

namespace {
constexpr std::string_view kCodespace = "types";
enum : uint32_t { kCodeInvalidHeight = 1, kCodeInvalidSignatures = 2, kCodeNotEnoughPower = 3 };
}  // namespace

types::BlockID CommitSig::BlockID(const types::BlockID& commitBlockID) const {
  switch (Flag) {
    case BlockIDFlag::kAbsent:
    case BlockIDFlag::kNil:
      return types::BlockID{};
    case BlockIDFlag::kCommit:
      return commitBlockID;
  }
  throw platform::Panic(fmt::format("Unknown BlockIDFlag: {}", static_cast<int>(Flag)));
}

platform::Result<void> CommitSig::ValidateBasic() const {
  switch (Flag) {
    case BlockIDFlag::kAbsent:
      if (!ValidatorAddress.empty()) return Err("validator address is present");
      if (!Timestamp.IsZero()) return Err("time is present");
      if (!Signature.empty()) return Err("signature is present");
      return {};
    case BlockIDFlag::kCommit:
    case BlockIDFlag::kNil:
      if (ValidatorAddress.size() != crypto::AddressSize) {
        return Err(fmt::format("expected ValidatorAddress size to be {} bytes, got {} bytes",
                               crypto::AddressSize, ValidatorAddress.size()));
      }
      if (Signature.empty()) return Err("signature is missing");
      if (Signature.size() > kMaxSignatureSize) {
        return Err(fmt::format("signature is too big (max: {})", kMaxSignatureSize));
      }
      return {};
  }
  return Err(fmt::format("unknown BlockIDFlag: {}", static_cast<int>(Flag)));
}

std::string CommitSig::String() const {
  return fmt::format("CommitSig{{{} by {} on {} @ {}}}", Fingerprint(Signature),
                     Fingerprint(ValidatorAddress), static_cast<int>(Flag),
                     time::CanonicalTime(Timestamp));
}

CommitSig CommitSigFromVote(const Vote* vote) {
  if (vote == nullptr) return CommitSig::NewAbsent();
  BlockIDFlag flag;
  if (vote->BlockID.IsComplete()) {
    flag = BlockIDFlag::kCommit;
  } else if (vote->BlockID.IsZero()) {
    flag = BlockIDFlag::kNil;
  } else {
    throw platform::Panic(fmt::format(
        "Invalid vote {} - expected BlockID to be either empty or complete", VoteString(vote)));
  }
  return CommitSig{flag, vote->ValidatorAddress, vote->Timestamp, vote->Signature};
}

std::shared_ptr<Vote> Commit::GetVote(int64_t valIdx) const {
  const CommitSig& cs = Signatures.at(static_cast<size_t>(valIdx));
  auto v = std::make_shared<Vote>();
  v->Type = SignedMsgType::kPrecommit;
  v->Height = Height;
  v->Round = Round;
  v->BlockID = cs.BlockID(BlockID);
  v->Timestamp = cs.Timestamp;
  v->ValidatorAddress = cs.ValidatorAddress;
  v->ValidatorIndex = valIdx;
  v->Signature = cs.Signature;
  return v;
}

platform::Bytes Commit::VoteSignBytes(std::string_view chainID, int64_t valIdx) const {
  return GetVote(valIdx)->SignBytes(chainID);
}

libs::bits::BitArrayPtr Commit::BitArray() const {
  std::lock_guard lock(cacheMu_);
  if (!bitArray_ && !Signatures.empty()) {
    bitArray_ = libs::bits::NewBitArray(Size());
    for (size_t i = 0; i < Signatures.size(); ++i) {
      bitArray_->SetIndex(static_cast<int64_t>(i), !Signatures[i].Absent());
    }
  }
  return bitArray_;
}

platform::Result<void> Commit::ValidateBasic() const {
  if (Height < 0) return Err("negative Height");
  if (Round < 0) return Err("negative Round");
  if (BlockID.IsZero()) return Err("commit cannot be for nil block");
  if (Signatures.empty()) return Err("no signatures in commit");
  for (size_t i = 0; i < Signatures.size(); ++i) {
    if (auto r = Signatures[i].ValidateBasic(); !r) {
      return Err(fmt::format("wrong CommitSig #{}: {}", i, r.error().Text()));
    }
  }
  return {};
}

Commit& Commit::operator=(const Commit& o) {
  if (this == &o) return *this;
  Height = o.Height;
  Round = o.Round;
  BlockID = o.BlockID;
  Signatures = o.Signatures;
  std::lock_guard lock(cacheMu_);
  hash_.clear();
  bitArray_.reset();
  return *this;
}

platform::Bytes Commit::Hash() const {
  std::lock_guard lock(cacheMu_);
  if (hash_.empty()) {
    std::vector<platform::Bytes> leaves;
    leaves.reserve(Signatures.size());
    for (const auto& cs : Signatures) leaves.push_back(detail::EncodeWith(PlainCdc(), cs));
    hash_ = crypto::merkle::SimpleHashFromByteSlices(leaves);
  }
  return hash_;
}

std::string Commit::StringIndented(std::string_view indent) const {
  std::vector<std::string> sigs;
  sigs.reserve(Signatures.size());
  for (const auto& cs : Signatures) sigs.push_back(cs.String());
  platform::Bytes cached;
  {
    std::lock_guard lock(cacheMu_);
    cached = hash_;
  }
  return fmt::format(
      "Commit{{\n{0}  Height:     {1}\n{0}  Round:      {2}\n{0}  BlockID:    {3}\n{0}  "
      "Signatures:\n{0}    {4}\n{0}}}#{5}",
      indent, Height, Round, BlockID.String(), fmt::join(sigs, fmt::format("\n{}    ", indent)),
      HexBytes(cached).String());
}

std::string CommitStringIndented(const Commit* c, std::string_view indent) {
  return c ? c->StringIndented(indent) : "nil-Commit";
}

platform::Bytes CommitHash(const Commit* c) { return c ? c->Hash() : platform::Bytes{}; }

platform::Error ErrInvalidCommitHeight(int64_t expected, int64_t actual) {
  return platform::Error(std::string(kCodespace), kCodeInvalidHeight,
                         fmt::format("Invalid commit -- wrong height: {} vs {}", expected, actual));
}

platform::Error ErrInvalidCommitSignatures(int64_t expected, int64_t actual) {
  return platform::Error(std::string(kCodespace), kCodeInvalidSignatures,
                         fmt::format("Invalid commit -- wrong set size: {} vs {}", expected, actual));
}

platform::Error ErrNotEnoughVotingPowerSigned(int64_t got, int64_t needed) {
  return platform::Error(
      std::string(kCodespace), kCodeNotEnoughPower,
      fmt::format("invalid commit -- insufficient voting power: got {}, needed more than {}", got,
                  needed));
}

bool IsErrNotEnoughVotingPowerSigned(const platform::Error& e) {
  return e.Is(ErrNotEnoughVotingPowerSigned(0, 0));
}

}  // namespace engine::types

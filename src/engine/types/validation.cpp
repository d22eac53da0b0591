#include "engine/types/validation.h"

#include <unordered_map>

#include <fmt/format.h>

#include "platform/encoding/hex.h"

namespace engine::types {

namespace {

using platform::Err;

platform::Result<void> verifyCommitBasic(const Commit& commit, int64_t height,
                                         const BlockID& blockID) {
  if (auto r = commit.ValidateBasic(); !r) return r;
  if (height != commit.Height) return Err(ErrInvalidCommitHeight(height, commit.Height));
  if (!blockID.Equals(commit.BlockID)) {
    return Err(fmt::format("invalid commit -- wrong block ID: want {}, got {}", blockID.String(),
                           commit.BlockID.String()));
  }
  return {};
}

platform::Error WrongSignature(size_t idx, const CommitSig& cs) {
  return platform::Error(fmt::format("wrong signature (#{}): {}", idx,
                                     platform::encoding::HexEncodeUpper(cs.Signature)));
}

}  // namespace

platform::Result<void> VerifyCommit(ValidatorSet& vals, std::string_view chainID,
                                    const BlockID& blockID, int64_t height, const Commit& commit) {
  if (vals.Size() != commit.Size()) {
    return Err(ErrInvalidCommitSignatures(vals.Size(), commit.Size()));
  }
  if (auto r = verifyCommitBasic(commit, height, blockID); !r) return r;

  int64_t tally = 0;
  for (size_t i = 0; i < commit.Signatures.size(); ++i) {
    const CommitSig& cs = commit.Signatures[i];
    if (cs.Absent()) continue;
    const Validator& val = *vals.Validators[i];
    const auto signBytes = commit.VoteSignBytes(chainID, static_cast<int64_t>(i));
    if (!val.PubKey || !val.PubKey->VerifyBytes(signBytes, cs.Signature)) {
      return Err(WrongSignature(i, cs));
    }
    if (blockID.Equals(cs.BlockID(commit.BlockID))) tally += val.VotingPower;
  }
  const int64_t needed = vals.TotalVotingPower() * 2 / 3;
  if (tally <= needed) return Err(ErrNotEnoughVotingPowerSigned(tally, needed));
  return {};
}

platform::Result<void> VerifyFutureCommit(ValidatorSet& oldSet, ValidatorSet& newSet,
                                          std::string_view chainID, const BlockID& blockID,
                                          int64_t height, const Commit& commit) {
  if (auto r = VerifyCommit(newSet, chainID, blockID, height, commit); !r) return r;

  int64_t tally = 0;
  std::vector<bool> seen(oldSet.Validators.size());
  for (size_t i = 0; i < commit.Signatures.size(); ++i) {
    const CommitSig& cs = commit.Signatures[i];
    if (cs.Absent()) continue;
    auto [idx, val] = oldSet.GetByAddress(cs.ValidatorAddress);
    if (idx < 0 || seen[static_cast<size_t>(idx)]) continue;
    seen[static_cast<size_t>(idx)] = true;
    const auto signBytes = commit.VoteSignBytes(chainID, static_cast<int64_t>(i));
    if (!val->PubKey || !val->PubKey->VerifyBytes(signBytes, cs.Signature)) {
      return Err(WrongSignature(i, cs));
    }
    if (blockID.Equals(cs.BlockID(commit.BlockID))) tally += val->VotingPower;
  }
  const int64_t needed = oldSet.TotalVotingPower() * 2 / 3;
  if (tally <= needed) return Err(ErrNotEnoughVotingPowerSigned(tally, needed));
  return {};
}

platform::Result<void> VerifyCommitTrusting(ValidatorSet& trusted, std::string_view chainID,
                                            const BlockID& blockID, int64_t height,
                                            const Commit& commit, libs::math::Fraction trustLevel) {
  // Products in 128 bits: a level such as 10^18/10^18 is within range but would overflow 64 bits.
  const __int128 num = trustLevel.Numerator;
  const __int128 den = trustLevel.Denominator;
  if (den <= 0 || num * 3 < den || num > den) {
    throw platform::Panic(
        fmt::format("trustLevel must be within [1/3, 1], given {}", trustLevel.String()));
  }
  if (auto r = verifyCommitBasic(commit, height, blockID); !r) return r;

  int64_t tally = 0;
  std::unordered_map<int64_t, size_t> seen;  // member index -> first entry index
  for (size_t i = 0; i < commit.Signatures.size(); ++i) {
    const CommitSig& cs = commit.Signatures[i];
    if (cs.Absent()) continue;
    auto [idx, val] = trusted.GetByAddress(cs.ValidatorAddress);
    if (auto it = seen.find(idx); idx >= 0 && it != seen.end()) {
      return Err(fmt::format("double vote from {} ({} and {})", val->String(), it->second, i));
    }
    if (idx < 0) continue;
    seen[idx] = i;
    const auto signBytes = commit.VoteSignBytes(chainID, static_cast<int64_t>(i));
    if (!val->PubKey || !val->PubKey->VerifyBytes(signBytes, cs.Signature)) {
      return Err(WrongSignature(i, cs));
    }
    if (blockID.Equals(cs.BlockID(commit.BlockID))) tally += val->VotingPower;
  }
  const auto needed =
      static_cast<int64_t>(static_cast<__int128>(trusted.TotalVotingPower()) * num / den);
  if (tally <= needed) return Err(ErrNotEnoughVotingPowerSigned(tally, needed));
  return {};
}

}  // namespace engine::types

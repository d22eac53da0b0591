#include "engine/state/validation.h"

#include <fmt/format.h>

#include "engine/state/execution.h"
#include "engine/state/store.h"
#include "engine/types/block_size.h"
#include "engine/types/validation.h"
#include "platform/encoding/hex.h"

namespace engine::state {

using platform::Result;

namespace {

std::string VersionText(const types::Consensus& v) { return fmt::format("{{{} {}}}", v.Block, v.App); }

std::string Hex(platform::ByteView b) { return platform::encoding::HexEncodeUpper(b); }

// The nine header fields that repeat what the state predicts, in their order.
Result<void> validateHeader(const State& state, const types::Header& h) {
  if (h.Version != state.Version.Consensus) {
    return platform::Err(fmt::format("wrong Block.Header.Version. Expected {}, got {}",
                                     VersionText(state.Version.Consensus), VersionText(h.Version)));
  }
  if (h.ChainID != state.ChainID) {
    return platform::Err(
        fmt::format("wrong Block.Header.ChainID. Expected {}, got {}", state.ChainID, h.ChainID));
  }
  if (h.Height != state.LastBlockHeight + 1) {
    return platform::Err(fmt::format("wrong Block.Header.Height. Expected {}, got {}",
                                     state.LastBlockHeight + 1, h.Height));
  }
  if (!h.LastBlockID.Equals(state.LastBlockID)) {
    return platform::Err(fmt::format("wrong Block.Header.LastBlockID.  Expected {}, got {}",
                                     state.LastBlockID.String(), h.LastBlockID.String()));
  }
  if (h.AppHash != state.AppHash) {
    return platform::Err(fmt::format("wrong Block.Header.AppHash.  Expected {}, got {}",
                                     Hex(state.AppHash), h.AppHash.String()));
  }
  if (const auto want = state.ConsensusParams.Hash(); platform::Bytes(h.ConsensusHash) != want) {
    return platform::Err(fmt::format("wrong Block.Header.ConsensusHash.  Expected {}, got {}",
                                     Hex(want), h.ConsensusHash.String()));
  }
  if (h.LastResultsHash != state.LastResultsHash) {
    return platform::Err(fmt::format("wrong Block.Header.LastResultsHash.  Expected {}, got {}",
                                     Hex(state.LastResultsHash), h.LastResultsHash.String()));
  }
  if (const auto want = state.Validators->Hash(); platform::Bytes(h.ValidatorsHash) != want) {
    return platform::Err(fmt::format("wrong Block.Header.ValidatorsHash.  Expected {}, got {}",
                                     Hex(want), h.ValidatorsHash.String()));
  }
  if (const auto want = state.NextValidators->Hash(); platform::Bytes(h.NextValidatorsHash) != want) {
    return platform::Err(fmt::format("wrong Block.Header.NextValidatorsHash.  Expected {}, got {}",
                                     Hex(want), h.NextValidatorsHash.String()));
  }
  return {};
}

Result<void> validateLastCommit(const State& state, const types::Block& block) {
  const types::Commit* commit = block.LastCommit.get();
  const int64_t slots = commit ? commit->Size() : 0;
  if (block.Header.Height == 1) {
    if (slots != 0) return platform::Err("block at height 1 can't have LastCommit signatures");
    return {};
  }
  if (slots != state.LastValidators->Size()) {
    return std::unexpected(types::ErrInvalidCommitSignatures(state.LastValidators->Size(), slots));
  }
  return types::VerifyCommit(*state.LastValidators, state.ChainID, state.LastBlockID,
                             block.Header.Height - 1, *commit);
}

Result<void> validateTime(const State& state, const types::Block& block) {
  const auto& t = block.Header.Time;
  if (block.Header.Height > 1) {
    if (!(t > state.LastBlockTime)) {
      return platform::Err(fmt::format("block time {} not greater than last block time {}",
                                       t.String(), state.LastBlockTime.String()));
    }
    const auto median = MedianTime(*block.LastCommit, *state.LastValidators);
    if (!t.Equal(median)) {
      return platform::Err(
          fmt::format("invalid block time. Expected {}, got {}", median.String(), t.String()));
    }
    return {};
  }
  if (!t.Equal(state.LastBlockTime)) {
    return platform::Err(fmt::format("block time {} is not equal to genesis time {}", t.String(),
                                     state.LastBlockTime.String()));
  }
  return {};
}

}  // namespace

Result<void> validateBlock(EvidencePool* evpool, platform::kv::DB& stateDB, const State& state,
                           types::Block& block) {
  if (auto r = block.ValidateBasic(); !r) return r;
  if (auto r = validateHeader(state, block.Header); !r) return r;
  if (auto r = validateLastCommit(state, block); !r) return r;
  if (auto r = validateTime(state, block); !r) return r;

  const auto& evidence = block.Evidence.Evidence;
  const int64_t maxNumEvidence = types::MaxEvidencePerBlock(state.ConsensusParams.Block.MaxBytes);
  const auto numEvidence = static_cast<int64_t>(evidence.size());
  if (numEvidence > maxNumEvidence) {
    return std::unexpected(types::ErrEvidenceOverflow(maxNumEvidence, numEvidence));
  }
  for (const auto& ev : evidence) {
    if (auto r = VerifyEvidence(stateDB, state, *ev); !r) {
      return std::unexpected(types::ErrEvidenceInvalid(*ev, r.error()));
    }
    if (evpool && evpool->IsCommitted(*ev)) {
      return std::unexpected(
          types::ErrEvidenceInvalid(*ev, platform::Error("evidence was already committed")));
    }
  }

  const auto& proposer = block.Header.ProposerAddress;
  if (proposer.size() != 20 || !state.Validators->HasAddress(proposer)) {
    return platform::Err(
        fmt::format("block.Header.ProposerAddress, {}, is not a validator", Hex(proposer)));
  }
  return {};
}

Result<void> VerifyEvidence(platform::kv::DB& stateDB, const State& state,
                            const types::Evidence& evidence) {
  const auto& params = state.ConsensusParams.Evidence;
  const int64_t height = state.LastBlockHeight;
  if (height - evidence.Height() > params.MaxAgeNumBlocks) {
    return platform::Err(fmt::format("evidence from height {} is too old. Min height is {}",
                                     evidence.Height(), height - params.MaxAgeNumBlocks));
  }
  const auto evTime = evidence.Time();
  if (state.LastBlockTime.Sub(evTime) > params.MaxAgeDuration) {
    return platform::Err(fmt::format(
        "evidence created at {} has expired. Evidence can not be older than: {}", evTime.String(),
        state.LastBlockTime.Add(-params.MaxAgeDuration).String()));
  }
  auto valSet = LoadValidators(stateDB, evidence.Height());
  if (!valSet) return std::unexpected(valSet.error());
  const auto address = evidence.Address();
  auto [idx, val] = (*valSet)->GetByAddress(address);
  if (!val) {
    return platform::Err(fmt::format("address {} was not a validator at height {}", Hex(address),
                                     evidence.Height()));
  }
  return evidence.Verify(state.ChainID, *val->PubKey);
}

}  // namespace engine::state

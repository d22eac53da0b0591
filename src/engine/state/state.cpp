#include "engine/state/state.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "engine/crypto/cryptoamino/codec.h"
#include "engine/types/codec.h"
#include "engine/version/version.h"
#include "platform/amino/amino.h"

namespace engine::state {
namespace {

// Written once under the once-flag before other threads start; read-only afterwards.
std::once_flag g_once;
platform::amino::Codec* g_cdc = nullptr;

ValidatorSetPtr CopySet(const ValidatorSetPtr& s) { return s ? s->Copy() : nullptr; }

struct WeightedTime {
  platform::gotext::Time time;
  int64_t weight = 0;
};

// Entries ordered by time, earliest first, empty positions last; the median starts at half the
// total and the first entry whose weight reaches what remains of it gives the result.
platform::gotext::Time WeightedMedian(std::vector<std::optional<WeightedTime>> times,
                                      int64_t totalPower) {
  int64_t median = totalPower / 2;
  std::stable_sort(times.begin(), times.end(), [](const auto& a, const auto& b) {
    if (!a || !b) return a.has_value() && !b.has_value();
    return a->time < b->time;
  });
  for (const auto& t : times) {
    if (!t) continue;
    if (median <= t->weight) return t->time;
    median -= t->weight;
  }
  return platform::gotext::Time{};
}

}  // namespace

void InitCodec() {
  std::call_once(g_once, [] {
    types::InitCodec();
    auto c = std::make_unique<platform::amino::Codec>();
    crypto::cryptoamino::RegisterAmino(*c);
    c->Seal();
    g_cdc = c.release();  // lives for the whole process
  });
}

const platform::amino::Codec& Cdc() {
  if (g_cdc == nullptr) throw platform::Panic("state codec used before engine::state::InitCodec");
  return *g_cdc;
}

Version InitStateVersion() {
  Version v;
  v.Consensus.Block = version::BlockProtocol;
  v.Consensus.App = 0;
  v.Software = "0.33.0";
  return v;
}

State State::Copy() const {
  State c = *this;
  c.NextValidators = CopySet(NextValidators);
  c.Validators = CopySet(Validators);
  c.LastValidators = CopySet(LastValidators);
  return c;
}

bool State::Equals(const State& other) const { return Bytes() == other.Bytes(); }

platform::Bytes State::Bytes() const { return Cdc().MustMarshalBinaryBare(*this); }

std::pair<std::shared_ptr<types::Block>, std::shared_ptr<types::PartSet>> State::MakeBlock(
    int64_t height, types::Txs txs, types::CommitPtr commit, types::EvidenceList evidence,
    platform::Bytes proposerAddress) const {
  auto block = types::MakeBlock(height, std::move(txs), commit, std::move(evidence));
  platform::gotext::Time timestamp;
  if (height == 1) {
    timestamp = LastBlockTime;  // the genesis time
  } else if (commit && LastValidators) {
    timestamp = MedianTime(*commit, *LastValidators);
  }
  block->Header.Populate(Version.Consensus, ChainID, timestamp, LastBlockID, Validators->Hash(),
                         NextValidators->Hash(), ConsensusParams.Hash(), AppHash,
                         LastResultsHash, std::move(proposerAddress));
  auto parts = block->MakePartSet(types::kBlockPartSizeBytes);
  return {std::move(block), std::move(parts)};
}

platform::gotext::Time MedianTime(const types::Commit& commit, types::ValidatorSet& vals) {
  std::vector<std::optional<WeightedTime>> weighted(commit.Signatures.size());
  int64_t totalPower = 0;
  for (size_t i = 0; i < commit.Signatures.size(); ++i) {
    const auto& sig = commit.Signatures[i];
    if (sig.Absent()) continue;
    auto [idx, val] = vals.GetByAddress(sig.ValidatorAddress);
    if (idx == -1 || !val) continue;  // not in the set
    totalPower += val->VotingPower;
    weighted[i] = WeightedTime{sig.Timestamp, val->VotingPower};
  }
  return WeightedMedian(std::move(weighted), totalPower);
}

platform::Result<State> MakeGenesisState(types::GenesisDoc& genDoc) {
  if (auto r = genDoc.ValidateAndComplete(); !r) {
    return platform::Err(fmt::format("error in genesis file: {}", r.error().Text()));
  }
  ValidatorSetPtr validatorSet;
  ValidatorSetPtr nextValidatorSet;
  if (genDoc.Validators.empty()) {
    validatorSet = types::ValidatorSet::New({});
    nextValidatorSet = types::ValidatorSet::New({});
  } else {
    std::vector<types::ValidatorPtr> validators;
    validators.reserve(genDoc.Validators.size());
    for (const auto& v : genDoc.Validators) {
      validators.push_back(types::Validator::New(v.PubKey, v.Power));
    }
    validatorSet = types::ValidatorSet::New(validators);
    nextValidatorSet = types::ValidatorSet::New(validators)->CopyIncrementProposerPriority(1);
  }
  State s;
  s.Version = InitStateVersion();
  s.ChainID = genDoc.ChainID;
  s.LastBlockHeight = 0;
  s.LastBlockTime = genDoc.GenesisTime;
  s.NextValidators = std::move(nextValidatorSet);
  s.Validators = std::move(validatorSet);
  s.LastValidators = types::ValidatorSet::New({});
  s.LastHeightValidatorsChanged = 1;
  s.ConsensusParams = genDoc.ConsensusParams.value_or(types::DefaultConsensusParams());
  s.LastHeightConsensusParamsChanged = 1;
  s.AppHash = genDoc.AppHash;
  return s;
}

}  // namespace engine::state

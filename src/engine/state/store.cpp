#include "engine/state/store.h"

#include <string_view>

#include <fmt/format.h>

#include "engine/libs/os/os.h"
#include "engine/types/results.h"
#include "platform/amino/amino.h"

namespace engine::state {
namespace {

// Error kinds of this package, told apart by their code (Error::Is).
constexpr std::string_view kCodespace = "state";
enum : uint32_t {
  kCodeNoValSet = 1,
  kCodeNoConsensusParams = 2,
  kCodeNoABCIResponses = 3,
  kCodeAppHeightTooHigh = 4,
};

platform::ByteView Key(std::string_view k) {
  return platform::ByteView(reinterpret_cast<const uint8_t*>(k.data()), k.size());
}

// Stored bytes that do not decode: the two-line message, then the process ends.
[[noreturn]] void ExitCorrupted(std::string_view firstLine, std::string_view prefix,
                                const platform::Error& err) {
  libs::os::Exit(fmt::format("{}\n                {}{}\\n", firstLine, prefix, err.Text()));
}

// The record under `key`, or nothing; a read failure of the database is fatal.
std::optional<platform::Bytes> MustGet(platform::kv::DB& db, std::string_view key) {
  auto v = db.Get(Key(key));
  if (!v) throw platform::ErrorPanic(v.error());
  return std::move(*v);
}

template <class T>
platform::Bytes Encode(const T& v) {
  return Cdc().MustMarshalBinaryBare(v);
}

// Writing chain state must not fail silently: a node that goes on after losing a write would
// disagree with itself after the next restart.
[[noreturn]] void WriteFailed(std::string_view what, const platform::Error& err) {
  throw platform::Panic(fmt::format("failed to write {} to the state database: {}", what, err.Text()));
}

void SetOrPanic(platform::kv::Batch& b, std::string_view key, const platform::Bytes& value) {
  if (auto r = b.Set(Key(key), value); !r) WriteFailed(key, r.error());
}

std::optional<State> loadState(platform::kv::DB& db, std::string_view key) {
  auto buf = MustGet(db, key);
  if (!buf || buf->empty()) return std::nullopt;
  State s;
  if (auto r = Cdc().UnmarshalBinaryBare(*buf, s); !r) {
    ExitCorrupted("LoadState: Data has been corrupted or its spec has changed:", "", r.error());
  }
  // Fill each set's cached total now, while the state has one owner, so that readers on other
  // threads never write the cache of a set they share.
  for (const auto* set : {&s.NextValidators, &s.Validators, &s.LastValidators}) {
    if (*set && !(*set)->Validators.empty()) (*set)->TotalVotingPower();
  }
  return s;
}

std::optional<ValidatorsInfo> loadValidatorsInfo(platform::kv::DB& db, int64_t height) {
  auto buf = MustGet(db, CalcValidatorsKey(height));
  if (!buf || buf->empty()) return std::nullopt;
  ValidatorsInfo v;
  if (auto r = Cdc().UnmarshalBinaryBare(*buf, v); !r) {
    ExitCorrupted("LoadValidators: Data has been corrupted or its spec has changed:", "",
                  r.error());
  }
  return v;
}

std::optional<ConsensusParamsInfo> loadConsensusParamsInfo(platform::kv::DB& db, int64_t height) {
  auto buf = MustGet(db, CalcConsensusParamsKey(height));
  if (!buf || buf->empty()) return std::nullopt;
  ConsensusParamsInfo p;
  if (auto r = Cdc().UnmarshalBinaryBare(*buf, p); !r) {
    ExitCorrupted("LoadConsensusParams: Data has been corrupted or its spec has changed:", "",
                  r.error());
  }
  return p;
}

// The validators record of `height`: the set only where it changed or at a checkpoint.
void saveValidatorsInfo(platform::kv::Batch& b, int64_t height, int64_t lastHeightChanged,
                        const ValidatorSetPtr& valSet) {
  if (lastHeightChanged > height) {
    throw platform::Panic("LastHeightChanged cannot be greater than ValidatorsInfo height");
  }
  ValidatorsInfo info;
  info.LastHeightChanged = lastHeightChanged;
  if (height == lastHeightChanged || height % kValSetCheckpointInterval == 0) {
    info.ValidatorSet = valSet;
  }
  SetOrPanic(b, CalcValidatorsKey(height), info.Bytes());
}

// The parameters record of `nextHeight`: the parameters only at the height they changed.
void saveConsensusParamsInfo(platform::kv::Batch& b, int64_t nextHeight, int64_t changeHeight,
                             const types::ConsensusParams& params) {
  ConsensusParamsInfo info;
  info.LastHeightChanged = changeHeight;
  if (changeHeight == nextHeight) info.ConsensusParams = params;
  SetOrPanic(b, CalcConsensusParamsKey(nextHeight), info.Bytes());
}

bool IsZero(const types::ConsensusParams& p) {
  return p.Block.MaxBytes == 0 && p.Block.MaxGas == 0 && p.Block.TimeIotaMs == 0 &&
         p.Evidence.MaxAgeNumBlocks == 0 && p.Evidence.MaxAgeDuration == 0 &&
         p.Validator.PubKeyTypes.empty();
}

}  // namespace

platform::Bytes ValidatorsInfo::Bytes() const { return Encode(*this); }
platform::Bytes ConsensusParamsInfo::Bytes() const { return Encode(*this); }
platform::Bytes ABCIResponses::Bytes() const { return Encode(*this); }

platform::Bytes ABCIResponses::ResultsHash() const {
  types::ABCIResults results;
  results.reserve(DeliverTxs.size());
  for (const auto& d : DeliverTxs) results.push_back(types::ABCIResult{d.Code, d.Data});
  return types::ABCIResultsHash(results);
}

ABCIResponses NewABCIResponses(const types::Block& block) {
  ABCIResponses r;
  r.DeliverTxs.resize(block.Data.Txs.size());
  return r;
}

std::string CalcValidatorsKey(int64_t height) { return fmt::format("validatorsKey:{}", height); }
std::string CalcConsensusParamsKey(int64_t height) {
  return fmt::format("consensusParamsKey:{}", height);
}
std::string CalcABCIResponsesKey(int64_t height) {
  return fmt::format("abciResponsesKey:{}", height);
}

platform::Error ErrNoValSetForHeight(int64_t height) {
  return platform::Error(std::string(kCodespace), kCodeNoValSet,
                         fmt::format("Could not find validator set for height #{}", height));
}
platform::Error ErrNoConsensusParamsForHeight(int64_t height) {
  return platform::Error(std::string(kCodespace), kCodeNoConsensusParams,
                         fmt::format("Could not find consensus params for height #{}", height));
}
platform::Error ErrNoABCIResponsesForHeight(int64_t height) {
  return platform::Error(std::string(kCodespace), kCodeNoABCIResponses,
                         fmt::format("Could not find results for height #{}", height));
}
platform::Error ErrAppBlockHeightTooHigh(int64_t coreHeight, int64_t appHeight) {
  return platform::Error(
      std::string(kCodespace), kCodeAppHeightTooHigh,
      fmt::format("App block height ({}) is higher than core ({})", appHeight, coreHeight));
}

bool IsErrNoValSetForHeight(const platform::Error& e) { return e.Is(ErrNoValSetForHeight(0)); }
bool IsErrNoConsensusParamsForHeight(const platform::Error& e) {
  return e.Is(ErrNoConsensusParamsForHeight(0));
}
bool IsErrNoABCIResponsesForHeight(const platform::Error& e) {
  return e.Is(ErrNoABCIResponsesForHeight(0));
}

State LoadState(platform::kv::DB& db) { return loadState(db, kStateKey).value_or(State{}); }

platform::Result<State> LoadStateFromDBOrGenesisDoc(platform::kv::DB& db,
                                                    types::GenesisDoc& genDoc) {
  State s = LoadState(db);
  if (s.IsEmpty()) {
    auto g = MakeGenesisState(genDoc);
    if (!g) return g;
    s = std::move(*g);
    SaveState(db, s);
  }
  return s;
}

void SaveState(platform::kv::DB& db, const State& state) {
  const int64_t nextHeight = state.LastBlockHeight + 1;
  // One synced batch: the per-height records and the state that relies on them reach stable
  // storage together, so a crash never leaves a state whose records are missing.
  auto batch = db.NewBatch();
  if (nextHeight == 1) {
    // Genesis: the validators of height 1 are the state's current set.
    saveValidatorsInfo(*batch, nextHeight, nextHeight, state.Validators);
  }
  saveValidatorsInfo(*batch, nextHeight + 1, state.LastHeightValidatorsChanged,
                     state.NextValidators);
  saveConsensusParamsInfo(*batch, nextHeight, state.LastHeightConsensusParamsChanged,
                          state.ConsensusParams);
  SetOrPanic(*batch, kStateKey, state.Bytes());
  if (auto r = batch->WriteSync(); !r) WriteFailed("the chain state", r.error());
  batch->Close();
}

void SaveABCIResponses(platform::kv::DB& db, int64_t height, const ABCIResponses& responses) {
  const std::string key = CalcABCIResponsesKey(height);
  if (auto r = db.SetSync(Key(key), responses.Bytes()); !r) WriteFailed(key, r.error());
}

platform::Result<ABCIResponses> LoadABCIResponses(platform::kv::DB& db, int64_t height) {
  auto buf = db.Get(Key(CalcABCIResponsesKey(height)));
  if (!buf) return std::unexpected(buf.error());
  if (!*buf) return std::unexpected(ErrNoABCIResponsesForHeight(height));
  ABCIResponses r;
  if ((*buf)->empty()) {
    // A block without transactions whose answers were empty: the encoder leaves empty answers
    // out, so its saved results are the empty record. They were saved; they are not missing.
    r.BeginBlock.emplace();
    r.EndBlock.emplace();
    return r;
  }
  if (auto d = Cdc().UnmarshalBinaryBare(**buf, r); !d) {
    ExitCorrupted("LoadABCIResponses: Data has been corrupted or its spec has", "changed: ",
                  d.error());
  }
  return r;
}

platform::Result<ValidatorSetPtr> LoadValidators(platform::kv::DB& db, int64_t height) {
  auto info = loadValidatorsInfo(db, height);
  if (!info) return std::unexpected(ErrNoValSetForHeight(height));
  if (info->ValidatorSet) return info->ValidatorSet;
  const int64_t lastStoredHeight =
      std::max(height - height % kValSetCheckpointInterval, info->LastHeightChanged);
  auto base = loadValidatorsInfo(db, lastStoredHeight);
  if (!base || !base->ValidatorSet) {
    throw platform::Panic(
        fmt::format("Couldn't find validators at height {} (height {} was originally requested)",
                    lastStoredHeight, height));
  }
  if (height > lastStoredHeight) base->ValidatorSet->IncrementProposerPriority(height - lastStoredHeight);
  return base->ValidatorSet;
}

platform::Result<types::ConsensusParams> LoadConsensusParams(platform::kv::DB& db, int64_t height) {
  auto info = loadConsensusParamsInfo(db, height);
  if (!info) return std::unexpected(ErrNoConsensusParamsForHeight(height));
  if (IsZero(info->ConsensusParams)) {
    auto changed = loadConsensusParamsInfo(db, info->LastHeightChanged);
    if (!changed) {
      throw platform::Panic(fmt::format(
          "Couldn't find consensus params at height {} as last changed from height {}",
          info->LastHeightChanged, height));
    }
    return changed->ConsensusParams;
  }
  return info->ConsensusParams;
}

}  // namespace engine::state

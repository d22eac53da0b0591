// The "state" database: the chain state under "stateKey" and, per height, the validators, the
// consensus parameters and the application's answers, from which any past height's validator
// set, parameters and results are read back.
//
// Records are bare Amino (package codec, `InitCodec`). Validators are stored in full only where
// they changed and at every 100,000th height; other heights hold the height of the last change,
// and a load replays the proposer rotation from the nearest full record. Parameters are stored in
// full only at the height from which they apply.
//
// No lock: the functions rely on the database being safe for concurrent readers and writers and
// on each record going in with one write. One thread at a time saves states (the handshake, then
// fast sync or consensus); anyone may load. A write that fails raises platform::Panic naming the
// record, so the node stops instead of running on state it could not keep; a read failure of the
// database is a Panic too, and stored bytes that do not decode end the process (exit code 1).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/abci/types/types.h"
#include "engine/state/state.h"
#include "engine/types/abci_amino.h"
#include "engine/types/block.h"
#include "platform/kv/db.h"

namespace engine::state {

using DBPtr = std::shared_ptr<platform::kv::DB>;

// Full validator records are kept at every multiple of this height.
inline constexpr int64_t kValSetCheckpointInterval = 100000;

struct ValidatorsInfo {
  ValidatorSetPtr ValidatorSet;  // null in most records
  int64_t LastHeightChanged = 0;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("state.ValidatorsInfo",
                     a::Field(1, "ValidatorSet", &ValidatorsInfo::ValidatorSet),
                     a::Field(2, "LastHeightChanged", &ValidatorsInfo::LastHeightChanged));
  }
  platform::Bytes Bytes() const;
};

struct ConsensusParamsInfo {
  types::ConsensusParams ConsensusParams;  // all zero in most records
  int64_t LastHeightChanged = 0;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("state.ConsensusParamsInfo",
                     a::Field(1, "ConsensusParams", &ConsensusParamsInfo::ConsensusParams),
                     a::Field(2, "LastHeightChanged", &ConsensusParamsInfo::LastHeightChanged));
  }
  platform::Bytes Bytes() const;
};

// The application's answers for one block.
struct ABCIResponses {
  // One per transaction in block order; empty (null in JSON) for a block without transactions.
  std::vector<abci::types::ResponseDeliverTx> DeliverTxs;
  std::optional<abci::types::ResponseEndBlock> EndBlock;
  std::optional<abci::types::ResponseBeginBlock> BeginBlock;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("state.ABCIResponses",
                     a::Field(1, "deliver_txs", &ABCIResponses::DeliverTxs),
                     a::Field(2, "end_block", &ABCIResponses::EndBlock),
                     a::Field(3, "begin_block", &ABCIResponses::BeginBlock));
  }
  platform::Bytes Bytes() const;
  // The Merkle root of the deliveries' codes and data: the next state's LastResultsHash.
  platform::Bytes ResultsHash() const;
};

// Slots for the block's transactions, no answers yet.
ABCIResponses NewABCIResponses(const types::Block& block);

// --- Keys ----------------------------------------------------------------------------------

inline constexpr std::string_view kStateKey = "stateKey";
std::string CalcValidatorsKey(int64_t height);       // "validatorsKey:<h>"
std::string CalcConsensusParamsKey(int64_t height);  // "consensusParamsKey:<h>"
std::string CalcABCIResponsesKey(int64_t height);    // "abciResponsesKey:<h>"

// --- Errors --------------------------------------------------------------------------------

// "Could not find validator set for height #<h>".
platform::Error ErrNoValSetForHeight(int64_t height);
// "Could not find consensus params for height #<h>".
platform::Error ErrNoConsensusParamsForHeight(int64_t height);
// "Could not find results for height #<h>".
platform::Error ErrNoABCIResponsesForHeight(int64_t height);
// "App block height (<app>) is higher than core (<core>)".
platform::Error ErrAppBlockHeightTooHigh(int64_t coreHeight, int64_t appHeight);

bool IsErrNoValSetForHeight(const platform::Error& e);
bool IsErrNoConsensusParamsForHeight(const platform::Error& e);
bool IsErrNoABCIResponsesForHeight(const platform::Error& e);

// --- Chain state ---------------------------------------------------------------------------

// The stored state, or an empty one (IsEmpty) when none is stored.
State LoadState(platform::kv::DB& db);
// The stored state; on a database that holds none, the genesis state of `genDoc`, saved first.
platform::Result<State> LoadStateFromDBOrGenesisDoc(platform::kv::DB& db, types::GenesisDoc& genDoc);
// Writes the validators record of LastBlockHeight + 2 (and of height 1 at genesis), the
// parameters record of LastBlockHeight + 1 and the state, in one batch on stable storage.
void SaveState(platform::kv::DB& db, const State& state);

// --- Per-height records --------------------------------------------------------------------

// Writes the results of `height` on stable storage.
void SaveABCIResponses(platform::kv::DB& db, int64_t height, const ABCIResponses& responses);
// The results of `height`; ErrNoABCIResponsesForHeight when absent, the database's read error
// unchanged. A saved empty record (a block without transactions and with empty answers) reads
// back as empty answers.
platform::Result<ABCIResponses> LoadABCIResponses(platform::kv::DB& db, int64_t height);
// The validator set of `height` (a fresh value the caller owns); ErrNoValSetForHeight when no
// record exists for the height.
platform::Result<ValidatorSetPtr> LoadValidators(platform::kv::DB& db, int64_t height);
// The parameters in force at `height`; ErrNoConsensusParamsForHeight when no record exists.
platform::Result<types::ConsensusParams> LoadConsensusParams(platform::kv::DB& db, int64_t height);

}  // namespace engine::state

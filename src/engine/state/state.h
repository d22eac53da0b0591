// The chain state: the node's summary of the committed chain, everything needed to validate and
// execute the next block (last block, the validator sets of the next two heights and of the last
// one, consensus parameters, the application's last answers).
//
// `State` is a value. Holders on different threads each take their own `Copy`; the validator
// sets inside are shared by plain copies of the record, so code that advances or changes a set
// works on a copy of it. Encoding needs the package codec (`InitCodec`).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "engine/libs/bytes/hex_bytes.h"
#include "engine/types/block.h"
#include "engine/types/commit.h"
#include "engine/types/evidence.h"
#include "engine/types/genesis.h"
#include "engine/types/params.h"
#include "engine/types/part_set.h"
#include "engine/types/validator_set.h"
#include "platform/amino/codec.h"
#include "platform/amino/fields.h"
#include "platform/error.h"
#include "platform/gotext/time.h"

namespace engine::state {

using ValidatorSetPtr = std::shared_ptr<types::ValidatorSet>;

// Builds the package codec (the key kinds registered) once, before other threads run; later
// calls do nothing. `Cdc` raises a Panic before it.
void InitCodec();
const platform::amino::Codec& Cdc();

// Protocol versions and the software version.
struct Version {
  types::Consensus Consensus;
  std::string Software;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("state.Version", a::Field(1, "Consensus", &Version::Consensus),
                     a::Field(2, "Software", &Version::Software));
  }
};

// The block protocol 10, application protocol 0, software "0.33.0".
Version InitStateVersion();

class State {
 public:
  state::Version Version;
  std::string ChainID;
  int64_t LastBlockHeight = 0;
  types::BlockID LastBlockID;
  platform::gotext::Time LastBlockTime;
  // Validators of LastBlockHeight + 2, + 1 and of LastBlockHeight itself.
  ValidatorSetPtr NextValidators;
  ValidatorSetPtr Validators;
  ValidatorSetPtr LastValidators;
  int64_t LastHeightValidatorsChanged = 0;
  types::ConsensusParams ConsensusParams;
  int64_t LastHeightConsensusParamsChanged = 0;
  libs::bytes::HexBytes LastResultsHash;
  libs::bytes::HexBytes AppHash;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields(
        "state.State", a::Field(1, "Version", &State::Version),
        a::Field(2, "ChainID", &State::ChainID),
        a::Field(3, "LastBlockHeight", &State::LastBlockHeight),
        a::Field(4, "LastBlockID", &State::LastBlockID),
        a::Field(5, "LastBlockTime", &State::LastBlockTime),
        a::Field(6, "NextValidators", &State::NextValidators),
        a::Field(7, "Validators", &State::Validators),
        a::Field(8, "LastValidators", &State::LastValidators),
        a::Field(9, "LastHeightValidatorsChanged", &State::LastHeightValidatorsChanged),
        a::Field(10, "ConsensusParams", &State::ConsensusParams),
        a::Field(11, "LastHeightConsensusParamsChanged", &State::LastHeightConsensusParamsChanged),
        a::Field(12, "LastResultsHash", &State::LastResultsHash),
        a::Field(13, "AppHash", &State::AppHash));
  }

  // An independent copy: the three sets are copied (members copied, proposer and total carried
  // over); the byte lists and key-type list are values.
  State Copy() const;
  // The Amino encodings are equal byte for byte.
  bool Equals(const State& other) const;
  // The bare Amino encoding (package codec); a failure is a Panic.
  platform::Bytes Bytes() const;
  // No current validator set: the state of a database that never held one.
  bool IsEmpty() const { return Validators == nullptr; }

  // The proposal block of `height` on top of this state, and its parts of 65536 bytes.
  std::pair<std::shared_ptr<types::Block>, std::shared_ptr<types::PartSet>> MakeBlock(
      int64_t height, types::Txs txs, types::CommitPtr commit, types::EvidenceList evidence,
      platform::Bytes proposerAddress) const;
};

// The voting-power weighted median of the commit's signature times over `vals`; absent
// signatures and signers outside the set are skipped. The zero time when nothing counts.
platform::gotext::Time MedianTime(const types::Commit& commit, types::ValidatorSet& vals);

// The state before the first block, from a genesis document (completed in place). Errors:
// "error in genesis file: <error>".
platform::Result<State> MakeGenesisState(types::GenesisDoc& genDoc);

}  // namespace engine::state

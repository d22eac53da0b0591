// Consensus parameters: the chain-wide limits every validator applies (block size and gas,
// block time step, evidence age, allowed validator key kinds), their validation, the hash that
// headers carry (over the block limits only) and updates from the application. Values; any
// thread may use its own copy.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/amino/fields.h"
#include "platform/bytes.h"
#include "platform/error.h"

namespace engine::types {

// The largest allowed block size limit.
inline constexpr int64_t kMaxBlockSizeBytes = 104857600;

struct BlockParams {
  int64_t MaxBytes = 0;
  int64_t MaxGas = 0;
  int64_t TimeIotaMs = 0;
  bool operator==(const BlockParams&) const = default;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.BlockParams", a::Field(1, "max_bytes", &BlockParams::MaxBytes),
                     a::Field(2, "max_gas", &BlockParams::MaxGas),
                     a::Field(3, "time_iota_ms", &BlockParams::TimeIotaMs));
  }
};

struct EvidenceParams {
  int64_t MaxAgeNumBlocks = 0;
  int64_t MaxAgeDuration = 0;  // nanoseconds
  bool operator==(const EvidenceParams&) const = default;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.EvidenceParams",
                     a::Field(1, "max_age_num_blocks", &EvidenceParams::MaxAgeNumBlocks),
                     a::Field(2, "max_age_duration", &EvidenceParams::MaxAgeDuration));
  }
};

struct ValidatorParams {
  std::vector<std::string> PubKeyTypes;
  // Whether `type` is one of PubKeyTypes (exact, case-sensitive).
  bool IsValidPubkeyType(std::string_view type) const;
  bool operator==(const ValidatorParams&) const = default;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.ValidatorParams",
                     a::Field(1, "pub_key_types", &ValidatorParams::PubKeyTypes));
  }
};

struct ConsensusParams {
  BlockParams Block;
  EvidenceParams Evidence;
  ValidatorParams Validator;

  // The first failing check, with the texts validators and operators know.
  platform::Result<void> Validate() const;
  // SHA-256 of the bare Amino encoding of {1: MaxBytes, 2: MaxGas}.
  platform::Bytes Hash() const;
  // The five numbers and the key kind lists equal.
  bool Equals(const ConsensusParams& other) const;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.ConsensusParams", a::Field(1, "block", &ConsensusParams::Block),
                     a::Field(2, "evidence", &ConsensusParams::Evidence),
                     a::Field(3, "validator", &ConsensusParams::Validator));
  }
};

BlockParams DefaultBlockParams();
EvidenceParams DefaultEvidenceParams();
ValidatorParams DefaultValidatorParams();
ConsensusParams DefaultConsensusParams();

}  // namespace engine::types

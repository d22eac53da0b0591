#include "engine/types/params.h"

#include <fmt/format.h>

#include "engine/crypto/cryptoamino/codec.h"
#include "engine/crypto/tmhash/tmhash.h"
#include "platform/amino/amino.h"
#include "platform/gotext/duration.h"

namespace engine::types {

namespace {

// The record hashed into headers: only the block limits.
struct HashedParams {
  int64_t BlockMaxBytes = 0;
  int64_t BlockMaxGas = 0;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.HashedParams", a::Field(1, "block_max_bytes", &HashedParams::BlockMaxBytes),
                     a::Field(2, "block_max_gas", &HashedParams::BlockMaxGas));
  }
};

}  // namespace

BlockParams DefaultBlockParams() { return BlockParams{22020096, -1, 1000}; }

EvidenceParams DefaultEvidenceParams() {
  return EvidenceParams{100000, int64_t{48} * 3600 * 1000 * 1000 * 1000};
}

ValidatorParams DefaultValidatorParams() { return ValidatorParams{{"ed25519"}}; }

ConsensusParams DefaultConsensusParams() {
  return ConsensusParams{DefaultBlockParams(), DefaultEvidenceParams(), DefaultValidatorParams()};
}

bool ValidatorParams::IsValidPubkeyType(std::string_view type) const {
  for (const auto& t : PubKeyTypes) {
    if (t == type) return true;
  }
  return false;
}

platform::Result<void> ConsensusParams::Validate() const {
  using platform::Err;
  if (Block.MaxBytes <= 0) {
    return Err(fmt::format("block.MaxBytes must be greater than 0. Got {}", Block.MaxBytes));
  }
  if (Block.MaxBytes > kMaxBlockSizeBytes) {
    return Err(fmt::format("block.MaxBytes is too big. {} > {}", Block.MaxBytes, kMaxBlockSizeBytes));
  }
  if (Block.MaxGas < -1) {
    return Err(fmt::format("block.MaxGas must be greater or equal to -1. Got {}", Block.MaxGas));
  }
  if (Block.TimeIotaMs <= 0) {
    return Err(fmt::format("block.TimeIotaMs must be greater than 0. Got {}", Block.TimeIotaMs));
  }
  if (Evidence.MaxAgeNumBlocks <= 0) {
    return Err(fmt::format("evidenceParams.MaxAgeNumBlocks must be greater than 0. Got {}",
                           Evidence.MaxAgeNumBlocks));
  }
  if (Evidence.MaxAgeDuration <= 0) {
    return Err(fmt::format("evidenceParams.MaxAgeDuration must be grater than 0 if provided, Got {}",
                           platform::gotext::FormatDuration(Evidence.MaxAgeDuration)));
  }
  if (Validator.PubKeyTypes.empty()) {
    return Err("len(Validator.PubKeyTypes) must be greater than 0");
  }
  for (size_t i = 0; i < Validator.PubKeyTypes.size(); ++i) {
    const auto& t = Validator.PubKeyTypes[i];
    if (crypto::cryptoamino::ABCIPubKeyTypeToAminoName(t) == nullptr) {
      return Err(fmt::format("params.Validator.PubKeyTypes[{}], {}, is an unknown pubkey type", i, t));
    }
  }
  return {};
}

platform::Bytes ConsensusParams::Hash() const {
  static const platform::amino::Codec kPlain;
  const auto bz = kPlain.MustMarshalBinaryBare(HashedParams{Block.MaxBytes, Block.MaxGas});
  if (bz.empty()) throw platform::Panic("cannot fail to encode ConsensusParams");
  return crypto::tmhash::Sum(bz);
}

bool ConsensusParams::Equals(const ConsensusParams& other) const {
  return Block == other.Block && Evidence == other.Evidence && Validator == other.Validator;
}

}  // namespace engine::types

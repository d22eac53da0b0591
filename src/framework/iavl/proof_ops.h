// The proof operations of the tree: "iavl:v" proves that a key holds a value, "iavl:a" that a
// key holds none. Each runs on the tree's proof, checks it and hands on the tree's root hash.
// Stored form: the operation's key in `Key`, and in `Data` the length-prefixed Amino encoding
// of {1: RangeProof} (the key is not part of the data). Values; any thread.
#pragma once

#include <optional>
#include <string>

#include "engine/crypto/merkle/proof.h"
#include "framework/iavl/proof.h"

namespace framework::iavl {

inline constexpr const char* ProofOpIAVLValue = "iavl:v";
inline constexpr const char* ProofOpIAVLAbsence = "iavl:a";

class ValueOp final : public engine::crypto::merkle::ProofOperator {
 public:
  ValueOp(Bytes key, std::optional<RangeProof> proof) : key_(std::move(key)), Proof(std::move(proof)) {}

  Bytes GetKey() const override { return key_; }
  engine::crypto::merkle::ProofOp ProofOp() const override;
  // Takes exactly one value; checks it against the proof and returns the tree's root hash.
  platform::Result<std::vector<Bytes>> Run(const std::vector<Bytes>& args) const override;

 private:
  Bytes key_;

 public:
  std::optional<RangeProof> Proof;
};

class AbsenceOp final : public engine::crypto::merkle::ProofOperator {
 public:
  AbsenceOp(Bytes key, std::optional<RangeProof> proof) : key_(std::move(key)), Proof(std::move(proof)) {}

  Bytes GetKey() const override { return key_; }
  engine::crypto::merkle::ProofOp ProofOp() const override;
  // Takes no value; checks that the proof shows the key absent and returns the root hash.
  platform::Result<std::vector<Bytes>> Run(const std::vector<Bytes>& args) const override;

 private:
  Bytes key_;

 public:
  std::optional<RangeProof> Proof;
};

// Decode the stored forms; a wrong type or undecodable data is an error.
platform::Result<engine::crypto::merkle::ProofOperatorPtr> ValueOpDecoder(const engine::crypto::merkle::ProofOp& pop);
platform::Result<engine::crypto::merkle::ProofOperatorPtr> AbsenceOpDecoder(const engine::crypto::merkle::ProofOp& pop);

}  // namespace framework::iavl

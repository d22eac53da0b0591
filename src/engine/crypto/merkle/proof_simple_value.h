// The simple value operation (type "simple:v"): proves that a value is stored under a key in a
// simple map (SimpleMap). Its data is the length-prefixed Amino encoding of {1: SimpleProof};
// the key travels in the stored operation's key, not in the data. Values; any thread.
#pragma once

#include <optional>
#include <string>

#include "engine/crypto/merkle/proof.h"
#include "engine/crypto/merkle/simple_tree.h"

namespace engine::crypto::merkle {

inline constexpr const char* ProofOpSimpleValue = "simple:v";

class SimpleValueOp : public ProofOperator {
 public:
  SimpleValueOp(platform::Bytes key, std::optional<SimpleProof> proof)
      : key_(std::move(key)), Proof(std::move(proof)) {}

  platform::Bytes GetKey() const override { return key_; }
  merkle::ProofOp ProofOp() const override;
  // Takes exactly one value; checks its leaf against the proof and returns the proof's root.
  platform::Result<std::vector<platform::Bytes>> Run(
      const std::vector<platform::Bytes>& args) const override;
  // "SimpleValueOp{[107]}": the key as decimal byte values.
  std::string String() const;

 private:
  platform::Bytes key_;

 public:
  std::optional<SimpleProof> Proof;
};

inline SimpleValueOp NewSimpleValueOp(platform::Bytes key, SimpleProof proof) {
  return SimpleValueOp(std::move(key), std::move(proof));
}

// Decodes a stored "simple:v" operation.
platform::Result<ProofOperatorPtr> SimpleValueOpDecoder(const merkle::ProofOp& pop);

}  // namespace engine::crypto::merkle

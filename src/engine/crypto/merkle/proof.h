// Chains of proof operations. A proof that a value (or the absence of one) belongs to a state
// with a trusted root is a list of operations: each takes a list of byte strings (at first the
// value), checks it against its own proof data and hands on a list (at last the root). Each
// operation is stored as a `ProofOp` {type, key, data} inside a `Proof`; a `ProofRuntime` turns
// the stored form back into operations through decoders registered by type name, and a key path
// names the keys the operations prove, outermost first.
//
// A runtime is filled by its owner before it is shared; afterwards any number of threads may
// verify with it. Operations and paths are values made for one verification.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/abci/types/proof.h"
#include "platform/bytes.h"
#include "platform/error.h"

namespace engine::crypto::merkle {

// The stored forms: a `ProofOp` {Type, Key, Data} and a `Proof` holding them in `Ops`, from the
// one nearest the value to the one that yields the root. They are protobuf records of the
// merkle proof schema that a query response carries.
using ProofOp = abci::types::ProofOp;
using Proof = abci::types::Proof;

class ProofOperator {
 public:
  virtual ~ProofOperator() = default;
  // The key this operation proves; empty when it proves none.
  virtual platform::Bytes GetKey() const = 0;
  // The stored form.
  virtual merkle::ProofOp ProofOp() const = 0;
  // Checks `args` against the operation's proof and returns what the next operation takes.
  virtual platform::Result<std::vector<platform::Bytes>> Run(
      const std::vector<platform::Bytes>& args) const = 0;
};

using ProofOperatorPtr = std::shared_ptr<const ProofOperator>;

class ProofOperators : public std::vector<ProofOperatorPtr> {
 public:
  using std::vector<ProofOperatorPtr>::vector;
  // Runs the operations in order on `args`, each keyed operation consuming the last remaining
  // key of `keypath`, and checks that the result is `root` and that every key was consumed.
  platform::Result<void> Verify(platform::ByteView root, std::string_view keypath,
                                std::vector<platform::Bytes> args) const;
  platform::Result<void> VerifyValue(platform::ByteView root, std::string_view keypath,
                                     platform::ByteView value) const;
};

using OpDecoder = std::function<platform::Result<ProofOperatorPtr>(const ProofOp&)>;

class ProofRuntime {
 public:
  // Adds a decoder; a type registered twice raises a Panic ("already registered for type T").
  void RegisterOpDecoder(const std::string& type, OpDecoder decoder);
  // Fails "unrecognized proof type T" when no decoder knows the type.
  platform::Result<ProofOperatorPtr> Decode(const ProofOp& pop) const;
  // One operator per stored operation, in order; the first failure is
  // "decoding a proof operator: ..." and no operators.
  platform::Result<ProofOperators> DecodeProof(const Proof& proof) const;
  // DecodeProof (its failure prefixed "decoding proof: "), then ProofOperators::Verify.
  platform::Result<void> Verify(const Proof& proof, platform::ByteView root,
                                std::string_view keypath,
                                std::vector<platform::Bytes> args) const;
  platform::Result<void> VerifyValue(const Proof& proof, platform::ByteView root,
                                     std::string_view keypath, platform::ByteView value) const;
  // Verify with no arguments: the first operation proves that its key is absent.
  platform::Result<void> VerifyAbsence(const Proof& proof, platform::ByteView root,
                                       std::string_view keypath) const;

 private:
  std::map<std::string, OpDecoder, std::less<>> decoders_;
};

inline ProofRuntime NewProofRuntime() { return ProofRuntime(); }

// Bytes as a list of decimal values in square brackets ("[1 2]"), as error texts show them.
std::string ByteList(platform::ByteView b);

}  // namespace engine::crypto::merkle

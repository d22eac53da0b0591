// The multistore proof operation ("multistore"): proves that a store's root hash is part of the
// application hash. It carries the commit infos of every store of the version; run on the
// store's root, it checks that root against the info named by its key and answers the simple
// Merkle hash of all infos, which is the application hash. Stored form: the store name in
// `Key`, and in `Data` the length-prefixed Amino encoding of {1: {1: store infos}}.
//
// `DefaultProofRuntime` knows every operation a store query's proof may hold: "simple:v",
// "iavl:v", "iavl:a" and "multistore". A key path for a store query names the store, then the
// key: /<store name>/x:<key in hexadecimal>. Values; any thread.
#pragma once

#include <optional>
#include <vector>

#include "engine/crypto/merkle/proof.h"
#include "framework/store/rootmulti/commit_info.h"

namespace framework::store::rootmulti {

inline constexpr const char* ProofOpMultiStore = "multistore";

struct MultiStoreProof {
  std::vector<StoreInfo> StoreInfos;

  // The application hash the infos give; an error when two share a name.
  platform::Result<Bytes> ComputeRootHash() const { return StoreInfosHash(StoreInfos); }

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("rootmulti.MultiStoreProof", a::Field(1, "store_infos", &MultiStoreProof::StoreInfos));
  }
};

class MultiStoreProofOp final : public engine::crypto::merkle::ProofOperator {
 public:
  MultiStoreProofOp(Bytes key, std::optional<MultiStoreProof> proof) : key_(std::move(key)), Proof(std::move(proof)) {}

  Bytes GetKey() const override { return key_; }
  engine::crypto::merkle::ProofOp ProofOp() const override;
  // Takes the store's root hash; answers the application hash.
  platform::Result<std::vector<Bytes>> Run(const std::vector<Bytes>& args) const override;

 private:
  Bytes key_;

 public:
  std::optional<MultiStoreProof> Proof;
};

platform::Result<engine::crypto::merkle::ProofOperatorPtr> MultiStoreProofOpDecoder(
    const engine::crypto::merkle::ProofOp& pop);

engine::crypto::merkle::ProofRuntime DefaultProofRuntime();

}  // namespace framework::store::rootmulti

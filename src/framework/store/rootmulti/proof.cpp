#include "framework/store/rootmulti/proof.h"

#include <fmt/format.h>

#include "engine/crypto/merkle/proof_simple_value.h"
#include "framework/iavl/proof_ops.h"
#include "platform/amino/amino.h"
#include "platform/encoding/hex.h"

namespace framework::store::rootmulti {
namespace {

namespace merkle = engine::crypto::merkle;

struct OpData {
  std::optional<MultiStoreProof> Proof;
  static constexpr auto AminoFields() {
    return platform::amino::Fields("rootmulti.MultiStoreProofOp",
                                   platform::amino::Field(1, "proof", &OpData::Proof));
  }
};

}  // namespace

merkle::ProofOp MultiStoreProofOp::ProofOp() const {
  return merkle::ProofOp{ProofOpMultiStore, key_, Codec().MustMarshalBinaryLengthPrefixed(OpData{Proof}), {}};
}

platform::Result<std::vector<Bytes>> MultiStoreProofOp::Run(const std::vector<Bytes>& args) const {
  if (args.size() != 1) return platform::Err(fmt::format("expected 1 arg, got {}", args.size()));
  if (!Proof) return platform::Err("multistore operation holds no proof");
  const Bytes& root = args[0];
  const std::string name(key_.begin(), key_.end());
  for (const auto& si : Proof->StoreInfos) {
    if (si.Name != name) continue;
    if (si.CommitID.Hash != root) {
      return platform::Err(fmt::format("hash mismatch for substore {}: {} vs {}", name,
                                       platform::encoding::HexEncodeUpper(si.CommitID.Hash),
                                       platform::encoding::HexEncodeUpper(root)));
    }
    auto hash = Proof->ComputeRootHash();
    if (!hash) return std::unexpected(hash.error());
    return std::vector<Bytes>{std::move(*hash)};
  }
  return platform::Err(fmt::format("key {} not found in multistore proof", name));
}

platform::Result<merkle::ProofOperatorPtr> MultiStoreProofOpDecoder(const merkle::ProofOp& pop) {
  if (pop.Type != ProofOpMultiStore) {
    return platform::Err(fmt::format("unexpected ProofOp.Type; got {}, want {}", pop.Type, ProofOpMultiStore));
  }
  OpData data;
  if (auto r = Codec().UnmarshalBinaryLengthPrefixed(pop.Data, data); !r) {
    return platform::Err(platform::Error::Wrap(r.error(), "decoding ProofOp.Data into MultiStoreProofOp"));
  }
  return std::make_shared<const MultiStoreProofOp>(pop.Key, std::move(data.Proof));
}

merkle::ProofRuntime DefaultProofRuntime() {
  merkle::ProofRuntime rt;
  rt.RegisterOpDecoder(merkle::ProofOpSimpleValue, merkle::SimpleValueOpDecoder);
  rt.RegisterOpDecoder(framework::iavl::ProofOpIAVLValue, framework::iavl::ValueOpDecoder);
  rt.RegisterOpDecoder(framework::iavl::ProofOpIAVLAbsence, framework::iavl::AbsenceOpDecoder);
  rt.RegisterOpDecoder(ProofOpMultiStore, MultiStoreProofOpDecoder);
  return rt;
}

}  // namespace framework::store::rootmulti

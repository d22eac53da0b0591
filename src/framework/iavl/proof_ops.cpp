#include "framework/iavl/proof_ops.h"

#include <fmt/format.h>

#include "platform/amino/amino.h"

namespace framework::iavl {
namespace {

namespace merkle = engine::crypto::merkle;

// What `Data` holds: only the proof.
struct OpData {
  std::optional<RangeProof> Proof;
  static constexpr auto AminoFields() {
    return platform::amino::Fields("iavl.ValueOp", platform::amino::Field(1, "proof", &OpData::Proof));
  }
};

// Nothing is registered on it, so it needs no set-up; read-only once made.
const platform::amino::Codec& DataCodec() {
  static const platform::amino::Codec* cdc = [] {
    auto* c = new platform::amino::Codec();  // lives for the whole process
    c->Seal();
    return c;
  }();
  return *cdc;
}

platform::Result<OpData> DecodeData(const merkle::ProofOp& pop, const char* want, const char* name) {
  if (pop.Type != want) return platform::Err(fmt::format("unexpected ProofOp.Type; got {}, want {}", pop.Type, want));
  OpData data;
  if (auto r = DataCodec().UnmarshalBinaryLengthPrefixed(pop.Data, data); !r) {
    return platform::Err(platform::Error::Wrap(r.error(), fmt::format("decoding ProofOp.Data into {}", name)));
  }
  return data;
}

}  // namespace

merkle::ProofOp ValueOp::ProofOp() const {
  return merkle::ProofOp{ProofOpIAVLValue, key_, DataCodec().MustMarshalBinaryLengthPrefixed(OpData{Proof}), {}};
}

merkle::ProofOp AbsenceOp::ProofOp() const {
  return merkle::ProofOp{ProofOpIAVLAbsence, key_, DataCodec().MustMarshalBinaryLengthPrefixed(OpData{Proof}), {}};
}

platform::Result<std::vector<Bytes>> ValueOp::Run(const std::vector<Bytes>& args) const {
  if (args.size() != 1) return platform::Err(fmt::format("expected 1 arg, got {}", args.size()));
  if (!Proof) return platform::Err("iavl value operation holds no proof");
  auto root = Proof->ComputeRootHash();
  if (!root) return std::unexpected(root.error());
  if (auto v = Proof->VerifyItem(root->hash, key_, args[0]); !v) {
    return platform::Err(platform::Error::Wrap(v.error(), "failed to verify value"));
  }
  return std::vector<Bytes>{std::move(root->hash)};
}

platform::Result<std::vector<Bytes>> AbsenceOp::Run(const std::vector<Bytes>& args) const {
  if (!args.empty()) return platform::Err(fmt::format("expected 0 args, got {}", args.size()));
  // The proof of the empty tree holds nothing, so its encoding is empty and reads back as no
  // proof at all; it proves absence only under the empty root.
  const RangeProof proof = Proof.value_or(RangeProof{});
  auto root = proof.ComputeRootHash();
  if (!root) return std::unexpected(root.error());
  if (auto v = proof.VerifyAbsence(root->hash, key_); !v) {
    return platform::Err(platform::Error::Wrap(v.error(), "failed to verify absence"));
  }
  return std::vector<Bytes>{std::move(root->hash)};
}

platform::Result<merkle::ProofOperatorPtr> ValueOpDecoder(const merkle::ProofOp& pop) {
  auto data = DecodeData(pop, ProofOpIAVLValue, "IAVLValueOp");
  if (!data) return std::unexpected(data.error());
  return std::make_shared<const ValueOp>(pop.Key, std::move(data->Proof));
}

platform::Result<merkle::ProofOperatorPtr> AbsenceOpDecoder(const merkle::ProofOp& pop) {
  auto data = DecodeData(pop, ProofOpIAVLAbsence, "IAVLAbsenceOp");
  if (!data) return std::unexpected(data.error());
  return std::make_shared<const AbsenceOp>(pop.Key, std::move(data->Proof));
}

}  // namespace framework::iavl

#include "engine/crypto/merkle/proof_simple_value.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/amino/amino.h"
#include "platform/crypto/hash.h"
#include "platform/encoding/hex.h"

namespace engine::crypto::merkle {

using platform::Bytes;
using platform::Err;
using platform::Result;

namespace {

// The data of the stored operation: only the proof is encoded.
struct SimpleValueOpData {
  std::optional<SimpleProof> Proof;
  static constexpr auto AminoFields() {
    return platform::amino::Fields(
        "merkle.SimpleValueOp",
        platform::amino::Field(1, "simple_proof", &SimpleValueOpData::Proof));
  }
};

// The codec of the operation data: nothing registered, so no state to set up; read-only.
const platform::amino::Codec& DataCodec() {
  static const platform::amino::Codec* cdc = [] {
    auto* c = new platform::amino::Codec();  // lives for the whole process
    c->Seal();
    return c;
  }();
  return *cdc;
}

}  // namespace

ProofOp SimpleValueOp::ProofOp() const {
  return merkle::ProofOp{ProofOpSimpleValue, key_,
                         DataCodec().MustMarshalBinaryLengthPrefixed(SimpleValueOpData{Proof})};
}

Result<std::vector<Bytes>> SimpleValueOp::Run(const std::vector<Bytes>& args) const {
  if (args.size() != 1) return Err(fmt::format("expected 1 arg, got {}", args.size()));
  const auto vhash = platform::crypto::Sha256(args[0]);
  const Bytes kv = leafHash(KVPairBytes(key_, vhash));
  if (!Proof) return Err("simple value operation holds no proof");
  if (!std::ranges::equal(kv, Proof->LeafHash)) {
    return Err(fmt::format("leaf hash mismatch: want {} got {}",
                           platform::encoding::HexEncodeUpper(Proof->LeafHash),
                           platform::encoding::HexEncodeUpper(kv)));
  }
  Bytes root = Proof->ComputeRootHash();
  if (root.empty()) {
    return Err(fmt::format("simple proof does not fit its total {} and index {}", Proof->Total,
                           Proof->Index));
  }
  return std::vector<Bytes>{std::move(root)};
}

std::string SimpleValueOp::String() const {
  return fmt::format("SimpleValueOp{{{}}}", ByteList(key_));
}

Result<ProofOperatorPtr> SimpleValueOpDecoder(const merkle::ProofOp& pop) {
  if (pop.Type != ProofOpSimpleValue) {
    return Err(fmt::format("unexpected ProofOp.Type; got {}, want {}", pop.Type,
                           ProofOpSimpleValue));
  }
  SimpleValueOpData data;
  if (auto r = DataCodec().UnmarshalBinaryLengthPrefixed(pop.Data, data); !r) {
    return Err(platform::Error::Wrap(r.error(), "decoding ProofOp.Data into SimpleValueOp"));
  }
  return std::make_shared<const SimpleValueOp>(pop.Key, std::move(data.Proof));
}

}  // namespace engine::crypto::merkle

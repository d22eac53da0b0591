// The Amino decoders on outside bytes: records with every field kind, interfaces, times and
// length prefixes in the binary form, and the same records in the JSON form, must decode or
// fail cleanly, and whatever decodes must re-encode. The input is also checked as a
// multisignature against a fixed ten-key threshold key, which walks the decoded bit array, and
// a decoded key is compared, printed and asked to verify the input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/crypto/cryptoamino/codec.h"
#include "engine/crypto/ed25519/ed25519.h"
#include "engine/crypto/merkle/proof.h"
#include "engine/crypto/merkle/proof_key_path.h"
#include "engine/crypto/merkle/proof_simple_value.h"
#include "engine/crypto/merkle/simple_tree.h"
#include "engine/crypto/multisig/threshold_pubkey.h"
#include "engine/types/block_id.h"
#include "engine/types/codec.h"
#include "platform/amino/amino.h"

namespace {

const engine::crypto::multisig::PubKeyMultisigThreshold& TenKeys() {
  static const auto key = [] {
    std::vector<engine::crypto::PubKeyPtr> pubs;
    for (uint8_t i = 0; i < 10; ++i) {
      platform::Bytes seed(32, i);
      pubs.push_back(engine::crypto::ed25519::GenPrivKeyFromSeed(seed).PubKey());
    }
    return engine::crypto::multisig::NewPubKeyMultisigThreshold(2, std::move(pubs));
  }();
  return key;
}

struct Stamp {
  platform::gotext::Time Time;
  engine::types::BlockID ID;
  static constexpr auto AminoFields() {
    return platform::amino::Fields("fuzz.Stamp", platform::amino::Field(1, "time", &Stamp::Time),
                                   platform::amino::Field(2, "id", &Stamp::ID));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  engine::crypto::cryptoamino::InitCodecs();
  engine::types::InitCodec();
  const platform::ByteView in(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto& cdc = engine::crypto::cryptoamino::KeyCodec();

  engine::crypto::PubKeyPtr pk;
  if (cdc.UnmarshalBinaryBare(in, pk) && pk) {
    (void)cdc.MarshalBinaryBare(pk);
    // A decoded key is used as it is: compared, printed and asked to verify.
    (void)pk->Equals(*pk);
    (void)pk->String();
    (void)pk->VerifyBytes(platform::ToBytes("msg"), in);
  }
  engine::crypto::multisig::Multisignature ms;
  if (cdc.UnmarshalBinaryBare(in, ms)) (void)cdc.MarshalBinaryBare(ms);
  (void)TenKeys().VerifyBytes(platform::ToBytes("msg"), in);
  engine::crypto::merkle::SimpleProof proof;
  if (cdc.UnmarshalBinaryLengthPrefixed(in, proof)) (void)proof.ComputeRootHash();
  Stamp st;
  if (engine::types::Cdc().UnmarshalBinaryBare(in, st)) {
    (void)engine::types::Cdc().MarshalBinaryBare(st);
    (void)st.ID.ValidateBasic();
  }

  if (cdc.UnmarshalJSON(text, pk) && pk) (void)cdc.MarshalJSON(pk);
  if (engine::types::Cdc().UnmarshalJSON(text, st)) (void)engine::types::Cdc().MarshalJSON(st);

  auto op = engine::crypto::merkle::SimpleValueOpDecoder({"simple:v", {}, platform::Bytes(in.begin(), in.end())});
  if (op) (void)(*op)->Run({platform::Bytes{}});
  (void)engine::crypto::merkle::KeyPathToKeys(text);
  return 0;
}

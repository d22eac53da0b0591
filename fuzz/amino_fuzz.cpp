// The Amino binary decoder on outside bytes: records with every field kind, interfaces and
// length prefixes must decode or fail cleanly, and whatever decodes must re-encode. The input
// is also checked as a multisignature against a fixed ten-key threshold key, which walks the
// decoded bit array.
#include <cstddef>
#include <cstdint>

#include "engine/crypto/cryptoamino/codec.h"
#include "engine/crypto/ed25519/ed25519.h"
#include "engine/crypto/merkle/simple_tree.h"
#include "engine/crypto/multisig/threshold_pubkey.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  engine::crypto::cryptoamino::InitCodecs();
  const platform::ByteView in(data, size);
  const auto& cdc = engine::crypto::cryptoamino::KeyCodec();
  engine::crypto::PubKeyPtr pk;
  if (cdc.UnmarshalBinaryBare(in, pk) && pk) (void)cdc.MarshalBinaryBare(pk);
  engine::crypto::multisig::Multisignature ms;
  if (cdc.UnmarshalBinaryBare(in, ms)) (void)cdc.MarshalBinaryBare(ms);
  (void)TenKeys().VerifyBytes(platform::ToBytes("msg"), in);
  engine::crypto::merkle::SimpleProof proof;
  if (cdc.UnmarshalBinaryLengthPrefixed(in, proof)) (void)proof.ComputeRootHash();
  return 0;
}

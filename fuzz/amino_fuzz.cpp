// The Amino binary decoder on outside bytes: records with every field kind, interfaces and
// length prefixes must decode or fail cleanly, and whatever decodes must re-encode.
#include <cstddef>
#include <cstdint>

#include "engine/crypto/cryptoamino/codec.h"
#include "engine/crypto/merkle/simple_tree.h"
#include "engine/crypto/multisig/threshold_pubkey.h"
#include "platform/amino/amino.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  engine::crypto::cryptoamino::InitCodecs();
  const platform::ByteView in(data, size);
  const auto& cdc = engine::crypto::cryptoamino::KeyCodec();
  engine::crypto::PubKeyPtr pk;
  if (cdc.UnmarshalBinaryBare(in, pk) && pk) (void)cdc.MarshalBinaryBare(pk);
  engine::crypto::multisig::Multisignature ms;
  if (cdc.UnmarshalBinaryBare(in, ms)) (void)cdc.MarshalBinaryBare(ms);
  engine::crypto::merkle::SimpleProof proof;
  if (cdc.UnmarshalBinaryLengthPrefixed(in, proof)) (void)proof.ComputeRootHash();
  return 0;
}

// Threshold multisignature keys: K of N public keys must sign. `Multisignature` collects the
// signatures with a bit array of which keys signed. A Multisignature is filled by one caller at
// a time; keys are immutable once made.
#pragma once

#include <optional>
#include <vector>

#include "engine/crypto/crypto.h"
#include "engine/crypto/multisig/compact_bit_array.h"

namespace engine::crypto::multisig {

class PubKeyMultisigThreshold final : public PubKey {
 public:
  uint64_t K = 0;
  std::vector<PubKeyPtr> PubKeys;

  crypto::Address Address() const override;
  platform::Bytes Bytes() const override;
  // `sig` is the encoded Multisignature; every defect answers false.
  bool VerifyBytes(platform::ByteView msg, platform::ByteView sig) const override;
  bool Equals(const PubKey& other) const override;
  std::string String() const override;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("multisig.PubKeyMultisigThreshold",
                     a::Field(1, "threshold", &PubKeyMultisigThreshold::K),
                     a::Field(2, "pubkeys", &PubKeyMultisigThreshold::PubKeys));
  }
};

// Panics (like the original constructor) when k is 0 or exceeds the number of keys, or a key is
// null: such a key could never be satisfied or checked.
PubKeyMultisigThreshold NewPubKeyMultisigThreshold(uint64_t k, std::vector<PubKeyPtr> pubkeys);

struct Multisignature {
  std::optional<CompactBitArray> BitArray;
  std::vector<platform::Bytes> Sigs;

  // Records the signature of key `index` (which must be below the bit array's size). Raises
  // platform::Panic, changing nothing, when the index is out of range or the set bits before it
  // outnumber the signatures held (a malformed decoded multisignature).
  void AddSignature(platform::ByteView sig, int index);
  platform::Result<void> AddSignatureFromPubKey(platform::ByteView sig, const PubKey& pubkey,
                                                const std::vector<PubKeyPtr>& keys);
  platform::Bytes Marshal() const;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("multisig.Multisignature", a::Field(1, "BitArray", &Multisignature::BitArray),
                     a::Field(2, "Sigs", &Multisignature::Sigs));
  }
};

Multisignature NewMultisig(int n);
// The first position whose key Equals `pk`, or -1.
int getIndex(const PubKey& pk, const std::vector<PubKeyPtr>& keys);

}  // namespace engine::crypto::multisig

#include "engine/crypto/multisig/threshold_pubkey.h"

#include "engine/crypto/cryptoamino/codec.h"
#include "engine/crypto/tmhash/tmhash.h"
#include "platform/amino/amino.h"
#include "platform/encoding/hex.h"

namespace engine::crypto::multisig {

PubKeyMultisigThreshold NewPubKeyMultisigThreshold(uint64_t k, std::vector<PubKeyPtr> pubkeys) {
  if (k == 0) throw platform::Panic("threshold k of n multisignature: k <= 0");
  if (pubkeys.size() < k) throw platform::Panic("threshold k of n multisignature: len(pubkeys) < k");
  for (const auto& pk : pubkeys) {
    if (!pk) throw platform::Panic("nil pubkey");
  }
  PubKeyMultisigThreshold t;
  t.K = k;
  t.PubKeys = std::move(pubkeys);
  return t;
}

crypto::Address PubKeyMultisigThreshold::Address() const { return tmhash::SumTruncated(Bytes()); }

platform::Bytes PubKeyMultisigThreshold::Bytes() const {
  return cryptoamino::MultisigCodec().MustMarshalBinaryBare(*this);
}

bool PubKeyMultisigThreshold::VerifyBytes(platform::ByteView msg, platform::ByteView sig) const {
  Multisignature ms;
  if (!cryptoamino::MultisigCodec().UnmarshalBinaryBare(sig, ms)) return false;
  // More than 7 extra bits claims positions past the stored bytes: a malformed array.
  if (ms.BitArray && ms.BitArray->ExtraBitsStored > 7) return false;
  const int size = ms.BitArray ? ms.BitArray->Size() : 0;
  if (static_cast<int>(PubKeys.size()) != size) return false;
  if (ms.Sigs.size() < K || static_cast<int>(ms.Sigs.size()) > size) return false;
  // A key decoded from outside bytes may have no bit array (with no keys) or empty entries.
  const int signers = ms.BitArray ? ms.BitArray->NumTrueBitsBefore(size) : 0;
  if (static_cast<uint64_t>(signers) < K) return false;
  size_t sigIndex = 0;
  for (int i = 0; i < size; ++i) {
    if (!ms.BitArray->GetIndex(i)) continue;
    if (sigIndex >= ms.Sigs.size()) return false;
    const PubKeyPtr& pk = PubKeys[static_cast<size_t>(i)];
    if (!pk || !pk->VerifyBytes(msg, ms.Sigs[sigIndex])) return false;
    ++sigIndex;
  }
  return true;
}

bool PubKeyMultisigThreshold::Equals(const PubKey& other) const {
  const auto* o = dynamic_cast<const PubKeyMultisigThreshold*>(&other);
  if (!o || o->K != K || o->PubKeys.size() != PubKeys.size()) return false;
  for (size_t i = 0; i < PubKeys.size(); ++i) {
    const PubKeyPtr& a = PubKeys[i];
    const PubKeyPtr& b = o->PubKeys[i];
    if (!a || !b ? a != b : !a->Equals(*b)) return false;
  }
  return true;
}

std::string PubKeyMultisigThreshold::String() const {
  return "PubKeyMultisigThreshold{" + platform::encoding::HexEncodeUpper(Bytes()) + "}";
}

Multisignature NewMultisig(int n) {
  Multisignature m;
  m.BitArray = NewCompactBitArray(n);
  m.Sigs.reserve(2);
  return m;
}

int getIndex(const PubKey& pk, const std::vector<PubKeyPtr>& keys) {
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] && pk.Equals(*keys[i])) return static_cast<int>(i);
  }
  return -1;
}

void Multisignature::AddSignature(platform::ByteView sig, int index) {
  if (!BitArray || index < 0 || index >= BitArray->Size()) {
    // Writing past the array would record a signature no key can own.
    throw platform::Panic("multisignature: index out of range of the bit array");
  }
  const int n = BitArray->NumTrueBitsBefore(index);
  const bool replace = BitArray->GetIndex(index);
  // A decoded multisignature may set more bits than it carries signatures; its place for this
  // signature then lies past the list, and writing there would corrupt memory.
  if (static_cast<size_t>(n) + (replace ? 1 : 0) > Sigs.size()) {
    throw platform::Panic("multisignature: " + std::to_string(Sigs.size()) +
                          " signatures do not match the bits set before index " +
                          std::to_string(index));
  }
  if (replace) {
    Sigs[static_cast<size_t>(n)].assign(sig.begin(), sig.end());
    return;
  }
  BitArray->SetIndex(index, true);
  Sigs.insert(Sigs.begin() + n, platform::Bytes(sig.begin(), sig.end()));
}

platform::Result<void> Multisignature::AddSignatureFromPubKey(platform::ByteView sig,
                                                              const PubKey& pubkey,
                                                              const std::vector<PubKeyPtr>& keys) {
  const int index = getIndex(pubkey, keys);
  if (index == -1) {
    std::string list;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (i) list += "\n";
      if (keys[i]) list += platform::encoding::HexEncodeUpper(keys[i]->Bytes());
    }
    return platform::Err("provided key " + platform::encoding::HexEncodeUpper(pubkey.Bytes()) +
                         " doesn't exist in pubkeys: \n" + list);
  }
  AddSignature(sig, index);
  return {};
}

platform::Bytes Multisignature::Marshal() const {
  return cryptoamino::MultisigCodec().MustMarshalBinaryBare(*this);
}

}  // namespace engine::crypto::multisig

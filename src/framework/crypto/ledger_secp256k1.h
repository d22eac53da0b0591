// The hardware-wallet key kind: a secp256k1 key that stays on a Ledger device, recorded as the
// public key read from the device and its BIP-44 path. This program is built without device
// support, so every operation that needs the device (making such a key, signing, validating)
// fails with "ledger nano S: support for ledger devices is not available in this executable";
// the record form, its codec and the signature conversion work without one. Any thread.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "engine/crypto/crypto.h"
#include "framework/crypto/keys/hd/hdpath.h"
#include "platform/amino/codec.h"

namespace framework::crypto {

class PrivKeyLedgerSecp256k1 final : public engine::crypto::PrivKey {
 public:
  engine::crypto::PubKeyPtr CachedPubKey;
  keys::hd::BIP44Params Path;

  // The record's Amino binary (bare) with the key's own codec.
  platform::Bytes Bytes() const override;
  // Needs the device: fails as described above.
  platform::Result<platform::Bytes> Sign(platform::ByteView msg) const override;
  std::shared_ptr<const engine::crypto::PubKey> PubKey() const override { return CachedPubKey; }
  // Same kind and equal cached public keys; the paths are not compared.
  bool Equals(const engine::crypto::PrivKey& other) const override;
  platform::Result<void> ValidateKey() const;
  void AssertIsPrivKeyInner() const {}

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("crypto.PrivKeyLedgerSecp256k1",
                     a::Field(1, "CachedPubKey", &PrivKeyLedgerSecp256k1::CachedPubKey),
                     a::Field(2, "Path", &PrivKeyLedgerSecp256k1::Path));
  }
};

inline constexpr const char* PrivKeyLedgerSecp256k1AminoName = "zidudodaro/PrivKeyLedgerSecp256k1";

// Builds the key's codec: the key under its name, then the engine's key kinds. Called once at
// start after the engine's key codecs; later calls do nothing.
void InitLedgerCodec();
const platform::amino::Codec& LedgerCodec();

// The key and the address the device shows, read from the device.
platform::Result<std::pair<engine::crypto::PrivKeyPtr, std::string>> NewPrivKeyLedgerSecp256k1(
    const keys::hd::BIP44Params& path, const std::string& hrp);
// The key read from the device without showing it.
platform::Result<engine::crypto::PrivKeyPtr> NewPrivKeyLedgerSecp256k1Unsafe(const keys::hd::BIP44Params& path);

// A strict DER secp256k1 signature as R then S, 32 bytes each, S in its low form.
platform::Result<platform::Bytes> ConvertDERtoBER(platform::ByteView der);

}  // namespace framework::crypto

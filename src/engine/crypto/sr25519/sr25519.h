// sr25519 keys: Schnorr signatures over Ristretto255 with Merlin transcripts (the signing
// context is empty). The private key is the 32-byte mini secret key, expanded the Ed25519 way;
// the public key is the 32-byte Ristretto255 encoding. Immutable values; any thread.
#pragma once

#include <array>

#include "engine/crypto/crypto.h"

namespace engine::crypto::sr25519 {

inline constexpr size_t PubKeySr25519Size = 32;
inline constexpr size_t PrivKeySr25519Size = 32;
inline constexpr size_t SignatureSize = 64;

class PubKeySr25519 final : public FixedKey<PubKey, 32> {
 public:
  using FixedKey::FixedKey;

  crypto::Address Address() const override;
  platform::Bytes Bytes() const override;
  bool VerifyBytes(platform::ByteView msg, platform::ByteView sig) const override;
  bool Equals(const PubKey& other) const override;
  std::string String() const override;
};

class PrivKeySr25519 final : public FixedKey<PrivKey, 32> {
 public:
  using FixedKey::FixedKey;

  platform::Bytes Bytes() const override;
  platform::Result<platform::Bytes> Sign(platform::ByteView msg) const override;
  std::shared_ptr<const crypto::PubKey> PubKey() const override;
  bool Equals(const PrivKey& other) const override;
};

}  // namespace engine::crypto::sr25519

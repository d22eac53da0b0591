// ed25519 keys (RFC 8032, through libsodium). The private key is the 32-byte seed followed by
// the 32-byte public key; the public key is 32 bytes. Immutable values; any thread.
#pragma once

#include <array>

#include "engine/crypto/crypto.h"

namespace engine::crypto::ed25519 {

inline constexpr size_t PubKeyEd25519Size = 32;
inline constexpr size_t SignatureSize = 64;

class PubKeyEd25519 final : public FixedKey<PubKey, 32> {
 public:
  using FixedKey::FixedKey;

  crypto::Address Address() const override;
  platform::Bytes Bytes() const override;
  bool VerifyBytes(platform::ByteView msg, platform::ByteView sig) const override;
  bool Equals(const PubKey& other) const override;
  std::string String() const override;
};

class PrivKeyEd25519 final : public FixedKey<PrivKey, 64> {
 public:
  using FixedKey::FixedKey;

  platform::Bytes Bytes() const override;
  platform::Result<platform::Bytes> Sign(platform::ByteView msg) const override;
  // The stored second half; raises a Panic when it is all zero.
  std::shared_ptr<const crypto::PubKey> PubKey() const override;
  bool Equals(const PrivKey& other) const override;
};

// A new key from the operating system's random source.
PrivKeyEd25519 GenPrivKey();
// A key whose seed is the 32 bytes `seed`.
PrivKeyEd25519 GenPrivKeyFromSeed(platform::ByteView seed32);

}  // namespace engine::crypto::ed25519

// secp256k1 keys: ECDSA over SHA-256 of the message with RFC 6979 nonces and low-S signatures
// (libsecp256k1). The private key is the 32-byte big-endian scalar; the public key the 33-byte
// compressed point; signatures are R then S, 32 bytes each. Immutable values; any thread.
#pragma once

#include <array>

#include "engine/crypto/crypto.h"

namespace engine::crypto::secp256k1 {

inline constexpr size_t PubKeySecp256k1Size = 33;

class PubKeySecp256k1 final : public PubKey {
 public:
  PubKeySecp256k1() = default;
  explicit PubKeySecp256k1(const std::array<uint8_t, 33>& k) : key(k) {}
  std::array<uint8_t, 33> key{};

  // RIPEMD-160 of SHA-256 of the 33 bytes.
  crypto::Address Address() const override;
  platform::Bytes Bytes() const override;
  // Refuses signatures that are not 64 bytes and high-S signatures before verifying.
  bool VerifyBytes(platform::ByteView msg, platform::ByteView sig) const override;
  bool Equals(const PubKey& other) const override;
  std::string String() const override;

  std::array<uint8_t, 33> MarshalAmino() const { return key; }
  platform::Result<void> UnmarshalAmino(std::array<uint8_t, 33> k) {
    key = k;
    return {};
  }
};

class PrivKeySecp256k1 final : public PrivKey {
 public:
  PrivKeySecp256k1() = default;
  explicit PrivKeySecp256k1(const std::array<uint8_t, 32>& k) : key(k) {}
  std::array<uint8_t, 32> key{};

  platform::Bytes Bytes() const override;
  // Fails for a scalar outside [1, n-1].
  platform::Result<platform::Bytes> Sign(platform::ByteView msg) const override;
  // Raises a Panic for a scalar outside [1, n-1].
  std::shared_ptr<const crypto::PubKey> PubKey() const override;
  bool Equals(const PrivKey& other) const override;

  std::array<uint8_t, 32> MarshalAmino() const { return key; }
  platform::Result<void> UnmarshalAmino(std::array<uint8_t, 32> k) {
    key = k;
    return {};
  }
};

PrivKeySecp256k1 GenPrivKey();
// ⌊n/2⌋, big-endian: the largest S a signature may carry.
const std::array<uint8_t, 32>& HalfN();

}  // namespace engine::crypto::secp256k1

// secp256k1 keys: ECDSA over SHA-256 of the message with RFC 6979 nonces and low-S signatures
// (libsecp256k1). The private key is the 32-byte big-endian scalar; the public key the 33-byte
// compressed point; signatures are R then S, 32 bytes each. Any thread may use a key at any
// time; a public key keeps the library's parse of its bytes after the first verification.
#pragma once

#include <array>
#include <memory>
#include <mutex>

#include "engine/crypto/crypto.h"

namespace engine::crypto::secp256k1 {

inline constexpr size_t PubKeySecp256k1Size = 33;

class PubKeySecp256k1 final : public PubKey {
 public:
  PubKeySecp256k1() = default;
  explicit PubKeySecp256k1(const std::array<uint8_t, 33>& k) : key(k) {}
  PubKeySecp256k1(const PubKeySecp256k1& o) : key(o.key), parsed_(o.LoadParsed()) {}
  PubKeySecp256k1& operator=(const PubKeySecp256k1& o) {
    key = o.key;
    StoreParsed(o.LoadParsed());
    return *this;
  }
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

 private:
  friend class PrivKeySecp256k1;
  struct Parsed;  // the library's form of the point, with the bytes it came from

  // Parsing a compressed point costs a field square root, about a tenth of a verification, so
  // it is done once per key and kept. `key` is a public field and may be rewritten, so the
  // parse serves only while it was made from the bytes the key holds now. Verifications on
  // several threads may race to fill it; each stores a complete, immutable parse. The pointer
  // is read and replaced under a lock held for the copy only (the standard library's atomic
  // shared pointer of this compiler lets go of its internal lock after a read with relaxed
  // order, so that read and the next replacement would not be ordered); the lock is taken only
  // on the way to a full verification, which costs thousands of times more.
  std::shared_ptr<const Parsed> Parse() const;
  std::shared_ptr<const Parsed> LoadParsed() const {
    std::lock_guard l(parsedMu_);
    return parsed_;
  }
  void StoreParsed(std::shared_ptr<const Parsed> p) const {
    std::lock_guard l(parsedMu_);
    parsed_.swap(p);
    // The old parse, if this was its last holder, is freed after the lock is let go.
  }
  mutable std::mutex parsedMu_;
  mutable std::shared_ptr<const Parsed> parsed_;  // guarded by parsedMu_
};

class PrivKeySecp256k1 final : public FixedKey<PrivKey, 32> {
 public:
  using FixedKey::FixedKey;

  platform::Bytes Bytes() const override;
  // Fails for a scalar outside [1, n-1].
  platform::Result<platform::Bytes> Sign(platform::ByteView msg) const override;
  // Raises a Panic for a scalar outside [1, n-1].
  std::shared_ptr<const crypto::PubKey> PubKey() const override;
  bool Equals(const PrivKey& other) const override;
};

// The process-wide memory of signatures that verified, which every key's VerifyBytes consults
// before the curve arithmetic: whether it holds (key, message, signature), and emptying it.
// For tests and diagnostics, which compare a verification done in full with one found there.
bool VerifiedSignatureRemembered(const PubKeySecp256k1& key, platform::ByteView msg, platform::ByteView sig);
void ForgetVerifiedSignatures();

PrivKeySecp256k1 GenPrivKey();
// ⌊n/2⌋, big-endian: the largest S a signature may carry.
const std::array<uint8_t, 32>& HalfN();

}  // namespace engine::crypto::secp256k1

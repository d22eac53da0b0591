// The four kinds of libp2p key. Raw forms (the envelope's Data):
//   RSA        private: PKCS #1 RSAPrivateKey DER; public: PKIX SubjectPublicKeyInfo DER.
//   Ed25519    private: 64 bytes, seed then public key; public: 32 bytes.
//   secp256k1  private: the 32-byte big-endian scalar; public: the 33-byte compressed point.
//   ECDSA      private: SEC 1 ECPrivateKey DER; public: PKIX SubjectPublicKeyInfo DER.
// RSA, ECDSA and Ed25519 arithmetic come from OpenSSL and libsodium, secp256k1 from
// libsecp256k1. Immutable values; any thread.
#pragma once

#include <array>
#include <memory>

#include "p2p/core/crypto/key.h"

struct evp_pkey_st;

namespace p2p::core::crypto {

// The smallest RSA modulus accepted, in bits: 2048, or 512 when the environment variable
// LIBP2P_ALLOW_WEAK_RSA_KEYS exists (with any value) the first time this is asked.
int MinRsaKeyBits();

// The NIST curves of ECDSA keys.
enum class Curve { P224, P256, P384, P521 };
// The curve of ECDSA keys made by GenerateKeyPairWithReader.
inline constexpr Curve ECDSACurve = Curve::P256;

namespace detail {
// An OpenSSL key, shared between the key objects that hold it.
using PKey = std::shared_ptr<evp_pkey_st>;
}  // namespace detail

class RsaPublicKey final : public PubKey {
 public:
  explicit RsaPublicKey(detail::PKey k, platform::Bytes der) : key_(std::move(k)), der_(std::move(der)) {}
  platform::Result<platform::Bytes> Raw() const override { return der_; }
  KeyType Type() const override { return KeyType::RSA; }
  bool Equals(const Key& other) const override;
  platform::Result<bool> Verify(platform::ByteView data, platform::ByteView sig) const override;

 private:
  detail::PKey key_;
  platform::Bytes der_;  // PKIX
};

class RsaPrivateKey final : public PrivKey {
 public:
  explicit RsaPrivateKey(detail::PKey k, std::shared_ptr<const RsaPublicKey> pub)
      : key_(std::move(k)), pub_(std::move(pub)) {}
  platform::Result<platform::Bytes> Raw() const override;
  KeyType Type() const override { return KeyType::RSA; }
  bool Equals(const Key& other) const override;
  platform::Result<platform::Bytes> Sign(platform::ByteView data) const override;
  std::shared_ptr<const PubKey> GetPublic() const override { return pub_; }

 private:
  detail::PKey key_;
  std::shared_ptr<const RsaPublicKey> pub_;
};

class Ed25519PublicKey final : public PubKey {
 public:
  explicit Ed25519PublicKey(const std::array<uint8_t, 32>& k) : k_(k) {}
  platform::Result<platform::Bytes> Raw() const override { return platform::Bytes(k_.begin(), k_.end()); }
  KeyType Type() const override { return KeyType::Ed25519; }
  bool Equals(const Key& other) const override;
  platform::Result<bool> Verify(platform::ByteView data, platform::ByteView sig) const override;

 private:
  std::array<uint8_t, 32> k_;
};

class Ed25519PrivateKey final : public PrivKey {
 public:
  // Seed followed by the public key.
  explicit Ed25519PrivateKey(const std::array<uint8_t, 64>& k) : k_(k) {}
  ~Ed25519PrivateKey() override;
  platform::Result<platform::Bytes> Raw() const override { return platform::Bytes(k_.begin(), k_.end()); }
  KeyType Type() const override { return KeyType::Ed25519; }
  bool Equals(const Key& other) const override;
  platform::Result<platform::Bytes> Sign(platform::ByteView data) const override;
  // Bytes 32 to 63 as they are stored, not recomputed from the seed.
  std::shared_ptr<const PubKey> GetPublic() const override;

 private:
  std::array<uint8_t, 64> k_;
};

class Secp256k1PublicKey final : public PubKey {
 public:
  // `parsed` is libsecp256k1's 64-byte internal form of the point.
  explicit Secp256k1PublicKey(const std::array<uint8_t, 64>& parsed) : point_(parsed) {}
  platform::Result<platform::Bytes> Raw() const override;
  KeyType Type() const override { return KeyType::Secp256k1; }
  bool Equals(const Key& other) const override;
  platform::Result<bool> Verify(platform::ByteView data, platform::ByteView sig) const override;

 private:
  std::array<uint8_t, 64> point_;
};

class Secp256k1PrivateKey final : public PrivKey {
 public:
  Secp256k1PrivateKey(const std::array<uint8_t, 32>& scalar, std::shared_ptr<const Secp256k1PublicKey> pub)
      : scalar_(scalar), pub_(std::move(pub)) {}
  ~Secp256k1PrivateKey() override;
  platform::Result<platform::Bytes> Raw() const override {
    return platform::Bytes(scalar_.begin(), scalar_.end());
  }
  KeyType Type() const override { return KeyType::Secp256k1; }
  bool Equals(const Key& other) const override;
  // ECDSA over SHA-256 with the RFC 6979 nonce, DER, low S.
  platform::Result<platform::Bytes> Sign(platform::ByteView data) const override;
  std::shared_ptr<const PubKey> GetPublic() const override { return pub_; }

 private:
  std::array<uint8_t, 32> scalar_;
  std::shared_ptr<const Secp256k1PublicKey> pub_;
};

class ECDSAPublicKey final : public PubKey {
 public:
  explicit ECDSAPublicKey(detail::PKey k, platform::Bytes der) : key_(std::move(k)), der_(std::move(der)) {}
  platform::Result<platform::Bytes> Raw() const override { return der_; }
  KeyType Type() const override { return KeyType::ECDSA; }
  bool Equals(const Key& other) const override;
  // ECDSA over SHA-256 whatever the curve; the signature is the DER of ECDSASig.
  platform::Result<bool> Verify(platform::ByteView data, platform::ByteView sig) const override;

 private:
  detail::PKey key_;
  platform::Bytes der_;
};

class ECDSAPrivateKey final : public PrivKey {
 public:
  ECDSAPrivateKey(detail::PKey k, std::shared_ptr<const ECDSAPublicKey> pub)
      : key_(std::move(k)), pub_(std::move(pub)) {}
  platform::Result<platform::Bytes> Raw() const override;
  KeyType Type() const override { return KeyType::ECDSA; }
  bool Equals(const Key& other) const override;
  platform::Result<platform::Bytes> Sign(platform::ByteView data) const override;
  std::shared_ptr<const PubKey> GetPublic() const override { return pub_; }

 private:
  detail::PKey key_;
  std::shared_ptr<const ECDSAPublicKey> pub_;
};

// Generators. The source is read for the Ed25519 seed, the ECDSA scalar and the RSA primes (a
// source that gives the same bytes gives the same key); secp256k1 scalars come from the operating
// system's secure source, whatever source is given.
platform::Result<std::pair<PrivKeyPtr, PubKeyPtr>> GenerateRSAKeyPair(int bits, const RandomReader& src);
platform::Result<std::pair<PrivKeyPtr, PubKeyPtr>> GenerateEd25519Key(const RandomReader& src);
platform::Result<std::pair<PrivKeyPtr, PubKeyPtr>> GenerateSecp256k1Key(const RandomReader& src);
platform::Result<std::pair<PrivKeyPtr, PubKeyPtr>> GenerateECDSAKeyPairWithCurve(Curve curve,
                                                                                  const RandomReader& src);
platform::Result<std::pair<PrivKeyPtr, PubKeyPtr>> GenerateECDSAKeyPair(const RandomReader& src);

// Decoders of raw forms (the entries of the decoder tables).
platform::Result<PubKeyPtr> UnmarshalRsaPublicKey(platform::ByteView b);
platform::Result<PrivKeyPtr> UnmarshalRsaPrivateKey(platform::ByteView b);
platform::Result<PubKeyPtr> UnmarshalEd25519PublicKey(platform::ByteView b);
platform::Result<PrivKeyPtr> UnmarshalEd25519PrivateKey(platform::ByteView b);
platform::Result<PubKeyPtr> UnmarshalSecp256k1PublicKey(platform::ByteView b);
platform::Result<PrivKeyPtr> UnmarshalSecp256k1PrivateKey(platform::ByteView b);
platform::Result<PubKeyPtr> UnmarshalECDSAPublicKey(platform::ByteView b);
platform::Result<PrivKeyPtr> UnmarshalECDSAPrivateKey(platform::ByteView b);

}  // namespace p2p::core::crypto

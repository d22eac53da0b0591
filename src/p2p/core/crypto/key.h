// libp2p keys: the interfaces every key kind implements, the envelope marshalling, the decoder
// tables by key type and the generators. The four kinds (RSA, Ed25519, secp256k1, ECDSA over the
// NIST curves) are declared in key_types.h.
//
// Keys are immutable once made and shared by reference (`std::shared_ptr<const ...>`); any
// thread may use them at once. The decoder tables are filled the first time they are used and
// only read afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <tuple>

#include "p2p/core/crypto/pb/crypto.h"
#include "platform/bytes.h"
#include "platform/error.h"

namespace p2p::core::crypto {

using KeyType = pb::KeyType;
inline constexpr KeyType KeyType_RSA = KeyType::RSA;
inline constexpr KeyType KeyType_Ed25519 = KeyType::Ed25519;
inline constexpr KeyType KeyType_Secp256k1 = KeyType::Secp256k1;
inline constexpr KeyType KeyType_ECDSA = KeyType::ECDSA;

class Key {
 public:
  virtual ~Key() = default;
  // The key's envelope (MarshalPublicKey or MarshalPrivateKey of itself).
  virtual platform::Result<platform::Bytes> Bytes() const = 0;
  virtual bool Equals(const Key& other) const = 0;
  // The kind's raw encoding: the envelope's Data.
  virtual platform::Result<platform::Bytes> Raw() const = 0;
  virtual KeyType Type() const = 0;
};

class PubKey : public Key {
 public:
  platform::Result<platform::Bytes> Bytes() const override;
  // True when `sig` is a valid signature of `data`. An error means the check could not be made
  // or failed in a way the kind reports as an error (an RSA mismatch, a signature that does not
  // parse); a mere mismatch of the other kinds is false without error.
  virtual platform::Result<bool> Verify(platform::ByteView data, platform::ByteView sig) const = 0;
};

class PrivKey : public Key {
 public:
  platform::Result<platform::Bytes> Bytes() const override;
  virtual platform::Result<platform::Bytes> Sign(platform::ByteView data) const = 0;
  virtual std::shared_ptr<const PubKey> GetPublic() const = 0;
};

using PubKeyPtr = std::shared_ptr<const PubKey>;
using PrivKeyPtr = std::shared_ptr<const PrivKey>;

// A source of random bytes: fills `out` completely or fails.
using RandomReader = std::function<platform::Result<void>(std::span<uint8_t> out)>;
// The operating system's secure random source.
RandomReader SecureRandom();

// Package errors; compare with Error::Is.
const platform::Error& ErrBadKeyType();      // "invalid or unsupported key type"
const platform::Error& ErrNotECDSAPubKey();  // "not an ecdsa public key"
const platform::Error& ErrRsaKeyTooSmall();  // "rsa keys must be >= %d bits to be useful"
const platform::Error& ErrNilSig();          // "sig is nil"
const platform::Error& ErrNilPrivateKey();   // "private key is nil"

// Envelopes.
platform::Result<platform::Bytes> MarshalPublicKey(const PubKey& k);
platform::Result<pb::PublicKey> PublicKeyToProto(const PubKey& k);
platform::Result<PubKeyPtr> UnmarshalPublicKey(platform::ByteView data);
platform::Result<PubKeyPtr> PublicKeyFromProto(const pb::PublicKey& p);
platform::Result<platform::Bytes> MarshalPrivateKey(const PrivKey& k);
platform::Result<PrivKeyPtr> UnmarshalPrivateKey(platform::ByteView data);

// Decoder tables: raw key bytes of one type to a key.
using PubKeyUnmarshaller = std::function<platform::Result<PubKeyPtr>(platform::ByteView)>;
using PrivKeyUnmarshaller = std::function<platform::Result<PrivKeyPtr>(platform::ByteView)>;
const std::map<KeyType, PubKeyUnmarshaller>& PubKeyUnmarshallers();
const std::map<KeyType, PrivKeyUnmarshaller>& PrivKeyUnmarshallers();

// Same type and equal raw forms, compared in time independent of the content; false when either
// Raw fails.
bool basicEquals(const Key& a, const Key& b);

// A key pair of a type (0 RSA of `bits` bits, 1 Ed25519, 2 secp256k1, 3 ECDSA on P-256);
// another type gives ErrBadKeyType. `bits` is read for RSA only.
platform::Result<std::pair<PrivKeyPtr, PubKeyPtr>> GenerateKeyPairWithReader(int type, int bits,
                                                                              const RandomReader& src);
platform::Result<std::pair<PrivKeyPtr, PubKeyPtr>> GenerateKeyPair(int type, int bits);

}  // namespace p2p::core::crypto

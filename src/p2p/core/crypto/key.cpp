#include "p2p/core/crypto/key.h"

#include <openssl/crypto.h>

#include <fmt/format.h>

#include "p2p/core/crypto/key_types.h"
#include "platform/crypto/random.h"

namespace p2p::core::crypto {

using platform::ByteView;
using platform::Err;
using platform::Error;
using platform::Result;

RandomReader SecureRandom() {
  return [](std::span<uint8_t> out) -> Result<void> {
    platform::crypto::RandomFill(out);
    return {};
  };
}

const Error& ErrBadKeyType() {
  static const auto* e = new Error("invalid or unsupported key type");
  return *e;
}
const Error& ErrNotECDSAPubKey() {
  static const auto* e = new Error("not an ecdsa public key");
  return *e;
}
const Error& ErrRsaKeyTooSmall() {
  static const auto* e =
      new Error(fmt::format("rsa keys must be >= {} bits to be useful", MinRsaKeyBits()));
  return *e;
}
const Error& ErrNilSig() {
  static const auto* e = new Error("sig is nil");
  return *e;
}
const Error& ErrNilPrivateKey() {
  static const auto* e = new Error("private key is nil");
  return *e;
}

Result<platform::Bytes> PubKey::Bytes() const { return MarshalPublicKey(*this); }
Result<platform::Bytes> PrivKey::Bytes() const { return MarshalPrivateKey(*this); }

Result<pb::PublicKey> PublicKeyToProto(const PubKey& k) {
  auto raw = k.Raw();
  if (!raw) return std::unexpected(raw.error());
  pb::PublicKey p;
  p.Type = k.Type();
  p.Data = std::move(*raw);
  return p;
}

Result<platform::Bytes> MarshalPublicKey(const PubKey& k) {
  auto p = PublicKeyToProto(k);
  if (!p) return std::unexpected(p.error());
  return p->Marshal();
}

Result<PubKeyPtr> PublicKeyFromProto(const pb::PublicKey& p) {
  const auto& table = PubKeyUnmarshallers();
  auto it = table.find(p.Type);
  if (it == table.end()) return std::unexpected(ErrBadKeyType());
  return it->second(p.Data ? ByteView(*p.Data) : ByteView());
}

Result<PubKeyPtr> UnmarshalPublicKey(ByteView data) {
  pb::PublicKey p;
  if (auto r = p.Unmarshal(data); !r) return std::unexpected(r.error());
  return PublicKeyFromProto(p);
}

Result<platform::Bytes> MarshalPrivateKey(const PrivKey& k) {
  auto raw = k.Raw();
  if (!raw) return std::unexpected(raw.error());
  pb::PrivateKey p;
  p.Type = k.Type();
  p.Data = std::move(*raw);
  platform::Bytes out = p.Marshal();
  OPENSSL_cleanse(p.Data->data(), p.Data->size());
  return out;
}

Result<PrivKeyPtr> UnmarshalPrivateKey(ByteView data) {
  pb::PrivateKey p;
  if (auto r = p.Unmarshal(data); !r) return std::unexpected(r.error());
  const auto& table = PrivKeyUnmarshallers();
  auto it = table.find(p.Type);
  Result<PrivKeyPtr> out = it == table.end() ? Result<PrivKeyPtr>(std::unexpected(ErrBadKeyType()))
                                             : it->second(p.Data ? ByteView(*p.Data) : ByteView());
  if (p.Data) OPENSSL_cleanse(p.Data->data(), p.Data->size());
  return out;
}

const std::map<KeyType, PubKeyUnmarshaller>& PubKeyUnmarshallers() {
  static const auto* table = new std::map<KeyType, PubKeyUnmarshaller>{
      {KeyType::RSA, UnmarshalRsaPublicKey},
      {KeyType::Ed25519, UnmarshalEd25519PublicKey},
      {KeyType::Secp256k1, UnmarshalSecp256k1PublicKey},
      {KeyType::ECDSA, UnmarshalECDSAPublicKey},
  };
  return *table;
}

const std::map<KeyType, PrivKeyUnmarshaller>& PrivKeyUnmarshallers() {
  static const auto* table = new std::map<KeyType, PrivKeyUnmarshaller>{
      {KeyType::RSA, UnmarshalRsaPrivateKey},
      {KeyType::Ed25519, UnmarshalEd25519PrivateKey},
      {KeyType::Secp256k1, UnmarshalSecp256k1PrivateKey},
      {KeyType::ECDSA, UnmarshalECDSAPrivateKey},
  };
  return *table;
}

bool basicEquals(const Key& a, const Key& b) {
  if (a.Type() != b.Type()) return false;
  auto ra = a.Raw();
  auto rb = b.Raw();
  if (!ra || !rb) return false;
  return ra->size() == rb->size() && CRYPTO_memcmp(ra->data(), rb->data(), ra->size()) == 0;
}

Result<std::pair<PrivKeyPtr, PubKeyPtr>> GenerateKeyPairWithReader(int type, int bits, const RandomReader& src) {
  switch (type) {
    case 0:
      return GenerateRSAKeyPair(bits, src);
    case 1:
      return GenerateEd25519Key(src);
    case 2:
      return GenerateSecp256k1Key(src);
    case 3:
      return GenerateECDSAKeyPair(src);
    default:
      return std::unexpected(ErrBadKeyType());
  }
}

Result<std::pair<PrivKeyPtr, PubKeyPtr>> GenerateKeyPair(int type, int bits) {
  return GenerateKeyPairWithReader(type, bits, SecureRandom());
}

}  // namespace p2p::core::crypto

#include "engine/crypto/ed25519/ed25519.h"

#include <sodium.h>

#include <algorithm>

#include "engine/crypto/cryptoamino/codec.h"
#include "engine/crypto/tmhash/tmhash.h"
#include "platform/amino/amino.h"
#include "platform/crypto/random.h"
#include "platform/encoding/hex.h"

namespace engine::crypto::ed25519 {

crypto::Address PubKeyEd25519::Address() const { return tmhash::SumTruncated(key); }

platform::Bytes PubKeyEd25519::Bytes() const {
  return cryptoamino::Ed25519Codec().MustMarshalBinaryBare(*this);
}

bool PubKeyEd25519::VerifyBytes(platform::ByteView msg, platform::ByteView sig) const {
  if (sig.size() != SignatureSize) return false;
  if (sig[63] & 0xE0) return false;
  return crypto_sign_ed25519_verify_detached(sig.data(), msg.data(), msg.size(), key.data()) == 0;
}

bool PubKeyEd25519::Equals(const PubKey& other) const {
  const auto* o = dynamic_cast<const PubKeyEd25519*>(&other);
  return o != nullptr && o->key == key;
}

std::string PubKeyEd25519::String() const {
  return "PubKeyEd25519{" + platform::encoding::HexEncodeUpper(key) + "}";
}

platform::Bytes PrivKeyEd25519::Bytes() const {
  return cryptoamino::Ed25519Codec().MustMarshalBinaryBare(*this);
}

platform::Result<platform::Bytes> PrivKeyEd25519::Sign(platform::ByteView msg) const {
  platform::Bytes sig(SignatureSize);
  crypto_sign_ed25519_detached(sig.data(), nullptr, msg.data(), msg.size(), key.data());
  return sig;
}

std::shared_ptr<const crypto::PubKey> PrivKeyEd25519::PubKey() const {
  std::array<uint8_t, 32> pub;
  std::copy(key.begin() + 32, key.end(), pub.begin());
  if (std::all_of(pub.begin(), pub.end(), [](uint8_t b) { return b == 0; })) {
    throw platform::Panic("Expected PrivKeyEd25519 to include concatenated pubkey bytes");
  }
  return std::make_shared<PubKeyEd25519>(pub);
}

bool PrivKeyEd25519::Equals(const PrivKey& other) const {
  const auto* o = dynamic_cast<const PrivKeyEd25519*>(&other);
  return o != nullptr && ConstantTimeEqual(o->key, key);
}

PrivKeyEd25519 GenPrivKeyFromSeed(platform::ByteView seed32) {
  if (seed32.size() != crypto_sign_ed25519_SEEDBYTES) {
    throw platform::Panic("ed25519: seed must be 32 bytes");
  }
  std::array<uint8_t, 32> pk;
  PrivKeyEd25519 priv;
  crypto_sign_ed25519_seed_keypair(pk.data(), priv.key.data(), seed32.data());
  return priv;
}

PrivKeyEd25519 GenPrivKey() {
  std::array<uint8_t, 32> seed;
  platform::crypto::RandomFill(seed);
  auto k = GenPrivKeyFromSeed(seed);
  sodium_memzero(seed.data(), seed.size());
  return k;
}

}  // namespace engine::crypto::ed25519

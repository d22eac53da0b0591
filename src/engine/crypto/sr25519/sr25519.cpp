#include "engine/crypto/sr25519/sr25519.h"

#include <sodium.h>

#include "engine/crypto/cryptoamino/codec.h"
#include "engine/crypto/sr25519/merlin.h"
#include "engine/crypto/tmhash/tmhash.h"
#include "platform/amino/amino.h"
#include "platform/crypto/hash.h"
#include "platform/encoding/hex.h"

namespace engine::crypto::sr25519 {
namespace {

using Scalar = std::array<uint8_t, 32>;
using Point = std::array<uint8_t, 32>;

// The group order l, little-endian.
constexpr Scalar kL = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                       0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

bool IsCanonical(const Scalar& s) {
  for (int i = 31; i >= 0; --i) {
    if (s[i] < kL[i]) return true;
    if (s[i] > kL[i]) return false;
  }
  return false;  // equal to l
}

struct Expanded {
  Scalar key;
  std::array<uint8_t, 32> nonce;
  ~Expanded() {
    sodium_memzero(key.data(), key.size());
    sodium_memzero(nonce.data(), nonce.size());
  }
};

// The Ed25519-style expansion: SHA-512 of the mini key, the first half clamped and divided by
// the cofactor 8, the second half the nonce seed.
void Expand(const std::array<uint8_t, 32>& mini, Expanded& out) {
  auto h = platform::crypto::Sha512(mini);
  std::copy(h.begin(), h.begin() + 32, out.key.begin());
  out.key[0] &= 248;
  out.key[31] &= 63;
  out.key[31] |= 64;
  uint8_t low = 0;
  for (int i = 31; i >= 0; --i) {
    const uint8_t b = out.key[i];
    out.key[i] = static_cast<uint8_t>((b >> 3) | low);
    low = static_cast<uint8_t>(b << 5);
  }
  std::copy(h.begin() + 32, h.end(), out.nonce.begin());
  sodium_memzero(h.data(), h.size());
}

// s·B; the identity (encoded as zeros) when s is 0.
Point BaseMul(const Scalar& s) {
  Point p{};
  if (crypto_scalarmult_ristretto255_base(p.data(), s.data()) != 0) p.fill(0);
  return p;
}

Scalar WideReduce(const std::array<uint8_t, 64>& wide) {
  Scalar s;
  crypto_core_ristretto255_scalar_reduce(s.data(), wide.data());
  return s;
}

Transcript SigningTranscript(platform::ByteView msg) {
  Transcript t("SigningContext");
  t.AppendMessage("", {});  // the empty signing context
  t.AppendMessage("sign-bytes", msg);
  return t;
}

Scalar Challenge(Transcript& t, const Point& pub, const Point& r) {
  t.AppendMessage("sign:R", r);
  std::array<uint8_t, 64> kb;
  t.ChallengeBytes("sign:c", kb);
  (void)pub;
  return WideReduce(kb);
}

}  // namespace

crypto::Address PubKeySr25519::Address() const { return tmhash::SumTruncated(key); }

platform::Bytes PubKeySr25519::Bytes() const {
  return cryptoamino::Sr25519Codec().MustMarshalBinaryBare(*this);
}

bool PubKeySr25519::VerifyBytes(platform::ByteView msg, platform::ByteView sig) const {
  if (sig.size() != SignatureSize) return false;
  if (crypto_core_ristretto255_is_valid_point(key.data()) != 1) return false;
  Point r;
  std::copy(sig.begin(), sig.begin() + 32, r.begin());
  Scalar s;
  std::copy(sig.begin() + 32, sig.end(), s.begin());
  if ((s[31] & 0x80) == 0) return false;  // not marked as an sr25519 signature
  s[31] &= 0x7F;
  if (!IsCanonical(s)) return false;
  if (crypto_core_ristretto255_is_valid_point(r.data()) != 1) return false;

  Transcript t = SigningTranscript(msg);
  t.AppendMessage("proto-name", platform::AsBytes("Schnorr-sig"));
  t.AppendMessage("sign:pk", key);
  const Scalar k = Challenge(t, key, r);
  // R' = s·B - k·A must equal R.
  Point sb = BaseMul(s);
  Point ka{};
  if (crypto_scalarmult_ristretto255(ka.data(), k.data(), key.data()) != 0) ka.fill(0);
  Point rp;
  if (crypto_core_ristretto255_sub(rp.data(), sb.data(), ka.data()) != 0) return false;
  return sodium_memcmp(rp.data(), r.data(), 32) == 0;
}

bool PubKeySr25519::Equals(const PubKey& other) const {
  const auto* o = dynamic_cast<const PubKeySr25519*>(&other);
  return o != nullptr && o->key == key;
}

std::string PubKeySr25519::String() const {
  return "PubKeySr25519{" + platform::encoding::HexEncodeUpper(key) + "}";
}

platform::Bytes PrivKeySr25519::Bytes() const {
  return cryptoamino::Sr25519Codec().MustMarshalBinaryBare(*this);
}

platform::Result<platform::Bytes> PrivKeySr25519::Sign(platform::ByteView msg) const {
  Expanded sk;
  Expand(key, sk);
  const Point pub = BaseMul(sk.key);

  Transcript t = SigningTranscript(msg);
  t.AppendMessage("proto-name", platform::AsBytes("Schnorr-sig"));
  t.AppendMessage("sign:pk", pub);
  std::array<uint8_t, 64> wb;
  t.WitnessBytes("signing", sk.nonce, wb);
  Scalar r = WideReduce(wb);
  sodium_memzero(wb.data(), wb.size());
  const Point bigR = BaseMul(r);
  const Scalar k = Challenge(t, pub, bigR);
  // s = k·x + r
  Scalar s;
  crypto_core_ristretto255_scalar_mul(s.data(), k.data(), sk.key.data());
  crypto_core_ristretto255_scalar_add(s.data(), s.data(), r.data());
  sodium_memzero(r.data(), r.size());

  platform::Bytes sig(SignatureSize);
  std::copy(bigR.begin(), bigR.end(), sig.begin());
  std::copy(s.begin(), s.end(), sig.begin() + 32);
  sig[63] |= 0x80;
  return sig;
}

std::shared_ptr<const crypto::PubKey> PrivKeySr25519::PubKey() const {
  Expanded sk;
  Expand(key, sk);
  return std::make_shared<PubKeySr25519>(BaseMul(sk.key));
}

bool PrivKeySr25519::Equals(const PrivKey& other) const {
  const auto* o = dynamic_cast<const PrivKeySr25519*>(&other);
  return o != nullptr && ConstantTimeEqual(o->key, key);
}

}  // namespace engine::crypto::sr25519

#include "p2p/core/crypto/key_types.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <secp256k1.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "platform/crypto/hash.h"
#include "platform/crypto/random.h"

namespace p2p::core::crypto {

using platform::ByteView;
using platform::Err;
using platform::Result;
using KeyPair = std::pair<PrivKeyPtr, PubKeyPtr>;

int MinRsaKeyBits() {
  static const int bits = std::getenv("LIBP2P_ALLOW_WEAK_RSA_KEYS") != nullptr ? 512 : 2048;
  return bits;
}

namespace {

// ---- OpenSSL helpers --------------------------------------------------------------------------

detail::PKey Own(EVP_PKEY* k) { return detail::PKey(k, EVP_PKEY_free); }

// The text of the last OpenSSL error, or `fallback` when the queue is empty.
std::string SslError(std::string_view fallback) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return fmt::format("{}: {}", fallback, buf);
}

Result<platform::Bytes> PublicDer(EVP_PKEY* k) {
  unsigned char* out = nullptr;
  int n = i2d_PUBKEY(k, &out);
  if (n <= 0) return Err(SslError("x509: cannot marshal public key"));
  platform::Bytes b(out, out + n);
  OPENSSL_free(out);
  return b;
}

Result<platform::Bytes> PrivateDer(EVP_PKEY* k) {
  unsigned char* out = nullptr;
  int n = i2d_PrivateKey(k, &out);
  if (n <= 0) return Err(SslError("x509: cannot marshal private key"));
  platform::Bytes b(out, out + n);
  OPENSSL_clear_free(out, size_t(n));
  return b;
}

// Parses PKIX DER; trailing bytes are refused.
Result<detail::PKey> ParsePKIX(ByteView b) {
  const unsigned char* p = b.data();
  EVP_PKEY* k = d2i_PUBKEY(nullptr, &p, long(b.size()));
  if (k == nullptr) return Err(SslError("x509: failed to parse public key"));
  auto key = Own(k);
  if (p != b.data() + b.size()) return Err("x509: trailing data after ASN.1 of public-key");
  return key;
}

Result<platform::Bytes> DigestSign(EVP_PKEY* k, ByteView data) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t n = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, k) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &n, data.data(), data.size()) != 1)
    return Err(SslError("signing failed"));
  platform::Bytes sig(n);
  if (EVP_DigestSign(ctx.get(), sig.data(), &n, data.data(), data.size()) != 1)
    return Err(SslError("signing failed"));
  sig.resize(n);
  return sig;
}

// 1 valid, 0 invalid, -1 the check could not run.
int DigestVerify(EVP_PKEY* k, ByteView data, ByteView sig) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, k) != 1) {
    ERR_clear_error();
    return -1;
  }
  int r = EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), data.data(), data.size());
  ERR_clear_error();
  return r == 1 ? 1 : 0;
}

// ---- RSA ----------------------------------------------------------------------------------------

Result<KeyPair> RsaPair(detail::PKey k) {
  auto der = PublicDer(k.get());
  if (!der) return std::unexpected(der.error());
  // A public-only key object for the public half.
  auto pub_key = ParsePKIX(*der);
  if (!pub_key) return std::unexpected(pub_key.error());
  auto pub = std::make_shared<const RsaPublicKey>(std::move(*pub_key), std::move(*der));
  auto priv = std::make_shared<const RsaPrivateKey>(std::move(k), pub);
  return KeyPair{priv, pub};
}

// ---- ECDSA --------------------------------------------------------------------------------------

bool NamedNistCurve(EVP_PKEY* k) {
  char name[64];
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(k, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len) != 1) return false;
  std::string_view n(name, len);
  return n == "prime256v1" || n == "P-256" || n == "secp224r1" || n == "P-224" || n == "secp384r1" ||
         n == "P-384" || n == "secp521r1" || n == "P-521";
}

Result<KeyPair> ECDSAPair(detail::PKey k) {
  auto der = PublicDer(k.get());
  if (!der) return std::unexpected(der.error());
  auto pub_key = ParsePKIX(*der);
  if (!pub_key) return std::unexpected(pub_key.error());
  auto pub = std::make_shared<const ECDSAPublicKey>(std::move(*pub_key), std::move(*der));
  auto priv = std::make_shared<const ECDSAPrivateKey>(std::move(k), pub);
  return KeyPair{priv, pub};
}

// ---- secp256k1 ------------------------------------------------------------------------------------

const secp256k1_context* Secp() {
  static secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_SIGN | SECP256K1_CONTEXT_VERIFY);
  return ctx;
}

// The group order n of secp256k1, big-endian.
constexpr uint8_t kSecpOrder[32] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                    0xff, 0xff, 0xff, 0xff, 0xfe, 0xba, 0xae, 0xdc, 0xe6, 0xaf, 0x48,
                                    0xa0, 0x3b, 0xbf, 0xd2, 0x5e, 0x8c, 0xd0, 0x36, 0x41, 0x41};

// Parses a strict DER ECDSA signature {INTEGER r, INTEGER s} into 32-byte r and s; bytes after
// the sequence are ignored. Refuses what the strict rules refuse: non-minimal or negative
// integers, lengths that do not add up, and r or s outside 1..n-1.
Result<std::array<uint8_t, 64>> ParseStrictDER(ByteView sig) {
  auto fail = [](const char* why) { return Err(fmt::format("malformed signature: {}", why)); };
  if (sig.size() < 8) return fail("too short");
  if (sig[0] != 0x30) return fail("no header magic");
  size_t len = sig[1];
  if (len + 2 > sig.size() || len + 2 < 8 || len >= 254) return fail("bad length");
  ByteView body = sig.subspan(2, len);
  std::array<uint8_t, 64> out{};
  size_t pos = 0;
  for (int i = 0; i < 2; ++i) {
    if (pos + 2 > body.size() || body[pos] != 0x02) return fail("no integer marker");
    size_t n = body[pos + 1];
    pos += 2;
    if (n == 0) return fail("zero-length integer");
    if (pos + n > body.size()) return fail("integer runs past the end");
    ByteView v = body.subspan(pos, n);
    if (v[0] & 0x80) return fail("negative integer");
    if (n > 1 && v[0] == 0 && !(v[1] & 0x80)) return fail("superfluous leading zero");
    while (!v.empty() && v[0] == 0) v = v.subspan(1);
    if (v.size() > 32) return fail("integer too large");
    std::memcpy(out.data() + 32 * i + (32 - v.size()), v.data(), v.size());
    bool zero = true;
    for (int k = 0; k < 32; ++k) zero = zero && out[32 * i + k] == 0;
    if (zero) return fail("integer is zero");
    if (std::memcmp(out.data() + 32 * i, kSecpOrder, 32) >= 0) return fail("integer not below the order");
    pos += n;
  }
  if (pos != body.size()) return fail("bad length");
  return out;
}

}  // namespace

// ---- RSA ---------------------------------------------------------------------------------------------

bool RsaPublicKey::Equals(const Key& other) const {
  if (auto* o = dynamic_cast<const RsaPublicKey*>(&other)) return der_ == o->der_;
  return basicEquals(*this, other);
}

Result<bool> RsaPublicKey::Verify(ByteView data, ByteView sig) const {
  int r = DigestVerify(key_.get(), data, sig);
  if (r == 1) return true;
  return Err("crypto/rsa: verification error");
}

Result<platform::Bytes> RsaPrivateKey::Raw() const { return PrivateDer(key_.get()); }

bool RsaPrivateKey::Equals(const Key& other) const {
  if (auto* o = dynamic_cast<const RsaPrivateKey*>(&other)) return pub_->Equals(*o->pub_);
  return basicEquals(*this, other);
}

Result<platform::Bytes> RsaPrivateKey::Sign(ByteView data) const { return DigestSign(key_.get(), data); }

namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// A prime of exactly `bits` bits drawn from `src`, with its top two bits set (so that the product
// of two such primes has the full size of their sum) and p-1 coprime with e. Each candidate is a
// fresh draw; a source that never yields a prime (a constant one) ends with an error instead of
// drawing forever.
Result<Bn> DrawPrime(int bits, const RandomReader& src, const BIGNUM* e, BN_CTX* ctx) {
  platform::Bytes buf(size_t(bits + 7) / 8);
  const int excess = int(buf.size()) * 8 - bits;
  Bn p(BN_secure_new()), pm1(BN_new()), g(BN_new());
  if (!p || !pm1 || !g) return Err(SslError("rsa key generation failed"));
  platform::Bytes last;
  // A fair source finds a prime within a few hundred draws; twenty thousand failures in a row
  // happen with a chance below 1e-24.
  for (int attempt = 0; attempt < 20000; ++attempt) {
    if (auto r = src(buf); !r) return std::unexpected(r.error());
    if (buf == last) break;  // a source that repeats itself would draw the same candidate forever
    last = buf;
    buf[0] &= uint8_t(0xff >> excess);
    if (bits % 8 == 1) {
      // The top two bits straddle the first two bytes.
      buf[0] |= 1;
      buf[1] |= 0x80;
    } else {
      buf[0] |= uint8_t(0xc0 >> excess);
    }
    buf.back() |= 1;
    if (BN_bin2bn(buf.data(), int(buf.size()), p.get()) == nullptr) return Err(SslError("rsa key generation failed"));
    if (BN_copy(pm1.get(), p.get()) == nullptr || BN_sub_word(pm1.get(), 1) != 1 ||
        BN_gcd(g.get(), pm1.get(), e, ctx) != 1)
      return Err(SslError("rsa key generation failed"));
    if (!BN_is_one(g.get())) continue;
    int prime = BN_check_prime(p.get(), ctx, nullptr);
    if (prime < 0) return Err(SslError("rsa key generation failed"));
    if (prime == 1) {
      OPENSSL_cleanse(buf.data(), buf.size());
      OPENSSL_cleanse(last.data(), last.size());
      return p;
    }
  }
  OPENSSL_cleanse(buf.data(), buf.size());
  OPENSSL_cleanse(last.data(), last.size());
  return Err("rsa: the random source yields no prime");
}

}  // namespace

Result<KeyPair> GenerateRSAKeyPair(int bits, const RandomReader& src) {
  if (bits < MinRsaKeyBits()) return std::unexpected(ErrRsaKeyTooSmall());
  // Larger moduli take minutes to generate and gain nothing here.
  if (bits > 16384) return Err(fmt::format("rsa key size {} bits is too large", bits));
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_secure_new(), BN_CTX_free);
  Bn e(BN_new());
  if (!ctx || !e || BN_set_word(e.get(), 65537) != 1) return Err(SslError("rsa key generation failed"));
  // The primes come from the caller's source, as the key must: a source that gives the same bytes
  // gives the same key.
  Bn p, q;
  for (;;) {
    auto a = DrawPrime(bits - bits / 2, src, e.get(), ctx.get());
    if (!a) return std::unexpected(a.error());
    auto b = DrawPrime(bits / 2, src, e.get(), ctx.get());
    if (!b) return std::unexpected(b.error());
    if (BN_cmp(a->get(), b->get()) != 0) {
      p = std::move(*a);
      q = std::move(*b);
      break;
    }
  }
  Bn n(BN_new()), pm1(BN_new()), qm1(BN_new()), phi(BN_secure_new()), d(BN_secure_new()), dp(BN_secure_new()),
      dq(BN_secure_new()), qinv(BN_secure_new());
  if (!n || !pm1 || !qm1 || !phi || !d || !dp || !dq || !qinv || BN_mul(n.get(), p.get(), q.get(), ctx.get()) != 1 ||
      BN_copy(pm1.get(), p.get()) == nullptr || BN_sub_word(pm1.get(), 1) != 1 ||
      BN_copy(qm1.get(), q.get()) == nullptr || BN_sub_word(qm1.get(), 1) != 1 ||
      BN_mul(phi.get(), pm1.get(), qm1.get(), ctx.get()) != 1 ||
      BN_mod_inverse(d.get(), e.get(), phi.get(), ctx.get()) == nullptr ||
      BN_mod(dp.get(), d.get(), pm1.get(), ctx.get()) != 1 || BN_mod(dq.get(), d.get(), qm1.get(), ctx.get()) != 1 ||
      BN_mod_inverse(qinv.get(), q.get(), p.get(), ctx.get()) == nullptr || BN_num_bits(n.get()) != bits)
    return Err(SslError("rsa key generation failed"));

  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get()) != 1)
    return Err(SslError("rsa key generation failed"));
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()), OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> pctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                                                                   EVP_PKEY_CTX_free);
  EVP_PKEY* k = nullptr;
  if (!params || !pctx || EVP_PKEY_fromdata_init(pctx.get()) != 1 ||
      EVP_PKEY_fromdata(pctx.get(), &k, EVP_PKEY_KEYPAIR, params.get()) != 1)
    return Err(SslError("rsa key generation failed"));
  return RsaPair(Own(k));
}

Result<PubKeyPtr> UnmarshalRsaPublicKey(ByteView b) {
  auto k = ParsePKIX(b);
  if (!k) return std::unexpected(k.error());
  if (EVP_PKEY_get_base_id(k->get()) != EVP_PKEY_RSA) return Err("not actually an rsa public key");
  if (EVP_PKEY_get_bits(k->get()) < MinRsaKeyBits()) return std::unexpected(ErrRsaKeyTooSmall());
  return std::make_shared<const RsaPublicKey>(std::move(*k), platform::Bytes(b.begin(), b.end()));
}

Result<PrivKeyPtr> UnmarshalRsaPrivateKey(ByteView b) {
  const unsigned char* p = b.data();
  EVP_PKEY* raw = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, long(b.size()));
  if (raw == nullptr) return Err(SslError("x509: failed to parse private key"));
  auto k = Own(raw);
  if (p != b.data() + b.size()) return Err("x509: trailing data after ASN.1 of private-key");
  if (EVP_PKEY_get_bits(k.get()) < MinRsaKeyBits()) return std::unexpected(ErrRsaKeyTooSmall());
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(k.get(), nullptr),
                                                                  EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_private_check(ctx.get()) != 1 || EVP_PKEY_pairwise_check(ctx.get()) != 1)
    return Err(SslError("crypto/rsa: invalid private key"));
  auto pair = RsaPair(std::move(k));
  if (!pair) return std::unexpected(pair.error());
  return pair->first;
}

// ---- Ed25519 ---------------------------------------------------------------------------------------

namespace {
void SodiumInit() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) throw platform::Panic("libsodium could not be initialised");
}
}  // namespace

bool Ed25519PublicKey::Equals(const Key& other) const {
  if (auto* o = dynamic_cast<const Ed25519PublicKey*>(&other)) return k_ == o->k_;
  return basicEquals(*this, other);
}

Result<bool> Ed25519PublicKey::Verify(ByteView data, ByteView sig) const {
  SodiumInit();
  if (sig.size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(sig.data(), data.data(), data.size(), k_.data()) == 0;
}

Ed25519PrivateKey::~Ed25519PrivateKey() { sodium_memzero(k_.data(), k_.size()); }

bool Ed25519PrivateKey::Equals(const Key& other) const {
  if (auto* o = dynamic_cast<const Ed25519PrivateKey*>(&other))
    return CRYPTO_memcmp(k_.data(), o->k_.data(), k_.size()) == 0;
  return basicEquals(*this, other);
}

Result<platform::Bytes> Ed25519PrivateKey::Sign(ByteView data) const {
  SodiumInit();
  platform::Bytes sig(crypto_sign_BYTES);
  crypto_sign_detached(sig.data(), nullptr, data.data(), data.size(), k_.data());
  return sig;
}

std::shared_ptr<const PubKey> Ed25519PrivateKey::GetPublic() const {
  std::array<uint8_t, 32> pub;
  std::memcpy(pub.data(), k_.data() + 32, 32);
  return std::make_shared<const Ed25519PublicKey>(pub);
}

Result<KeyPair> GenerateEd25519Key(const RandomReader& src) {
  SodiumInit();
  std::array<uint8_t, 32> seed;
  if (auto r = src(seed); !r) return std::unexpected(r.error());
  std::array<uint8_t, 32> pk;
  std::array<uint8_t, 64> sk;
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  sodium_memzero(seed.data(), seed.size());
  auto priv = std::make_shared<const Ed25519PrivateKey>(sk);
  sodium_memzero(sk.data(), sk.size());
  return KeyPair{priv, std::make_shared<const Ed25519PublicKey>(pk)};
}

Result<PubKeyPtr> UnmarshalEd25519PublicKey(ByteView b) {
  if (b.size() != 32) return Err("expect ed25519 public key data size to be 32");
  std::array<uint8_t, 32> k;
  std::memcpy(k.data(), b.data(), 32);
  return std::make_shared<const Ed25519PublicKey>(k);
}

Result<PrivKeyPtr> UnmarshalEd25519PrivateKey(ByteView b) {
  if (b.size() != 64 && b.size() != 96)
    return Err(fmt::format("expected ed25519 data size to be {} or {}, got {}", 64, 96, b.size()));
  // An older form repeats the public key after the 64 bytes.
  if (b.size() == 96 && CRYPTO_memcmp(b.data() + 32, b.data() + 64, 32) != 0)
    return Err("expected redundant ed25519 public key to be redundant");
  std::array<uint8_t, 64> k;
  std::memcpy(k.data(), b.data(), 64);
  auto key = std::make_shared<const Ed25519PrivateKey>(k);
  OPENSSL_cleanse(k.data(), k.size());
  return key;
}

// ---- secp256k1 -----------------------------------------------------------------------------------

Result<platform::Bytes> Secp256k1PublicKey::Raw() const {
  secp256k1_pubkey pk;
  std::memcpy(pk.data, point_.data(), 64);
  platform::Bytes out(33);
  size_t n = out.size();
  secp256k1_ec_pubkey_serialize(Secp(), out.data(), &n, &pk, SECP256K1_EC_COMPRESSED);
  return out;
}

bool Secp256k1PublicKey::Equals(const Key& other) const {
  if (auto* o = dynamic_cast<const Secp256k1PublicKey*>(&other)) {
    // The internal form is not unique; compare the serialised points.
    return *Raw() == *o->Raw();
  }
  return basicEquals(*this, other);
}

Result<bool> Secp256k1PublicKey::Verify(ByteView data, ByteView sig) const {
  auto rs = ParseStrictDER(sig);
  if (!rs) return std::unexpected(rs.error());
  secp256k1_ecdsa_signature s;
  if (!secp256k1_ecdsa_signature_parse_compact(Secp(), &s, rs->data())) return Err("malformed signature");
  // High S values are accepted: normalise before the check, which wants low S.
  secp256k1_ecdsa_signature_normalize(Secp(), &s, &s);
  secp256k1_pubkey pk;
  std::memcpy(pk.data, point_.data(), 64);
  auto digest = platform::crypto::Sha256(data);
  return secp256k1_ecdsa_verify(Secp(), &s, digest.data(), &pk) == 1;
}

Secp256k1PrivateKey::~Secp256k1PrivateKey() { OPENSSL_cleanse(scalar_.data(), scalar_.size()); }

bool Secp256k1PrivateKey::Equals(const Key& other) const {
  if (auto* o = dynamic_cast<const Secp256k1PrivateKey*>(&other)) return pub_->Equals(*o->pub_);
  return basicEquals(*this, other);
}

Result<platform::Bytes> Secp256k1PrivateKey::Sign(ByteView data) const {
  auto digest = platform::crypto::Sha256(data);
  secp256k1_ecdsa_signature s;
  if (!secp256k1_ecdsa_sign(Secp(), &s, digest.data(), scalar_.data(), nullptr, nullptr))
    return Err("secp256k1 signing failed");
  platform::Bytes der(72);
  size_t n = der.size();
  secp256k1_ecdsa_signature_serialize_der(Secp(), der.data(), &n, &s);
  der.resize(n);
  return der;
}

namespace {
Result<KeyPair> Secp256k1FromScalar(const std::array<uint8_t, 32>& scalar) {
  if (!secp256k1_ec_seckey_verify(Secp(), scalar.data())) return Err("invalid secp256k1 private key");
  secp256k1_pubkey pk;
  if (!secp256k1_ec_pubkey_create(Secp(), &pk, scalar.data())) return Err("invalid secp256k1 private key");
  std::array<uint8_t, 64> point;
  std::memcpy(point.data(), pk.data, 64);
  auto pub = std::make_shared<const Secp256k1PublicKey>(point);
  return KeyPair{std::make_shared<const Secp256k1PrivateKey>(scalar, pub), pub};
}
}  // namespace

Result<KeyPair> GenerateSecp256k1Key(const RandomReader&) {
  std::array<uint8_t, 32> scalar;
  for (;;) {
    platform::crypto::RandomFill(scalar);
    if (secp256k1_ec_seckey_verify(Secp(), scalar.data())) break;
  }
  auto pair = Secp256k1FromScalar(scalar);
  OPENSSL_cleanse(scalar.data(), scalar.size());
  return pair;
}

Result<PubKeyPtr> UnmarshalSecp256k1PublicKey(ByteView b) {
  secp256k1_pubkey pk;
  if (b.empty() || !secp256k1_ec_pubkey_parse(Secp(), &pk, b.data(), b.size()))
    return Err("malformed public key: invalid secp256k1 point");
  std::array<uint8_t, 64> point;
  std::memcpy(point.data(), pk.data, 64);
  return std::make_shared<const Secp256k1PublicKey>(point);
}

Result<PrivKeyPtr> UnmarshalSecp256k1PrivateKey(ByteView b) {
  if (b.size() != 32) return Err(fmt::format("expected secp256k1 data size to be {}", 32));
  std::array<uint8_t, 32> scalar;
  std::memcpy(scalar.data(), b.data(), 32);
  auto pair = Secp256k1FromScalar(scalar);
  OPENSSL_cleanse(scalar.data(), scalar.size());
  if (!pair) return std::unexpected(pair.error());
  return pair->first;
}

// ---- ECDSA ------------------------------------------------------------------------------------------

bool ECDSAPublicKey::Equals(const Key& other) const { return basicEquals(*this, other); }

Result<bool> ECDSAPublicKey::Verify(ByteView data, ByteView sig) const {
  const unsigned char* p = sig.data();
  ECDSA_SIG* s = d2i_ECDSA_SIG(nullptr, &p, long(sig.size()));
  if (s == nullptr) return Err(SslError("asn1: structure error"));
  // platform::Bytes after the sequence are ignored: check the canonical form of what was read.
  unsigned char* der = nullptr;
  int n = i2d_ECDSA_SIG(s, &der);
  ECDSA_SIG_free(s);
  if (n <= 0) return Err(SslError("asn1: structure error"));
  int r = DigestVerify(key_.get(), data, ByteView(der, size_t(n)));
  OPENSSL_free(der);
  if (r < 0) return Err("ecdsa: verification could not be made");
  return r == 1;
}

Result<platform::Bytes> ECDSAPrivateKey::Raw() const { return PrivateDer(key_.get()); }

bool ECDSAPrivateKey::Equals(const Key& other) const { return basicEquals(*this, other); }

Result<platform::Bytes> ECDSAPrivateKey::Sign(ByteView data) const { return DigestSign(key_.get(), data); }

Result<KeyPair> GenerateECDSAKeyPairWithCurve(Curve curve, const RandomReader& src) {
  int nid = NID_X9_62_prime256v1;
  switch (curve) {
    case Curve::P224:
      nid = NID_secp224r1;
      break;
    case Curve::P256:
      nid = NID_X9_62_prime256v1;
      break;
    case Curve::P384:
      nid = NID_secp384r1;
      break;
    case Curve::P521:
      nid = NID_secp521r1;
      break;
  }
  std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(nid), EC_GROUP_free);
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  if (!group || !ctx) return Err(SslError("ecdsa key generation failed"));
  // The scalar comes from the caller's source: 64 bits more than the group order has, reduced
  // into [1, n-1], so that the reduction leaves no bias worth the name.
  const BIGNUM* order = EC_GROUP_get0_order(group.get());
  platform::Bytes draw(size_t(BN_num_bits(order) + 64 + 7) / 8);
  if (auto r = src(draw); !r) return std::unexpected(r.error());
  auto bn_free = [](BIGNUM* b) { BN_clear_free(b); };
  std::unique_ptr<BIGNUM, decltype(bn_free)> x(BN_bin2bn(draw.data(), int(draw.size()), nullptr), bn_free);
  OPENSSL_cleanse(draw.data(), draw.size());
  std::unique_ptr<BIGNUM, decltype(bn_free)> n1(BN_dup(order), bn_free);
  std::unique_ptr<BIGNUM, decltype(bn_free)> d(BN_secure_new(), bn_free);
  if (!x || !n1 || !d || BN_sub_word(n1.get(), 1) != 1 || BN_mod(d.get(), x.get(), n1.get(), ctx.get()) != 1 ||
      BN_add_word(d.get(), 1) != 1)
    return Err(SslError("ecdsa key generation failed"));
  std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> q(EC_POINT_new(group.get()), EC_POINT_free);
  if (!q || EC_POINT_mul(group.get(), q.get(), d.get(), nullptr, nullptr, ctx.get()) != 1)
    return Err(SslError("ecdsa key generation failed"));
  platform::Bytes point(EC_POINT_point2oct(group.get(), q.get(), POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, ctx.get()));
  if (point.empty() || EC_POINT_point2oct(group.get(), q.get(), POINT_CONVERSION_UNCOMPRESSED, point.data(),
                                          point.size(), ctx.get()) != point.size())
    return Err(SslError("ecdsa key generation failed"));

  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, OBJ_nid2sn(nid), 0) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1)
    return Err(SslError("ecdsa key generation failed"));
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()), OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> pctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr),
                                                                   EVP_PKEY_CTX_free);
  EVP_PKEY* k = nullptr;
  if (!params || !pctx || EVP_PKEY_fromdata_init(pctx.get()) != 1 ||
      EVP_PKEY_fromdata(pctx.get(), &k, EVP_PKEY_KEYPAIR, params.get()) != 1)
    return Err(SslError("ecdsa key generation failed"));
  return ECDSAPair(Own(k));
}

Result<KeyPair> GenerateECDSAKeyPair(const RandomReader& src) { return GenerateECDSAKeyPairWithCurve(ECDSACurve, src); }

Result<PubKeyPtr> UnmarshalECDSAPublicKey(ByteView b) {
  auto k = ParsePKIX(b);
  if (!k) return std::unexpected(k.error());
  if (EVP_PKEY_get_base_id(k->get()) != EVP_PKEY_EC) return std::unexpected(ErrNotECDSAPubKey());
  if (!NamedNistCurve(k->get())) return Err("x509: unsupported elliptic curve");
  return std::make_shared<const ECDSAPublicKey>(std::move(*k), platform::Bytes(b.begin(), b.end()));
}

Result<PrivKeyPtr> UnmarshalECDSAPrivateKey(ByteView b) {
  const unsigned char* p = b.data();
  EVP_PKEY* raw = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, long(b.size()));
  if (raw == nullptr) return Err(SslError("x509: failed to parse EC private key"));
  auto k = Own(raw);
  if (!NamedNistCurve(k.get())) return Err("x509: unknown elliptic curve");
  auto pair = ECDSAPair(std::move(k));
  if (!pair) return std::unexpected(pair.error());
  return pair->first;
}

}  // namespace p2p::core::crypto

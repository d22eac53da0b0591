#include "p2p/core/crypto/key.h"

#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "p2p/core/crypto/key_types.h"
#include "platform/encoding/hex.h"

namespace p2p::core::crypto {
namespace {

using platform::Bytes;
using platform::ByteView;

Bytes H(std::string_view hex) { return *platform::encoding::HexDecode(hex); }

// RFC 8032, test 1.
const char* kSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
const char* kPub = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

RandomReader Fixed(Bytes b) {
  return [b](std::span<uint8_t> out) -> platform::Result<void> {
    for (size_t i = 0; i < out.size(); ++i) out[i] = b[i % b.size()];
    return {};
  };
}

struct Pair {
  PrivKeyPtr priv;
  PubKeyPtr pub;
};

Pair Make(int type, int bits = 2048) {
  auto kp = GenerateKeyPair(type, bits);
  EXPECT_TRUE(kp.has_value()) << kp.error().Text();
  return {kp->first, kp->second};
}

TEST(Keys, Ed25519VectorAndEnvelopes) {
  auto kp = GenerateEd25519Key(Fixed(H(kSeed)));
  ASSERT_TRUE(kp);
  auto pub_env = kp->second->Bytes();
  ASSERT_TRUE(pub_env);
  EXPECT_EQ(platform::encoding::HexEncode(*pub_env), std::string("08011220") + kPub);
  auto priv_env = kp->first->Bytes();
  ASSERT_TRUE(priv_env);
  EXPECT_EQ(priv_env->size(), 68u);
  EXPECT_EQ(platform::encoding::HexEncode(ByteView(*priv_env).first(4)), "08011240");
  // RFC 8032 signature of the empty message.
  auto sig = kp->first->Sign({});
  ASSERT_TRUE(sig);
  EXPECT_EQ(platform::encoding::HexEncode(*sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
            "d25bf5f0595bbe24655141438e7a100b");
}

TEST(Keys, EveryKindSignsVerifiesAndRoundTrips) {
  struct Case {
    int type;
    size_t pub_env_size;  // 0: not fixed
  };
  for (const Case& c : {Case{0, 299}, Case{1, 36}, Case{2, 37}, Case{3, 0}}) {
    SCOPED_TRACE(c.type);
    Pair p = Make(c.type);
    Bytes msg = platform::ToBytes("a message to sign");
    auto sig = p.priv->Sign(msg);
    ASSERT_TRUE(sig) << sig.error().Text();
    EXPECT_EQ(p.pub->Verify(msg, *sig).value_or(false), true);
    Bytes other = platform::ToBytes("another message");
    auto bad = p.pub->Verify(other, *sig);
    EXPECT_FALSE(bad.value_or(false));

    auto env = MarshalPublicKey(*p.pub);
    ASSERT_TRUE(env);
    if (c.pub_env_size) {
      EXPECT_EQ(env->size(), c.pub_env_size);
    }
    auto back = UnmarshalPublicKey(*env);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_TRUE((*back)->Equals(*p.pub));
    EXPECT_TRUE(p.pub->Equals(**back));
    EXPECT_TRUE(p.priv->GetPublic()->Equals(*p.pub));

    auto penv = MarshalPrivateKey(*p.priv);
    ASSERT_TRUE(penv);
    auto pback = UnmarshalPrivateKey(*penv);
    ASSERT_TRUE(pback) << pback.error().Text();
    EXPECT_TRUE((*pback)->Equals(*p.priv));
    auto sig2 = (*pback)->Sign(msg);
    ASSERT_TRUE(sig2);
    EXPECT_TRUE(p.pub->Verify(msg, *sig2).value_or(false));

    Pair q = Make(c.type);
    EXPECT_FALSE(q.pub->Equals(*p.pub));
    EXPECT_FALSE(q.priv->Equals(*p.priv));
  }
}

TEST(Keys, EnvelopeDecoding) {
  struct Case {
    std::string hex;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "proto: required field \"Type\" not set"},
      {"0801", "proto: required field \"Data\" not set"},
      {"1200", "proto: required field \"Type\" not set"},
      {"0a00", "proto: wrong wireType = 2 for field Type"},
      {"0801 1001", "proto: wrong wireType = 0 for field Data"},
      {"0c", "proto: PublicKey: wiretype end group for non-group"},
      {"00", "proto: PublicKey: illegal tag 0 (wire type 0)"},
      {"08", "unexpected EOF"},
      {"080112", "unexpected EOF"},
      {"08011205aa", "unexpected EOF"},
      {"0801ffffffffffffffffffff01", "proto: integer overflow"},
      {"080112ffffffffffffffff7f", "proto: negative length found during unmarshaling"},
      {"08041200", "invalid or unsupported key type"},
      {"0801121f" + std::string(62, '0'), "expect ed25519 public key data size to be 32"},
      {"0801 1e", "proto: illegal wireType 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    std::string hex = c.hex;
    std::erase(hex, ' ');
    auto k = UnmarshalPublicKey(H(hex));
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().Text(), c.error);
  }
  auto priv = UnmarshalPrivateKey(H("0801"));
  ASSERT_FALSE(priv);
  EXPECT_EQ(priv.error().Text(), "proto: required field \"Data\" not set");
  EXPECT_EQ(UnmarshalPrivateKey(H("0c")).error().Text(), "proto: PrivateKey: wiretype end group for non-group");

  // Field order does not matter; unknown fields of every wire type are skipped and dropped.
  std::string data = std::string("1220") + kPub;
  for (std::string extra : {"1801", "190000000000000000", "1a0161", "1d00000000", "1b1801 1c"}) {
    SCOPED_TRACE(extra);
    std::string hex = data + extra + "0801";
    std::erase(hex, ' ');
    auto k = UnmarshalPublicKey(H(hex));
    ASSERT_TRUE(k) << k.error().Text();
    EXPECT_EQ(platform::encoding::HexEncode(*(*k)->Bytes()), std::string("08011220") + kPub);
  }
}

TEST(Keys, KindSpecificRefusals) {
  auto ed65 = UnmarshalEd25519PrivateKey(Bytes(65));
  EXPECT_EQ(ed65.error().Text(), "expected ed25519 data size to be 64 or 96, got 65");
  auto kp = GenerateEd25519Key(Fixed(H(kSeed)));
  Bytes raw = *kp->first->Raw();
  Bytes r96 = raw;
  r96.insert(r96.end(), raw.begin() + 32, raw.end());
  auto k96 = UnmarshalEd25519PrivateKey(r96);
  ASSERT_TRUE(k96);
  EXPECT_TRUE((*k96)->Equals(*kp->first));
  r96[80] ^= 1;
  EXPECT_EQ(UnmarshalEd25519PrivateKey(r96).error().Text(), "expected redundant ed25519 public key to be redundant");
  // A short Ed25519 signature is false without error.
  auto v = kp->second->Verify({}, Bytes(63));
  ASSERT_TRUE(v);
  EXPECT_FALSE(*v);

  EXPECT_EQ(UnmarshalSecp256k1PrivateKey(Bytes(31)).error().Text(), "expected secp256k1 data size to be 32");
  EXPECT_FALSE(UnmarshalSecp256k1PublicKey(Bytes()));
  EXPECT_FALSE(UnmarshalSecp256k1PublicKey(Bytes(33, 0x05)));

  // An ECDSA key in an RSA envelope, and an RSA key in an ECDSA envelope.
  Pair ec = Make(3);
  Pair rsa = Make(0);
  EXPECT_EQ(UnmarshalRsaPublicKey(*ec.pub->Raw()).error().Text(), "not actually an rsa public key");
  EXPECT_TRUE(UnmarshalECDSAPublicKey(*rsa.pub->Raw()).error().Is(ErrNotECDSAPubKey()));
  // RSA verification failure is an error.
  auto bad = rsa.pub->Verify(platform::ToBytes("x"), Bytes(256));
  ASSERT_FALSE(bad);
  // ECDSA: a signature that does not parse is an error, one that does not match is false.
  EXPECT_FALSE(ec.pub->Verify(platform::ToBytes("x"), Bytes{1, 2, 3}));
  auto sig = *ec.priv->Sign(platform::ToBytes("y"));
  auto mismatch = ec.pub->Verify(platform::ToBytes("x"), sig);
  ASSERT_TRUE(mismatch);
  EXPECT_FALSE(*mismatch);
  // Bytes after the DER sequence are ignored.
  Bytes padded = sig;
  padded.push_back(0);
  EXPECT_TRUE(ec.pub->Verify(platform::ToBytes("y"), padded).value_or(false));

  EXPECT_FALSE(basicEquals(*kp->second, *rsa.pub));
}

TEST(Keys, WeakRsaRefusedAndGeneratorTypes) {
  // The environment switch is read once at start; tests run without it.
  ASSERT_EQ(MinRsaKeyBits(), 2048);
  auto weak = GenerateKeyPair(0, 1024);
  ASSERT_FALSE(weak);
  EXPECT_EQ(weak.error().Text(), "rsa keys must be >= 2048 bits to be useful");
  for (int t : {4, -1}) EXPECT_TRUE(GenerateKeyPair(t, 0).error().Is(ErrBadKeyType()));
}

// The switch is read once per process: a fresh run of this test program with it set checks the
// weaker limit.
TEST(Keys, WeakRsaSwitchInAFreshProcess) {
  if (std::getenv("LIBP2P_ALLOW_WEAK_RSA_KEYS") != nullptr) {
    ASSERT_EQ(MinRsaKeyBits(), 512);
    auto weak = GenerateKeyPair(0, 511);
    ASSERT_FALSE(weak);
    EXPECT_EQ(weak.error().Text(), "rsa keys must be >= 512 bits to be useful");
    auto ok = GenerateKeyPair(0, 512);
    ASSERT_TRUE(ok) << ok.error().Text();
    auto back = UnmarshalPublicKey(*ok->second->Bytes());
    EXPECT_TRUE(back);
    return;
  }
  std::string cmd = "LIBP2P_ALLOW_WEAK_RSA_KEYS= /proc/" + std::to_string(getpid()) +
                    "/exe --gtest_filter=Keys.WeakRsaSwitchInAFreshProcess > /dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST(Keys, Secp256k1Forms) {
  Pair p = Make(2);
  Bytes msg = platform::ToBytes("deterministic");
  auto s1 = *p.priv->Sign(msg);
  auto s2 = *p.priv->Sign(msg);
  EXPECT_EQ(s1, s2);
  // High S (n - S) verifies too.
  const Bytes n = H("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
  size_t rlen = s1[3];
  size_t slen = s1[5 + rlen];
  Bytes s(s1.begin() + long(6 + rlen), s1.begin() + long(6 + rlen + slen));
  while (s.size() > 32) s.erase(s.begin());
  Bytes hs(32);
  int borrow = 0;
  for (int i = 31; i >= 0; --i) {
    int si = i - (32 - int(s.size()));
    int v = int(n[size_t(i)]) - (si >= 0 ? s[size_t(si)] : 0) - borrow;
    borrow = v < 0;
    hs[size_t(i)] = uint8_t(v + (borrow ? 256 : 0));
  }
  Bytes high_s = hs;
  if (high_s[0] & 0x80) high_s.insert(high_s.begin(), 0);
  Bytes der{0x30, uint8_t(4 + rlen + high_s.size()), 0x02, uint8_t(rlen)};
  der.insert(der.end(), s1.begin() + 4, s1.begin() + long(4 + rlen));
  der.push_back(0x02);
  der.push_back(uint8_t(high_s.size()));
  der.insert(der.end(), high_s.begin(), high_s.end());
  EXPECT_TRUE(p.pub->Verify(msg, der).value_or(false));
  // Malformed DER is an error.
  Bytes broken = s1;
  broken[0] = 0x31;
  EXPECT_FALSE(p.pub->Verify(msg, broken));

  // An uncompressed key decodes and comes back compressed.
  Pair q = Make(2);
  Bytes compressed = *q.pub->Raw();
  ASSERT_EQ(compressed.size(), 33u);
  EXPECT_EQ((*q.pub->Bytes()).size(), 37u);
  auto kp = UnmarshalSecp256k1PrivateKey(*q.priv->Raw());
  ASSERT_TRUE(kp);
  EXPECT_EQ(*(*kp)->GetPublic()->Raw(), compressed);
}

TEST(Keys, RsaPrivateEqualityComparesPublicHalves) {
  Pair a = Make(0);
  auto again = UnmarshalPrivateKey(*a.priv->Bytes());
  ASSERT_TRUE(again);
  EXPECT_TRUE((*again)->Equals(*a.priv));
  EXPECT_EQ((*a.priv->Bytes()).size() > 1000, true);
}

}  // namespace
}  // namespace p2p::core::crypto

namespace p2p::core::crypto {
namespace {

TEST(Keys, EcdsaScalarDrawnFromTheGivenSource) {
  const std::vector<Curve> curves = {Curve::P224, Curve::P256, Curve::P384, Curve::P521};
  for (Curve curve : curves) {
    SCOPED_TRACE(int(curve));
    auto a = GenerateECDSAKeyPairWithCurve(curve, Fixed(H("0102030405060708")));
    auto b = GenerateECDSAKeyPairWithCurve(curve, Fixed(H("0102030405060708")));
    auto c = GenerateECDSAKeyPairWithCurve(curve, Fixed(H("0807060504030201")));
    ASSERT_TRUE(a && b && c);
    EXPECT_TRUE(a->first->Equals(*b->first));
    EXPECT_EQ(*a->second->Raw(), *b->second->Raw());
    EXPECT_NE(*a->second->Raw(), *c->second->Raw());
    EXPECT_TRUE(a->first->GetPublic()->Equals(*a->second));
    auto sig = a->first->Sign(platform::AsBytes("data"));
    ASSERT_TRUE(sig);
    EXPECT_TRUE(*b->second->Verify(platform::AsBytes("data"), *sig));
    // The stored form decodes to the same key.
    auto back = UnmarshalPrivateKey(*a->first->Bytes());
    ASSERT_TRUE(back);
    EXPECT_TRUE((*back)->Equals(*a->first));
  }
  // An all-zero draw still gives a valid scalar (1), never the point at infinity.
  auto zero = GenerateKeyPairWithReader(3, 0, Fixed(Bytes{0}));
  ASSERT_TRUE(zero);
  EXPECT_TRUE(*zero->second->Verify(platform::AsBytes("x"), *zero->first->Sign(platform::AsBytes("x"))));
  RandomReader failing = [](std::span<uint8_t>) -> platform::Result<void> { return platform::Err("source dry"); };
  auto dry = GenerateECDSAKeyPair(failing);
  ASSERT_FALSE(dry);
  EXPECT_EQ(dry.error().Text(), "source dry");
}

}  // namespace
}  // namespace p2p::core::crypto

#include "platform/crypto/hash.h"

namespace p2p::core::crypto {
namespace {

// A deterministic stream: SHA-256 of the seed and a running counter.
RandomReader Stream(std::string seed) {
  auto counter = std::make_shared<uint64_t>(0);
  return [seed, counter](std::span<uint8_t> out) -> platform::Result<void> {
    for (size_t i = 0; i < out.size(); i += 32) {
      std::string block = seed + std::to_string((*counter)++);
      auto h = platform::crypto::Sha256(platform::AsBytes(block));
      std::copy_n(h.begin(), std::min<size_t>(32, out.size() - i), out.begin() + long(i));
    }
    return {};
  };
}

TEST(Keys, RsaPrimesDrawnFromTheGivenSource) {
  auto a = GenerateRSAKeyPair(2048, Stream("one"));
  auto b = GenerateRSAKeyPair(2048, Stream("one"));
  auto c = GenerateRSAKeyPair(2048, Stream("two"));
  ASSERT_TRUE(a && b && c) << (a ? "" : a.error().Text());
  EXPECT_EQ(*a->first->Raw(), *b->first->Raw());
  EXPECT_NE(*a->second->Raw(), *c->second->Raw());
  // A well-formed key: 299-byte public envelope, signatures verify, the stored form decodes.
  EXPECT_EQ(a->second->Bytes()->size(), 299u);
  auto sig = a->first->Sign(platform::AsBytes("data"));
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->size(), 256u);
  EXPECT_TRUE(*c->second->Verify(platform::AsBytes("x"), *c->first->Sign(platform::AsBytes("x"))));
  EXPECT_TRUE(*b->second->Verify(platform::AsBytes("data"), *sig));
  auto back = UnmarshalPrivateKey(*a->first->Bytes());
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_TRUE((*back)->Equals(*a->first));

  // A source that fails, or one that never changes, ends with an error.
  RandomReader failing = [](std::span<uint8_t>) -> platform::Result<void> { return platform::Err("source dry"); };
  auto dry = GenerateRSAKeyPair(2048, failing);
  ASSERT_FALSE(dry);
  EXPECT_EQ(dry.error().Text(), "source dry");
  auto constant = GenerateRSAKeyPair(2048, Fixed(Bytes{0x03}));
  ASSERT_FALSE(constant);
  EXPECT_EQ(constant.error().Text(), "rsa: the random source yields no prime");
}

}  // namespace
}  // namespace p2p::core::crypto

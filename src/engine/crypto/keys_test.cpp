#include <gtest/gtest.h>

#include "engine/crypto/cryptoamino/codec.h"
#include "engine/crypto/ed25519/ed25519.h"
#include "engine/crypto/secp256k1/secp256k1.h"
#include "engine/crypto/sr25519/merlin.h"
#include "engine/crypto/sr25519/sr25519.h"
#include "engine/crypto/tmhash/tmhash.h"
#include "platform/amino/amino.h"
#include "platform/crypto/hash.h"
#include "platform/encoding/hex.h"
#include "platform/testing/hex.h"

namespace engine::crypto {
namespace {

using platform::Bytes;
std::string Hex(platform::ByteView b) { return platform::encoding::HexEncodeUpper(b); }
using platform::testing::Unhex;
std::string Head5(const Bytes& b) { return Hex(platform::ByteView(b).first(5)); }
template <size_t N>
std::array<uint8_t, N> Arr(std::string_view hex) {
  auto b = Unhex(hex);
  std::array<uint8_t, N> a{};
  std::copy(b.begin(), b.end(), a.begin());
  return a;
}

class Keys : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cryptoamino::InitCodecs(); }
};

TEST_F(Keys, Ed25519MatchesRfc8032AndEncodesUnderItsName) {
  auto priv = ed25519::GenPrivKeyFromSeed(
      Unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  auto pub = priv.PubKey();
  EXPECT_EQ(Hex(dynamic_cast<const ed25519::PubKeyEd25519&>(*pub).key),
            "D75A980182B10AB7D54BFED3C964073A0EE172F3DAA62325AF021A68F707511A");
  auto sig = *priv.Sign({});
  EXPECT_EQ(Hex(sig),
            "E5564300C360AC729086E2CC806E828A84877F1EB8E5D974D873E065224901555FB8821590A33BACC61E3970"
            "1CF9B46BD25BF5F0595BBE24655141438E7A100B");
  EXPECT_TRUE(pub->VerifyBytes({}, sig));

  const Bytes bz = pub->Bytes();
  ASSERT_EQ(bz.size(), 37u);
  EXPECT_EQ(Hex(Bytes(bz.begin(), bz.begin() + 5)), "B9DE5CAB20");
  EXPECT_EQ(priv.Bytes().size(), 69u);
  EXPECT_EQ(Head5(priv.Bytes()), "06CC03A540");
  EXPECT_EQ(Hex(pub->Address()), Hex(tmhash::SumTruncated(
                                      dynamic_cast<const ed25519::PubKeyEd25519&>(*pub).key)));
  EXPECT_EQ(pub->String(),
            "PubKeyEd25519{D75A980182B10AB7D54BFED3C964073A0EE172F3DAA62325AF021A68F707511A}");

  auto back = cryptoamino::PubKeyFromBytes(bz);
  ASSERT_TRUE(back);
  EXPECT_TRUE((*back)->Equals(*pub));
  auto backPriv = cryptoamino::PrivKeyFromBytes(priv.Bytes());
  ASSERT_TRUE(backPriv);
  EXPECT_TRUE((*backPriv)->Equals(priv));
}

TEST_F(Keys, Ed25519RefusesBadSignatures) {
  auto priv = ed25519::GenPrivKey();
  auto pub = priv.PubKey();
  const Bytes msg = platform::ToBytes("hello");
  auto sig = *priv.Sign(msg);
  EXPECT_EQ(sig, *priv.Sign(msg));  // deterministic
  EXPECT_TRUE(pub->VerifyBytes(msg, sig));
  EXPECT_FALSE(pub->VerifyBytes(platform::ToBytes("hellp"), sig));
  Bytes high = sig;
  high[63] |= 0x20;
  EXPECT_FALSE(pub->VerifyBytes(msg, high));
  EXPECT_FALSE(pub->VerifyBytes(msg, Bytes(sig.begin(), sig.end() - 1)));
  Bytes longer = sig;
  longer.push_back(0);
  EXPECT_FALSE(pub->VerifyBytes(msg, longer));
  EXPECT_FALSE(ed25519::GenPrivKey().PubKey()->VerifyBytes(msg, sig));

  ed25519::PrivKeyEd25519 noPub;
  noPub.key[0] = 1;
  EXPECT_THROW(
      {
        try {
          noPub.PubKey();
        } catch (const platform::Panic& p) {
          EXPECT_STREQ(p.what(), "Expected PrivKeyEd25519 to include concatenated pubkey bytes");
          throw;
        }
      },
      platform::Panic);
}

// n - s for a 32-byte big-endian s below n.
Bytes NegateModN(platform::ByteView s) {
  const Bytes n = Unhex("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141");
  Bytes out(32);
  int borrow = 0;
  for (int i = 31; i >= 0; --i) {
    int d = n[i] - s[i] - borrow;
    borrow = d < 0;
    out[i] = static_cast<uint8_t>(d + (borrow ? 256 : 0));
  }
  return out;
}

TEST_F(Keys, Secp256k1SignsLowSAndRefusesHighS) {
  auto priv = secp256k1::GenPrivKey();
  auto pub = priv.PubKey();
  const Bytes msg = platform::ToBytes("transfer");
  auto sig = *priv.Sign(msg);
  ASSERT_EQ(sig.size(), 64u);
  EXPECT_EQ(sig, *priv.Sign(msg));
  EXPECT_TRUE(pub->VerifyBytes(msg, sig));
  EXPECT_FALSE(pub->VerifyBytes(platform::ToBytes("transfeR"), sig));

  Bytes high(sig.begin(), sig.begin() + 32);
  auto negS = NegateModN(platform::ByteView(sig).subspan(32));
  high.insert(high.end(), negS.begin(), negS.end());
  EXPECT_FALSE(pub->VerifyBytes(msg, high));
  EXPECT_FALSE(pub->VerifyBytes(msg, Bytes(sig.begin(), sig.end() - 1)));

  const auto& pk = dynamic_cast<const secp256k1::PubKeySecp256k1&>(*pub);
  auto sha = platform::crypto::Sha256(pk.key);
  auto rip = platform::crypto::Ripemd160(sha);
  EXPECT_EQ(Hex(pub->Address()), Hex(rip));
  EXPECT_EQ(pub->Bytes().size(), 38u);
  EXPECT_EQ(Head5(pub->Bytes()), "B409E7D221");
  EXPECT_EQ(Head5(priv.Bytes()), "4D3102F820");
  auto back = cryptoamino::PubKeyFromBytes(pub->Bytes());
  ASSERT_TRUE(back);
  EXPECT_TRUE((*back)->Equals(*pub));

  // A scalar of zero cannot sign.
  secp256k1::PrivKeySecp256k1 zero;
  EXPECT_FALSE(zero.Sign(msg));
}

TEST(Merlin, ConformanceVector) {
  sr25519::Transcript t("test protocol");
  t.AppendMessage("some label", platform::AsBytes("some data"));
  std::array<uint8_t, 32> out;
  t.ChallengeBytes("challenge", out);
  EXPECT_EQ(platform::encoding::HexEncode(out),
            "d5a21972d0d5fe320c0d263fac7fffb8145aa640af6e9bca177c03c7efcf0615");
}

TEST_F(Keys, Sr25519RoundTripAndTampering) {
  sr25519::PrivKeySr25519 priv(Arr<32>("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20"));
  auto pub = priv.PubKey();
  EXPECT_TRUE(pub->Equals(*priv.PubKey()));  // the expansion is deterministic
  const Bytes msg = platform::ToBytes("vote");
  auto sig = *priv.Sign(msg);
  ASSERT_EQ(sig.size(), 64u);
  EXPECT_TRUE(pub->VerifyBytes(msg, sig));
  EXPECT_TRUE(pub->VerifyBytes(msg, *priv.Sign(msg)));  // a fresh nonce verifies too
  EXPECT_FALSE(pub->VerifyBytes(platform::ToBytes("votE"), sig));
  for (size_t i : {0u, 31u, 32u, 62u}) {
    Bytes bad = sig;
    bad[i] ^= 1;
    EXPECT_FALSE(pub->VerifyBytes(msg, bad)) << i;
  }
  Bytes unmarked = sig;
  unmarked[63] &= 0x7F;
  EXPECT_FALSE(pub->VerifyBytes(msg, unmarked));
  EXPECT_FALSE(pub->VerifyBytes(msg, Bytes(sig.begin(), sig.end() - 1)));
  sr25519::PrivKeySr25519 other(Arr<32>("ff"));
  EXPECT_FALSE(other.PubKey()->VerifyBytes(msg, sig));
  sr25519::PubKeySr25519 notAPoint(Arr<32>("ff"));  // not a valid encoding
  EXPECT_FALSE(notAPoint.VerifyBytes(msg, sig));

  EXPECT_EQ(Head5(pub->Bytes()), "84E07B4820");
  auto back = cryptoamino::PrivKeyFromBytes(priv.Bytes());
  ASSERT_TRUE(back);
  EXPECT_TRUE((*back)->Equals(priv));
  EXPECT_FALSE((*back)->Equals(other));
}

TEST_F(Keys, KindsDifferEvenWithEqualBytes) {
  std::array<uint8_t, 32> k{};
  k[0] = 7;
  ed25519::PubKeyEd25519 e(k);
  sr25519::PubKeySr25519 s(k);
  EXPECT_EQ(e.Address(), s.Address());
  EXPECT_FALSE(e.Equals(s));
  EXPECT_FALSE(s.Equals(e));
}

TEST_F(Keys, KeyBytesOfUnknownPrefixAreRefused) {
  EXPECT_FALSE(cryptoamino::PubKeyFromBytes(Unhex("1624DE6420")));
  EXPECT_FALSE(cryptoamino::PubKeyFromBytes(Bytes{}));
  // A private key's bytes are not a public key.
  EXPECT_FALSE(cryptoamino::PubKeyFromBytes(ed25519::GenPrivKey().Bytes()));
}

TEST(RandomHelpers, HexDigitCount) {
  EXPECT_EQ(CRandHex(7).size(), 6u);
  EXPECT_EQ(CRandHex(0), "");
  EXPECT_EQ(CRandBytes(5).size(), 5u);
}

}  // namespace
}  // namespace engine::crypto

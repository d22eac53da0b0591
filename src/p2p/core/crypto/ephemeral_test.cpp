#include "p2p/core/crypto/ephemeral.h"

#include <gtest/gtest.h>

#include "platform/encoding/hex.h"

namespace p2p::core::crypto {
namespace {

using platform::Bytes;

TEST(Ephemeral, BothSidesAgree) {
  struct Case {
    const char* curve;
    size_t pub_len;
    size_t secret_max;
  };
  for (const Case& c : {Case{"P-256", 65, 32}, Case{"P-384", 97, 48}, Case{"P-521", 133, 66}}) {
    SCOPED_TRACE(c.curve);
    auto a = GenerateEKeyPair(c.curve);
    auto b = GenerateEKeyPair(c.curve);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->first.size(), c.pub_len);
    EXPECT_EQ(a->first[0], 4);
    auto sa = a->second(b->first);
    auto sb = b->second(a->first);
    ASSERT_TRUE(sa && sb);
    EXPECT_EQ(*sa, *sb);
    EXPECT_LE(sa->size(), c.secret_max);
    EXPECT_NE(sa->front(), 0);  // no leading zero bytes
  }
  for (const char* bad : {"P-224", "p-256", ""}) EXPECT_EQ(GenerateEKeyPair(bad).error().Text(), "unknown curve name");
}

TEST(Ephemeral, MalformedPeerKeys) {
  auto a = GenerateEKeyPair("P-256");
  ASSERT_TRUE(a);
  Bytes wrong_prefix = a->first;
  wrong_prefix[0] = 3;
  Bytes off_curve = a->first;
  off_curve[64] ^= 1;
  Bytes short_key(a->first.begin(), a->first.begin() + 64);
  for (const Bytes& peer : {wrong_prefix, off_curve, short_key}) {
    auto r = a->second(peer);
    ASSERT_FALSE(r);
    std::string list = "[";
    for (size_t i = 0; i < peer.size(); ++i) list += (i ? " " : "") + std::to_string(peer[i]);
    EXPECT_EQ(r.error().Text(), "malformed public key: " + std::to_string(peer.size()) + " " + list + "]");
  }
}

TEST(Ephemeral, SecretsWithALeadingZeroAreShorter) {
  // About one exchange in 256 gives an X coordinate whose top byte is zero.
  auto a = GenerateEKeyPair("P-256");
  ASSERT_TRUE(a);
  bool seen_short = false;
  for (int i = 0; i < 4000 && !seen_short; ++i) {
    auto b = GenerateEKeyPair("P-256");
    auto s = a->second(b->first);
    ASSERT_TRUE(s);
    ASSERT_GE(s->size(), 28u);
    seen_short = s->size() < 32;
  }
  EXPECT_TRUE(seen_short);
}

TEST(KeyStretcher, Vectors) {
  Bytes secret(32);
  for (size_t i = 0; i < secret.size(); ++i) secret[i] = uint8_t(i);
  struct Case {
    const char* cipher;
    const char* hash;
    size_t cipher_len;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"AES-128", "SHA1", 16,
       "fb8cc70184fd7772da9deab7b3d26a9f98bbd516548235679e3f5b4a85de0717bb6ae24d74e94aa60af2780f4deb218ea0756599652e"
       "43c481a42f59924e36646a3d29d1eafa929d1b9eeb14736b6ecef2b1f3baf9f233005a553c7afcd2bf136830764dfec545e8"},
      {"AES-256", "SHA512", 32,
       "8983caaaf635e4415ec2f52149af25cf024b0ce5e8c0c5675f71e0a0528d8e7b7cb12134300f2f1aa1c4e1b385a8109750130c8965e6"
       "958963b23ce6291e801af46500fe32c0df27cbdc9718c9ee2469caca24a09de5af00a30623417742114bb7df4044971df5abaf617211"
       "e3a2fc1ecb7fdcebc33334a1a5a0f27683f8a685fc23ba1e306bc805"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cipher);
    auto [k1, k2] = KeyStretcher(c.cipher, c.hash, secret);
    Bytes all;
    for (const auto* k : {&k1, &k2}) {
      EXPECT_EQ(k->IV.size(), 16u);
      EXPECT_EQ(k->CipherKey.size(), c.cipher_len);
      EXPECT_EQ(k->MacKey.size(), 20u);
      platform::Append(all, k->IV);
      platform::Append(all, k->CipherKey);
      platform::Append(all, k->MacKey);
    }
    EXPECT_EQ(platform::encoding::HexEncode(all), c.expected);
  }
  try {
    KeyStretcher("Blowfish", "nothing", secret);
    FAIL();
  } catch (const platform::Panic& p) {
    EXPECT_STREQ(p.what(), "Unrecognized cipher, programmer error?");
  }
  try {
    KeyStretcher("AES-128", "MD5", secret);
    FAIL();
  } catch (const platform::Panic& p) {
    EXPECT_STREQ(p.what(), "Unrecognized hash function, programmer error?");
  }
}

}  // namespace
}  // namespace p2p::core::crypto

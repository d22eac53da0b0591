#include "engine/crypto/armor/armor.h"

#include <gtest/gtest.h>

#include "engine/crypto/xsalsa20symmetric/symmetric.h"
#include "engine/libs/bech32/bech32.h"
#include "platform/encoding/base64.h"

namespace engine::crypto {
namespace {

using platform::Bytes;

TEST(Armor, KnownTextAndRoundTrip) {
  // CRC-24 of "123456789" is 0x21CF02 (the published check value of the OpenPGP CRC).
  EXPECT_EQ(armor::Crc24(platform::ToBytes("123456789")), 0x21CF02u);
  const Bytes data = platform::ToBytes("hello");
  const std::string text = armor::EncodeArmor("TEST", {{"b", "2"}, {"a", "1"}}, data);
  EXPECT_EQ(text,
            "-----BEGIN TEST-----\na: 1\nb: 2\n\naGVsbG8=\n=" +
                platform::encoding::Base64Encode(Bytes{0x47, 0xF5, 0x8A}) + "\n-----END TEST-----");
  auto back = armor::DecodeArmor("leading text\r\n" + text + "\ntrailing");
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->blockType, "TEST");
  EXPECT_EQ(back->headers, (armor::Headers{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(back->data, data);

  // Bodies longer than one line, and empty ones.
  for (size_t n : {0, 47, 48, 49, 200}) {
    Bytes d(n);
    for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(i * 7);
    auto t = armor::EncodeArmor("BLOCK", {}, d);
    auto r = armor::DecodeArmor(t);
    ASSERT_TRUE(r) << n;
    EXPECT_EQ(r->data, d) << n;
    EXPECT_TRUE(r->headers.empty());
  }
}

TEST(Armor, DecodeFailures) {
  const std::string good = armor::EncodeArmor("TEST", {}, platform::ToBytes("hello world"));
  std::string badSum = good;
  badSum[badSum.find('=', badSum.find("\n\n") + 2) + 1] ^= 1;
  std::string badBody = good;
  badBody[good.find("\n\n") + 2] = 'b';
  const std::pair<std::string, std::string> cases[] = {
      {"", "EOF"},
      {"no armour here", "EOF"},
      {badSum, "openpgp: invalid data: armor invalid"},
      {badBody, "openpgp: invalid data: armor invalid"},
      {good.substr(0, good.size() - 3), "openpgp: invalid data: armor invalid"},
      {"-----BEGIN TEST-----\nno header separator\n\n-----END TEST-----",
       "openpgp: invalid data: armor invalid"},
  };
  for (const auto& [text, error] : cases) {
    auto r = armor::DecodeArmor(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Text(), error) << text;
  }
}

TEST(SecretBox, SealAndOpen) {
  const Bytes secret(32, 0x42);
  for (size_t n : {1, 16, 1000}) {
    const Bytes plain(n, 0x5A);
    const Bytes sealed = xsalsa20symmetric::EncryptSymmetric(plain, secret);
    ASSERT_EQ(sealed.size(), n + 40);
    EXPECT_NE(sealed, xsalsa20symmetric::EncryptSymmetric(plain, secret));  // fresh nonce
    auto opened = xsalsa20symmetric::DecryptSymmetric(sealed, secret);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, plain);

    Bytes altered = sealed;
    altered.back() ^= 1;
    EXPECT_EQ(xsalsa20symmetric::DecryptSymmetric(altered, secret).error().Text(),
              "ciphertext decryption failed");
    EXPECT_EQ(xsalsa20symmetric::DecryptSymmetric(sealed, Bytes(32, 0x43)).error().Text(),
              "ciphertext decryption failed");
  }
  // The box of an empty plaintext is 40 bytes, and that is refused as too short.
  const Bytes empty = xsalsa20symmetric::EncryptSymmetric({}, secret);
  EXPECT_EQ(empty.size(), 40u);
  EXPECT_EQ(xsalsa20symmetric::DecryptSymmetric(empty, secret).error().Text(),
            "ciphertext is too short");
  EXPECT_THROW(xsalsa20symmetric::EncryptSymmetric({}, Bytes(31)), platform::Panic);
  try {
    (void)xsalsa20symmetric::DecryptSymmetric(Bytes(50), Bytes(33));
    ADD_FAILURE();
  } catch (const platform::Panic& p) {
    EXPECT_STREQ(p.what(), "Secret must be 32 bytes long, got len 33");
  }
}

TEST(Bech32Names, RoundTripAndErrors) {
  const Bytes data{0x00, 0x14, 0xFF, 0x80};
  auto text = libs::bech32::ConvertAndEncode("zuln", data);
  ASSERT_TRUE(text);
  auto back = libs::bech32::DecodeAndConvert(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->hrp, "zuln");
  EXPECT_EQ(back->data, data);
  auto bad = libs::bech32::DecodeAndConvert("a1" + std::string(89, 'q'));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "decoding bech32 failed: invalid bech32 string length 91");
}

}  // namespace
}  // namespace engine::crypto

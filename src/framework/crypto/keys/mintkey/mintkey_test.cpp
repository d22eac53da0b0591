#include "framework/crypto/keys/mintkey/mintkey.h"

#include <gtest/gtest.h>

#include "engine/crypto/armor/armor.h"
#include "engine/crypto/cryptoamino/codec.h"
#include "engine/crypto/secp256k1/secp256k1.h"
#include "framework/crypto/keys/keyerror/keyerror.h"
#include "platform/encoding/hex.h"

namespace framework::crypto::keys::mintkey {
namespace {

namespace armor = engine::crypto::armor;
using engine::crypto::secp256k1::PrivKeySecp256k1;

class MintkeyTest : public ::testing::Test {
 protected:
  void SetUp() override { engine::crypto::cryptoamino::InitCodecs(); }
  PrivKeySecp256k1 key_{[] {
    std::array<uint8_t, 32> k{};
    k.fill(7);
    return k;
  }()};
};

TEST_F(MintkeyTest, PassphraseEncryption) {
  // An empty passphrase is valid; only it opens the key.
  SealedPrivKey empty = EncryptPrivKey(key_, "");
  EXPECT_EQ(empty.salt.size(), 16u);
  EXPECT_EQ(empty.ciphertext.size(), 37u + 40u);  // prefix, length, 32 bytes; nonce and tag
  auto opened = DecryptPrivKey(empty.salt, empty.ciphertext, "");
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  EXPECT_TRUE((*opened)->Equals(key_));
  auto wrong = DecryptPrivKey(empty.salt, empty.ciphertext, "x");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Text(), "invalid account password");
  EXPECT_TRUE(keyerror::IsErrWrongPassword(wrong.error()));
  EXPECT_EQ(wrong.error().Code(), 2u);

  // Only the first 72 bytes of a passphrase count.
  const std::string p72(72, 'q');
  SealedPrivKey longer = EncryptPrivKey(key_, p72 + "one");
  EXPECT_TRUE(DecryptPrivKey(longer.salt, longer.ciphertext, p72 + "two").has_value());

  // Fresh salt and nonce every time.
  SealedPrivKey again = EncryptPrivKey(key_, "");
  EXPECT_NE(again.salt, empty.salt);
  EXPECT_NE(again.ciphertext, empty.ciphertext);

  struct Case {
    platform::Bytes salt, ciphertext;
    std::string error;
  };
  const Case cases[] = {
      {empty.salt, platform::Bytes(40, 1), "ciphertext is too short"},
      {empty.salt, platform::Bytes(41, 1), "invalid account password"},
      {platform::Bytes(15, 1), empty.ciphertext,
       "error generating bcrypt key from passphrase: salt len must be 16"},
  };
  for (const auto& c : cases) {
    auto r = DecryptPrivKey(c.salt, c.ciphertext, "");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST_F(MintkeyTest, PrivateKeyArmour) {
  std::string text = EncryptArmorPrivKey(key_, "pw", "secp256k1");
  auto block = armor::DecodeArmor(text);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->blockType, "ZULN PRIVATE KEY");
  EXPECT_EQ(block->headers.at("kdf"), "bcrypt");
  EXPECT_EQ(block->headers.at("type"), "secp256k1");
  const std::string salt = block->headers.at("salt");
  EXPECT_EQ(salt.size(), 32u);
  EXPECT_EQ(salt, platform::encoding::HexEncodeUpper(*platform::encoding::HexDecode(salt)));

  auto back = UnarmorDecryptPrivKey(text, "pw");
  ASSERT_TRUE(back.key.has_value());
  EXPECT_TRUE((*back.key)->Equals(key_));
  EXPECT_EQ(back.algo, "secp256k1");
  auto bad = UnarmorDecryptPrivKey(text, "wrong");
  EXPECT_EQ(bad.key.error().Text(), "invalid account password");
  EXPECT_EQ(bad.algo, "secp256k1");  // the algorithm comes back with a failed decryption too

  // Header variants, built around the same ciphertext.
  auto with = [&](armor::Headers h, std::string type = "ZULN PRIVATE KEY") {
    return armor::EncodeArmor(type, h, block->data);
  };
  std::string lower = salt;
  for (auto& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  auto noType = UnarmorDecryptPrivKey(with({{"kdf", "bcrypt"}, {"salt", lower}}), "pw");
  EXPECT_TRUE(noType.key.has_value());
  EXPECT_EQ(noType.algo, "secp256k1");

  struct Case {
    std::string armour;
    std::string error;
  };
  const Case cases[] = {
      {with({{"kdf", "BCRYPT"}, {"salt", salt}}), "unrecognized KDF type: BCRYPT"},
      {with({{"salt", salt}}), "unrecognized KDF type: "},
      {with({{"kdf", "bcrypt"}}), "missing salt bytes"},
      {with({{"kdf", "bcrypt"}, {"salt", "zz"}}), "error decoding salt: encoding/hex: invalid byte: U+007A 'z'"},
      {with({{"kdf", "bcrypt"}, {"salt", salt}}, "ZULN PUBLIC KEY"), "unrecognized armor type: ZULN PUBLIC KEY"},
      {"garbage", "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = UnarmorDecryptPrivKey(c.armour, "pw");
    ASSERT_FALSE(r.key.has_value());
    EXPECT_EQ(r.key.error().Text(), c.error);
  }
}

TEST_F(MintkeyTest, InfoAndPublicKeyArmour) {
  const platform::Bytes record = {0x05, 1, 2, 3, 4, 5};
  EXPECT_EQ(*UnarmorInfoBytes(ArmorInfoBytes(record)), record);
  EXPECT_EQ(UnarmorInfoBytes(armor::EncodeArmor("ZULN PUBLIC KEY", {{"version", "0.0.0"}}, record)).error().Text(),
            "unrecognized armor type \"ZULN PUBLIC KEY\", expected: \"ZULN KEY INFO\"");
  EXPECT_EQ(UnarmorInfoBytes(armor::EncodeArmor("ZULN KEY INFO", {{"version", "0.0.1"}}, record)).error().Text(),
            "unrecognized version: 0.0.1");

  auto pub = UnarmorPubKeyBytes(ArmorPubKeyBytes(record, "ed25519"));
  ASSERT_TRUE(pub.has_value());
  EXPECT_EQ(pub->first, record);
  EXPECT_EQ(pub->second, "ed25519");
  EXPECT_EQ(UnarmorPubKeyBytes(ArmorPubKeyBytes(record, ""))->second, "secp256k1");
  // Version 0.0.0 always reports secp256k1.
  auto old = UnarmorPubKeyBytes(armor::EncodeArmor("ZULN PUBLIC KEY", {{"version", "0.0.0"}, {"type", "ed25519"}}, record));
  EXPECT_EQ(old->second, "secp256k1");
  EXPECT_EQ(UnarmorPubKeyBytes("not armour").error().Text(), "unrecognized version: ");
  EXPECT_EQ(UnarmorPubKeyBytes(armor::EncodeArmor("OTHER", {{"version", "0.0.1"}}, record)).error().Text(),
            "unrecognized armor type \"OTHER\", expected: \"ZULN PUBLIC KEY\"");
}

}  // namespace
}  // namespace framework::crypto::keys::mintkey

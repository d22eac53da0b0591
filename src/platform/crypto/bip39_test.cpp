#include "platform/crypto/bip39.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/crypto/bip39_words.h"
#include "platform/crypto/hash.h"
#include "platform/encoding/hex.h"
#include "platform/testing/hex.h"

namespace platform::crypto::bip39 {
namespace {

using platform::testing::Unhex;

// The published English list: its SHA-256 over one word per line is fixed by the standard.
TEST(Bip39, WordListIsThePublishedOne) {
  std::string text;
  for (auto w : internal::kEnglish) {
    text += w;
    text += '\n';
  }
  EXPECT_EQ(encoding::HexEncode(Sha256(AsBytes(text))),
            "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda");
  EXPECT_TRUE(std::is_sorted(internal::kEnglish.begin(), internal::kEnglish.end()));
}

// Reference vectors of the standard (entropy, words, seed with the passphrase "TREZOR").
TEST(Bip39, ReferenceVectors) {
  struct Case {
    const char* entropy;
    const char* words;
    const char* seed;  // empty: not checked
  };
  const Case cases[] = {
      {"00000000000000000000000000000000",
       "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about",
       "c55257c360c07c72029aebc1b53c05ed0362ada38ead3e3e9efa3708e53495531f09a6987599d18264c1e1c92f2cf1"
       "41630c7a3c4ab7c81b2f001698e7463b04"},
      {"7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f",
       "legal winner thank year wave sausage worth useful legal winner thank yellow",
       "2e8905819b8723fe2c1d161860e5ee1830318dbf49a83bd451cfb8440c28bd6fa457fe1296106559a3c80937a1c1"
       "069be3a3a5bd381ee6260e8d9739fce1f607"},
      {"80808080808080808080808080808080",
       "letter advice cage absurd amount doctor acoustic avoid letter advice cage above", ""},
      {"ffffffffffffffffffffffffffffffff", "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong", ""},
      {"9e885d952ad362caeb4efe34a8e91bd2",
       "ozone drill grab fiber curtain grace pudding thank cruise elder eight picnic", ""},
      {"f585c11aec520db57dd353c69554b21a89b20fb0650966fa0a9d6f74fd989d8f",
       "void come effort suffer camp survey warrior heavy shoot primary clutch crush open amazing "
       "screen patrol group space point ten exist slush involve unfold",
       ""},
      {"066dca1a2bb7e8a1db2832148ce9933eea0f3ac9548d793112d9a95c9407efad",
       "all hour make first leader extend hole alien behind guard gospel lava path output census "
       "museum junior mass reopen famous sing advance salt reform",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    auto entropy = Unhex(c.entropy);
    EXPECT_EQ(*NewMnemonic(entropy), c.words);
    EXPECT_EQ(*MnemonicToEntropy(c.words), entropy);
    if (*c.seed) {
      EXPECT_EQ(encoding::HexEncode(*NewSeedWithErrorChecking(c.words, "TREZOR")), c.seed);
    }
  }
}

TEST(Bip39, RefusesBadMnemonics) {
  struct Case {
    std::string words;
    std::string error;
  };
  const std::string good = "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon";
  const Case cases[] = {
      {good + " abandon", "Checksum incorrect"},  // wrong last word
      {good + " abut", "Invalid mnemonic"},       // not a word
      {good, "Invalid mnemonic"},                 // 11 words
      {good + "  about", "Invalid mnemonic"},     // double blank
      {good + " About", "Invalid mnemonic"},      // case matters
      {"", "Invalid mnemonic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    auto r = NewSeedWithErrorChecking(c.words, "");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.error);
  }
  EXPECT_FALSE(NewMnemonic(Bytes(15)).has_value());
  EXPECT_FALSE(NewEntropy(100).has_value());
  auto e = NewEntropy(256);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->size(), 32u);
}

}  // namespace
}  // namespace platform::crypto::bip39

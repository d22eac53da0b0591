#include <gtest/gtest.h>

#include "engine/crypto/cryptoamino/codec.h"
#include "engine/crypto/ed25519/ed25519.h"
#include "engine/crypto/multisig/threshold_pubkey.h"
#include "engine/crypto/secp256k1/secp256k1.h"
#include "platform/amino/amino.h"
#include "platform/encoding/base64.h"

namespace engine::crypto::cryptoamino {
namespace {

using platform::Bytes;

class KeyJson : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitCodecs(); }
};

PubKeyPtr Ed(uint8_t fill) {
  const Bytes seed(32, fill);
  return ed25519::GenPrivKeyFromSeed(seed).PubKey();
}

TEST_F(KeyJson, FixedSizeKeysAreBase64Values) {
  const PubKeyPtr pk = Ed(1);
  const auto& ed = dynamic_cast<const ed25519::PubKeyEd25519&>(*pk);
  const std::string want = R"({"type":"zidudodaro/PubKeyEd25519","value":")" +
                           platform::encoding::Base64Encode(ed.key) + R"("})";
  EXPECT_EQ(*KeyCodec().MarshalJSON(pk), want);
  EXPECT_EQ(*KeyCodec().MarshalJSON(ed), want);  // a concrete key is wrapped at top level too

  PubKeyPtr back;
  ASSERT_TRUE(KeyCodec().UnmarshalJSON(want, back));
  EXPECT_TRUE(back->Equals(*pk));

  const PrivKeyPtr sk = std::make_shared<secp256k1::PrivKeySecp256k1>(secp256k1::GenPrivKey());
  auto text = KeyCodec().MarshalJSON(sk);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with(R"({"type":"zidudodaro/PrivKeySecp256k1","value":")"));
  PrivKeyPtr skBack;
  ASSERT_TRUE(KeyCodec().UnmarshalJSON(*text, skBack));
  EXPECT_TRUE(skBack->Equals(*sk));

  // A public key's name behind the private-key interface, or a short key, is refused.
  EXPECT_FALSE(KeyCodec().UnmarshalJSON(want, skBack));
  EXPECT_FALSE(KeyCodec().UnmarshalJSON(R"({"type":"zidudodaro/PubKeyEd25519","value":"AQID"})",
                                        back));
}

TEST_F(KeyJson, ThresholdKey) {
  const PubKeyPtr a = Ed(1), b = Ed(2);
  const PubKeyPtr multi =
      std::make_shared<multisig::PubKeyMultisigThreshold>(multisig::NewPubKeyMultisigThreshold(2, {a, b}));
  auto text = KeyCodec().MarshalJSON(multi);
  ASSERT_TRUE(text);
  const std::string want = R"({"type":"zidudodaro/PubKeyMultisigThreshold","value":{"threshold":"2","pubkeys":[)" +
                           *KeyCodec().MarshalJSON(a) + "," + *KeyCodec().MarshalJSON(b) + "]}}";
  EXPECT_EQ(*text, want);
  PubKeyPtr back;
  ASSERT_TRUE(KeyCodec().UnmarshalJSON(*text, back));
  EXPECT_TRUE(back->Equals(*multi));
  EXPECT_EQ(back->Bytes(), multi->Bytes());
}

TEST(KeyTypeTable, NamesTheThreeKinds) {
  const std::map<std::string, std::string, std::less<>> want = {
      {"ed25519", "zidudodaro/PubKeyEd25519"},
      {"sr25519", "zidudodaro/PubKeySr25519"},
      {"secp256k1", "zidudodaro/PubKeySecp256k1"}};
  EXPECT_EQ(ABCIPubKeyTypesToAminoNames(), want);
  EXPECT_STREQ(ABCIPubKeyTypeToAminoName("secp256k1"), "zidudodaro/PubKeySecp256k1");
  EXPECT_EQ(ABCIPubKeyTypeToAminoName("rsa"), nullptr);
}

}  // namespace
}  // namespace engine::crypto::cryptoamino

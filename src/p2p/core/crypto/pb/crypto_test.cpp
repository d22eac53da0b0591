#include "p2p/core/crypto/pb/crypto.h"

#include <gtest/gtest.h>

#include "platform/proto/registry.h"

namespace p2p::core::crypto::pb {
namespace {

using platform::Bytes;

TEST(KeyEnvelopeRegistry, TypesEnteredUnderFullNames) {
  RegisterTypes();
  auto values = platform::proto::EnumValueMap("crypto.pb.KeyType");
  ASSERT_TRUE(values);
  EXPECT_EQ(*values, (std::map<std::string, int32_t>{{"RSA", 0}, {"Ed25519", 1}, {"Secp256k1", 2}, {"ECDSA", 3}}));
  auto file = platform::proto::FileMessages("crypto.proto");
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, (std::vector<std::string>{"crypto.pb.PublicKey", "crypto.pb.PrivateKey"}));
  auto priv = platform::proto::LookupType("crypto.pb.PrivateKey");
  ASSERT_TRUE(priv);
  EXPECT_EQ(priv->file, "crypto.proto");
  EXPECT_EQ(priv->index, 1);
  EXPECT_THROW(RegisterTypes(), platform::Panic);
}

TEST(KeyEnvelopeJSON, WritesNumberAndBase64AndReadsEitherTypeForm) {
  PublicKey k;
  k.Type = KeyType::Ed25519;
  k.Data = Bytes{0x01, 0x02, 0xff};
  EXPECT_EQ(k.MarshalJSON(), R"({"Type":1,"Data":"AQL/"})");
  PrivateKey none;
  EXPECT_EQ(none.MarshalJSON(), R"({"Type":0,"Data":null})");

  struct Case {
    std::string json;
    KeyType type;
    std::optional<Bytes> data;
  };
  const std::vector<Case> cases = {
      {R"({"Type":1,"Data":"AQL/"})", KeyType::Ed25519, Bytes{0x01, 0x02, 0xff}},
      {R"({"Type":"Secp256k1","Data":""})", KeyType::Secp256k1, Bytes{}},
      {R"({"type":"ECDSA","data":"AA==","Other":[1]})", KeyType::ECDSA, Bytes{0x00}},
      {R"({"Type":7})", KeyType(7), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    PublicKey r;
    ASSERT_TRUE(r.UnmarshalJSON(c.json));
    EXPECT_EQ(r.Type, c.type);
    EXPECT_EQ(r.Data, c.data);
  }
  PublicKey back;
  ASSERT_TRUE(back.UnmarshalJSON(k.MarshalJSON()));
  EXPECT_EQ(back.Marshal(), k.Marshal());

  struct Bad {
    std::string json, error;
  };
  const std::vector<Bad> bad = {
      {R"({"Type":"Dsa","Data":""})", "unrecognized enum crypto.pb.KeyType value \"Dsa\""},
      {R"({"Type":true})", "json: cannot unmarshal bool into Go value of type pb.KeyType"},
      {R"({"Type":1.5})", "json: cannot unmarshal number into Go value of type pb.KeyType"},
      {R"({"Data":5})", "json: cannot unmarshal number into Go value of type []uint8"},
      {R"([1])", "json: cannot unmarshal array into Go value of type pb.PublicKey"},
      {R"({"Type":)", "unexpected end of JSON input"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.json);
    PublicKey r = k;
    auto e = r.UnmarshalJSON(c.json);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().Text(), c.error);
    EXPECT_EQ(r.Marshal(), k.Marshal());  // unchanged
  }
  PublicKey bad_b64 = k;
  EXPECT_FALSE(bad_b64.UnmarshalJSON(R"({"Data":"***"})"));
  EXPECT_EQ(bad_b64.Data, k.Data);

  auto t = KeyTypeFromJSON(R"("Ed25519")");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, KeyType::Ed25519);
  EXPECT_EQ(*KeyTypeFromJSON("3"), KeyType::ECDSA);
  EXPECT_FALSE(KeyTypeFromJSON(R"("ed25519")"));
}

}  // namespace
}  // namespace p2p::core::crypto::pb

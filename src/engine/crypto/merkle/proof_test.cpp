#include "engine/crypto/merkle/proof.h"

#include <gtest/gtest.h>

#include "engine/abci/types/proof.h"
#include "engine/crypto/merkle/proof_key_path.h"
#include "engine/crypto/merkle/proof_simple_value.h"
#include "platform/amino/amino.h"
#include "platform/crypto/hash.h"
#include "platform/encoding/hex.h"
#include "platform/proto/json_read.h"
#include "platform/proto/message.h"

namespace engine::crypto::merkle {
namespace {

using platform::Bytes;

Bytes B(std::string_view s) { return platform::ToBytes(s); }
std::string Hex(const Bytes& b) { return platform::encoding::HexEncodeUpper(b); }

// A simple map of three entries, with the root and the proof of each key.
struct MapFixture {
  Bytes root;
  std::map<std::string, SimpleProof> proofs;

  MapFixture() {
    const std::map<std::string, std::string> entries = {
        {"j", "jval"}, {"k", "kval"}, {"m", "mval"}};
    SimpleMap sm;
    for (const auto& [k, v] : entries) sm.Set(k, B(v));
    root = sm.Hash();
    std::vector<Bytes> leaves;
    std::vector<std::string> keys;
    for (const auto& [k, vh] : sm.KVPairs()) {
      leaves.push_back(KVPairBytes(k, vh));
      keys.emplace_back(k.begin(), k.end());
    }
    auto sp = SimpleProofsFromByteSlices(leaves);
    EXPECT_EQ(sp.rootHash, root);
    for (size_t i = 0; i < keys.size(); ++i) proofs[keys[i]] = sp.proofs[i];
  }
  ProofOperatorPtr Op(const std::string& key) const {
    return std::make_shared<SimpleValueOp>(B(key), proofs.at(key));
  }
};

// An operation that hashes nothing: it hands on what it gets, or a fixed list.
class PassOp : public ProofOperator {
 public:
  PassOp(Bytes key, std::optional<std::vector<Bytes>> out = std::nullopt)
      : key_(std::move(key)), out_(std::move(out)) {}
  Bytes GetKey() const override { return key_; }
  merkle::ProofOp ProofOp() const override { return {"pass", key_, {}}; }
  platform::Result<std::vector<Bytes>> Run(const std::vector<Bytes>& args) const override {
    return out_ ? *out_ : args;
  }

 private:
  Bytes key_;
  std::optional<std::vector<Bytes>> out_;
};

TEST(ProofOperators, SimpleValueChain) {
  MapFixture m;
  const ProofOperators ops{m.Op("k")};
  struct Case {
    const char* path;
    const char* value;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"/k", "kval", ""},
      {"/x/k", "kval", "keypath not consumed all"},
      // Keys are consumed from the end, so the outer key x meets the value's operation.
      {"/k/x", "kval", "key mismatch on operation #0: expected x but got k"},
      {"/j", "kval", "key mismatch on operation #0: expected j but got k"},
      {"", "kval", "key path string must start with a forward slash '/'"},
      {"/x:6B", "kval", ""},  // the same key written in hexadecimal
      {"/k", "other", "leaf hash mismatch: want " + Hex(m.proofs.at("k").LeafHash) + " got " +
                          Hex(leafHash(KVPairBytes(B("k"), platform::crypto::Sha256(B("other")))))},
  };
  for (const auto& c : cases) {
    auto r = ops.VerifyValue(m.root, c.path, B(c.value));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.path << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().Text(), c.error) << c.path;
    }
  }
  // Two values, or none.
  EXPECT_EQ(ops.Verify(m.root, "/k", {B("a"), B("b")}).error().Text(), "expected 1 arg, got 2");
  EXPECT_EQ(ops.Verify(m.root, "/k", {}).error().Text(), "expected 1 arg, got 0");
  // The wrong root.
  EXPECT_EQ(ops.VerifyValue(Bytes{1, 2}, "/k", B("kval")).error().Text(),
            "calculated root hash is invalid: expected [1 2] but got " + ByteList(m.root));
}

TEST(ProofOperators, KeysAreConsumedFromTheEnd) {
  const Bytes root{9, 9};
  const ProofOperators two{std::make_shared<PassOp>(B("inner")),
                           std::make_shared<PassOp>(B("outer"))};
  EXPECT_TRUE(two.VerifyValue(root, "/outer/inner", root));
  EXPECT_EQ(two.VerifyValue(root, "/inner/outer", root).error().Text(),
            "key mismatch on operation #0: expected outer but got inner");
  EXPECT_EQ(two.VerifyValue(root, "/inner", root).error().Text(),
            "key path has insufficient # of parts: expected no more keys but got outer");
  EXPECT_EQ(two.VerifyValue(root, "/a/outer/inner", root).error().Text(),
            "keypath not consumed all");

  // An operation without a key consumes nothing: the path "/" leaves its one empty key over.
  const ProofOperators unkeyed{std::make_shared<PassOp>(Bytes{})};
  EXPECT_EQ(unkeyed.VerifyValue(root, "/", root).error().Text(), "keypath not consumed all");

  // A chain that ends with no value fails instead of passing unchecked.
  EXPECT_FALSE(ProofOperators{}.Verify(root, "/", {}));
  const ProofOperators empties{std::make_shared<PassOp>(Bytes{}, std::vector<Bytes>{})};
  EXPECT_FALSE(empties.VerifyValue(root, "/", root));
}

TEST(ProofRuntime, DecodesAndVerifiesStoredProofs) {
  MapFixture m;
  ProofRuntime rt = NewProofRuntime();
  rt.RegisterOpDecoder(ProofOpSimpleValue, SimpleValueOpDecoder);
  EXPECT_THROW(rt.RegisterOpDecoder(ProofOpSimpleValue, SimpleValueOpDecoder), platform::Panic);

  const merkle::ProofOp stored = m.Op("m")->ProofOp();
  EXPECT_EQ(stored.Type, "simple:v");
  EXPECT_EQ(stored.Key, B("m"));
  const Proof proof{{stored}};
  EXPECT_TRUE(rt.VerifyValue(proof, m.root, "/m", B("mval")));
  EXPECT_EQ(rt.VerifyAbsence(proof, m.root, "/m").error().Text(), "expected 1 arg, got 0");

  // The stored data is the length-prefixed record {1: proof}, without the key.
  platform::amino::Codec plain;
  plain.Seal();
  const Bytes sp = plain.MustMarshalBinaryBare(m.proofs.at("m"));
  ASSERT_LT(sp.size(), 120u);
  Bytes data{static_cast<uint8_t>(sp.size() + 2), 0x0A, static_cast<uint8_t>(sp.size())};
  data.insert(data.end(), sp.begin(), sp.end());
  EXPECT_EQ(Hex(stored.Data), Hex(data));

  struct Bad {
    merkle::ProofOp op;
    std::string error;
  };
  const Bad bad[] = {
      {{"iavl:v", B("m"), stored.Data}, "unexpected ProofOp.Type; got iavl:v, want simple:v"},
      {{"simple:v", B("m"), Bytes{0x05, 0x0A}},
       "decoding ProofOp.Data into SimpleValueOp: UnmarshalBinaryLengthPrefixed() expected to "
       "read prefix bytes (1) then 5 bytes, but got 1 bytes"},
  };
  for (const auto& b : bad) {
    auto op = SimpleValueOpDecoder(b.op);
    ASSERT_FALSE(op);
    EXPECT_EQ(op.error().Text(), b.error);
  }
  // Data without a proof decodes, but proves nothing.
  auto empty = SimpleValueOpDecoder({"simple:v", B("m"), Bytes{0x00}});
  ASSERT_TRUE(empty);
  EXPECT_FALSE((*empty)->Run({B("mval")}));
  // A proof that does not fit its total and index proves nothing either.
  SimpleProof misfit = m.proofs.at("m");
  misfit.Index = 7;
  EXPECT_FALSE(SimpleValueOp(B("m"), misfit).Run({B("mval")}));
  EXPECT_EQ(SimpleValueOp(B("k"), std::nullopt).String(), "SimpleValueOp{[107]}");

  Proof unknown{{merkle::ProofOp{"iavl:v", B("k"), {}}}};
  EXPECT_EQ(rt.VerifyValue(unknown, m.root, "/k", B("kval")).error().Text(),
            "decoding proof: decoding a proof operator: unrecognized proof type iavl:v");
}

// The records travel inside query answers (and the ABCI response names the same type), so
// their wire bytes are fixed.
TEST(ProofRecords, WireForm) {
  static_assert(std::is_same_v<abci::types::Proof, Proof>);
  struct Case {
    Proof proof;
    std::string hex;
  };
  const Case cases[] = {
      {Proof{}, ""},
      {Proof{{ProofOp{}, ProofOp{}}}, "0A000A00"},
      {Proof{{ProofOp{"simple:v", B("k"), Bytes{0x01, 0x02}}}}, "0A110A0873696D706C653A7612016B1A020102"},
  };
  for (const auto& c : cases) {
    auto wire = c.proof.Marshal();
    ASSERT_TRUE(wire.has_value());
    EXPECT_EQ(Hex(*wire), c.hex);
    Proof back;
    ASSERT_TRUE(back.Unmarshal(*wire).has_value());
    EXPECT_TRUE(back.Equal(c.proof));
  }
  struct Bad {
    Bytes wire;
    std::string error;
  };
  const Bad bad[] = {
      {Bytes{0x0A, 0x02, 0x08, 0x01}, "proto: wrong wireType = 0 for field Type"},
      {Bytes{0x08, 0x01}, "proto: wrong wireType = 0 for field Ops"},
      {Bytes{0x0C}, "proto: Proof: wiretype end group for non-group"},
      {Bytes{0x0A, 0x01, 0x0C}, "proto: ProofOp: wiretype end group for non-group"},
      {Bytes{0x0A, 0x02, 0x10, 0x01}, "proto: wrong wireType = 0 for field Key"},
      {Bytes{0x0A, 0x02, 0x18, 0x01}, "proto: wrong wireType = 0 for field Data"},
      {Bytes{0x0A, 0x01, 0x02}, "proto: ProofOp: illegal tag 0 (wire type 2)"},
      {Bytes{0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
       "proto: negative length found during unmarshaling"},
  };
  for (const auto& b : bad) {
    Proof p;
    auto r = p.Unmarshal(b.wire);
    ASSERT_FALSE(r.has_value()) << Hex(b.wire);
    EXPECT_EQ(r.error().Text(), b.error) << Hex(b.wire);
  }
}

// Query answers written as JSON carry the proof in the protobuf JSON mapping: JSON names,
// byte strings in base64, one line.
TEST(ProofRecords, JsonForm) {
  const Proof proof{{ProofOp{"simple:v", B("k"), Bytes{0x01, 0x02}}}};
  const std::string text = platform::proto::MarshalJSON(proof);
  EXPECT_EQ(text, R"({"ops":[{"type":"simple:v","key":"aw==","data":"AQI="}]})");
  Proof back;
  ASSERT_TRUE(platform::proto::UnmarshalJSON(back, text));
  EXPECT_TRUE(back.Equal(proof));
  ProofOp unknown;
  EXPECT_FALSE(platform::proto::UnmarshalJSON(unknown, R"({"type":"x","proof":"AA=="})"));
}

TEST(KeyPath, TextForm) {
  KeyPath p;
  EXPECT_EQ(p.String(), "");
  p = p.AppendKey(B("acc"), keyEncoding::KeyEncodingURL).AppendKey(Bytes{0x01, 0xAB},
                                                                   keyEncoding::KeyEncodingHex);
  EXPECT_EQ(p.String(), "/acc/x:01AB");
  const KeyPath marks = KeyPath().AppendKey(B("a-_.~$&+=:@b/c d,;?%\x01"), keyEncoding::KeyEncodingURL);
  EXPECT_EQ(marks.String(), "/a-_.~$&+=:@b%2Fc%20d%2C%3B%3F%25%01");
  auto keys = KeyPathToKeys(marks.String() + p.String());
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, (std::vector<Bytes>{B("a-_.~$&+=:@b/c d,;?%\x01"), B("acc"), Bytes{0x01, 0xAB}}));
  const KeyPath bad = KeyPath().AppendKey(B("k"), static_cast<keyEncoding>(2));
  EXPECT_THROW((void)bad.String(), platform::Panic);
}

TEST(KeyPath, Parsing) {
  struct Case {
    const char* path;
    std::vector<Bytes> keys;
    std::string error;
  };
  const Case cases[] = {
      {"/a//b", {B("a"), B(""), B("b")}, ""},
      {"/", {B("")}, ""},
      {"/x:ab", {Bytes{0xAB}}, ""},
      {"/X:ab", {B("X:ab")}, ""},
      {"/a+b%2f", {B("a+b/")}, ""},
      {"", {}, "key path string must start with a forward slash '/'"},
      {"a/b", {}, "key path string must start with a forward slash '/'"},
      {"/x:0g", {}, "decoding hex-encoded part #0: /x:0g: encoding/hex: invalid byte: U+0067 'g'"},
      {"/a/x:abc", {}, "decoding hex-encoded part #1: /x:abc: encoding/hex: odd length hex string"},
      {"/%zz", {}, "decoding url-encoded part #0: /%zz: invalid URL escape \"%zz\""},
      {"/ok/%4", {}, "decoding url-encoded part #1: /%4: invalid URL escape \"%4\""},
  };
  for (const auto& c : cases) {
    auto r = KeyPathToKeys(c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().Text();
      EXPECT_EQ(*r, c.keys) << c.path;
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().Text(), c.error) << c.path;
    }
  }
}

}  // namespace
}  // namespace engine::crypto::merkle

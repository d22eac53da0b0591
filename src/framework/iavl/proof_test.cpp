#include "framework/iavl/proof.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>

#include "engine/crypto/merkle/proof_key_path.h"
#include "framework/iavl/proof_ops.h"
#include "platform/kv/mem_db.h"

namespace framework::iavl {
namespace {

namespace merkle = engine::crypto::merkle;

Bytes B(std::string_view s) { return platform::ToBytes(s); }

merkle::ProofRuntime TreeRuntime() {
  merkle::ProofRuntime rt;
  rt.RegisterOpDecoder(ProofOpIAVLValue, ValueOpDecoder);
  rt.RegisterOpDecoder(ProofOpIAVLAbsence, AbsenceOpDecoder);
  return rt;
}

std::string Path(ByteView key) { return merkle::KeyPath().AppendKey(key, merkle::keyEncoding::KeyEncodingHex).String(); }

// A saved tree of the keys k00, k02, ..., k38 (even numbers only, so odd ones fall between).
class TreeProofTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_ = std::make_unique<MutableTree>(platform::kv::NewMemDB(), B("t/"));
    for (int i = 0; i < 40; i += 2) tree_->Set(Key(i), B("v" + std::to_string(i)));
    ASSERT_TRUE(tree_->SaveVersionSync().has_value());
  }
  static Bytes Key(int i) { return B(fmt::format("k{:02}", i)); }
  ImmutableTree Saved(int64_t v = 1) { return *tree_->GetImmutable(v); }
  // The stored form of the proof of `key`, as a query answer carries it.
  merkle::Proof Prove(const ImmutableTree& t, ByteView key, std::optional<Bytes>* value = nullptr) {
    auto vp = GetWithProof(t, key);
    EXPECT_TRUE(vp.has_value()) << vp.error().Text();
    if (value) *value = vp->value;
    Bytes k(key.begin(), key.end());
    if (vp->value) return merkle::Proof{{ValueOp(k, vp->proof).ProofOp()}, {}};
    return merkle::Proof{{AbsenceOp(k, vp->proof).ProofOp()}, {}};
  }

  std::unique_ptr<MutableTree> tree_;
  merkle::ProofRuntime rt_ = TreeRuntime();
};

TEST_F(TreeProofTest, PresentAndAbsentKeysVerifyThroughTheRuntime) {
  auto t = Saved();
  const Bytes root = t.Hash();
  struct Case {
    std::string key;
    bool present;
  };
  const Case cases[] = {
      {"k00", true},  {"k20", true}, {"k38", true},  // first, middle, last
      {"a", false},   {"k01", false}, {"k21", false}, {"k37", false}, {"z", false},  // before, between, after
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    std::optional<Bytes> value;
    auto proof = Prove(t, B(c.key), &value);
    ASSERT_EQ(value.has_value(), c.present);
    if (c.present) {
      EXPECT_TRUE(rt_.VerifyValue(proof, root, Path(B(c.key)), *value).has_value());
      // Another value, or a claim of absence, is refused.
      EXPECT_FALSE(rt_.VerifyValue(proof, root, Path(B(c.key)), B("forged")).has_value());
      auto as_absence = merkle::Proof{{AbsenceOp(B(c.key), GetWithProof(t, B(c.key))->proof).ProofOp()}, {}};
      EXPECT_FALSE(rt_.VerifyAbsence(as_absence, root, Path(B(c.key))).has_value());
    } else {
      auto ok = rt_.VerifyAbsence(proof, root, Path(B(c.key)));
      EXPECT_TRUE(ok.has_value()) << ok.error().Text();
      auto as_value = merkle::Proof{{ValueOp(B(c.key), GetWithProof(t, B(c.key))->proof).ProofOp()}, {}};
      EXPECT_FALSE(rt_.VerifyValue(as_value, root, Path(B(c.key)), B("x")).has_value());
    }
    // The wrong root and the wrong key path are refused.
    Bytes other_root = root;
    other_root[0] ^= 1;
    const std::vector<Bytes> args = c.present ? std::vector<Bytes>{*value} : std::vector<Bytes>{};
    EXPECT_FALSE(rt_.Verify(proof, other_root, Path(B(c.key)), args).has_value());
    auto mismatch = rt_.Verify(proof, root, Path(B("other")), args);
    ASSERT_FALSE(mismatch.has_value());
    EXPECT_NE(mismatch.error().Text().find("key mismatch on operation #0"), std::string::npos);
  }
}

TEST_F(TreeProofTest, AnAbsenceProofCannotBeReusedForAKeyInsideItsRange) {
  auto t = Saved();
  const Bytes root = t.Hash();
  // The proof that k21 is absent shows k20 and k22 as neighbours; it cannot show that k20 or
  // k22 are absent, nor anything about a key outside them.
  auto vp = GetWithProof(t, B("k21"));
  ASSERT_TRUE(vp.has_value());
  ASSERT_EQ(vp->proof.Leaves.size(), 2u);
  EXPECT_EQ(vp->proof.Leaves[0].Key, B("k20"));
  EXPECT_EQ(vp->proof.Leaves[1].Key, B("k22"));
  EXPECT_EQ(vp->proof.VerifyAbsence(root, B("k22")).error().Text(), "absence disproved via item #1");
  EXPECT_EQ(vp->proof.VerifyAbsence(root, B("k20")).error().Text(), "absence disproved via item #0");
  EXPECT_EQ(vp->proof.VerifyAbsence(root, B("k25")).error().Text(), "absence not proved by right leaf");
  EXPECT_EQ(vp->proof.VerifyAbsence(root, B("k1")).error().Text(), "absence not proved by left path");
}

TEST_F(TreeProofTest, ForgedProofThatSkipsALeafIsRefused) {
  auto t = Saved();
  const Bytes root = t.Hash();
  // The root's key is the smallest key of its right subtree; take its predecessor `a`, the
  // key itself `b` and its successor `c`. Joining a's path to a (hash-correct) path down to c
  // would claim that a and c are neighbours, hiding b.
  const Bytes b = t.Root()->key;
  auto pa = GetWithProof(t, B(fmt::format("k{:02}", std::stoi(platform::ToString(b).substr(1)) - 2)));
  auto pc = GetWithProof(t, B(fmt::format("k{:02}", std::stoi(platform::ToString(b).substr(1)) + 2)));
  ASSERT_TRUE(pa.has_value() && pc.has_value());
  const auto& path_a = pa->proof.LeftPath;
  const auto& path_c = pc->proof.LeftPath;
  ASSERT_TRUE(path_a[0].Left.empty());   // a goes left at the root
  ASSERT_TRUE(path_c[0].Right.empty());  // c goes right
  RangeProof forged;
  forged.LeftPath = path_a;
  forged.InnerNodes.push_back(PathToLeaf{std::vector<ProofInnerNode>(path_c.begin() + 1, path_c.end())});
  forged.Leaves.push_back(pa->proof.Leaves[0]);
  forged.Leaves.push_back(pc->proof.Leaves[0]);
  auto r = forged.VerifyAbsence(root, b);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "invalid proof: inner path does not lead to the next leaf");
}

TEST_F(TreeProofTest, MalformedProofsGiveErrors) {
  auto t = Saved();
  const Bytes root = t.Hash();
  auto good = GetWithProof(t, B("k21"))->proof;
  struct Case {
    const char* name;
    std::function<void(RangeProof&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"no leaves, a path", [](RangeProof& p) { p.Leaves.clear(); p.InnerNodes.clear(); }, "invalid proof: no leaves"},
      {"inner paths do not match the leaves", [](RangeProof& p) { p.InnerNodes.push_back({}); },
       "invalid proof: need one inner path per leaf after the first"},
      {"both sibling hashes", [](RangeProof& p) { p.LeftPath[0].Left = p.LeftPath[0].Right; },
       "invalid proof: an inner node must hold exactly one sibling hash"},
      {"leaves swapped", [](RangeProof& p) { std::swap(p.Leaves[0], p.Leaves[1]); }, ""},
      {"too many leaves", [](RangeProof& p) { p.Leaves.resize(RangeProof::kMaxLeaves + 1); },
       "invalid proof: too many leaves"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RangeProof p = good;
    c.change(p);
    auto r = p.VerifyAbsence(root, B("k21"));
    ASSERT_FALSE(r.has_value());
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
  // Undecodable operation data.
  merkle::Proof bad{{merkle::ProofOp{ProofOpIAVLValue, B("k"), Bytes{0x05, 0x0A}, {}}}, {}};
  auto r = rt_.VerifyValue(bad, root, "/k", B("v"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text().rfind("decoding proof: decoding a proof operator: decoding ProofOp.Data into IAVLValueOp: ", 0),
            0u)
      << r.error().Text();
  merkle::Proof wrong_type{{merkle::ProofOp{"iavl:a", B("k"), {}, {}}}, {}};
  EXPECT_EQ(ValueOpDecoder(wrong_type.Ops[0]).error().Text(), "unexpected ProofOp.Type; got iavl:a, want iavl:v");
  EXPECT_EQ(ValueOp(B("k"), RangeProof{}).Run({B("a"), B("b")}).error().Text(), "expected 1 arg, got 2");
  EXPECT_EQ(AbsenceOp(B("k"), RangeProof{}).Run({B("a")}).error().Text(), "expected 0 args, got 1");
}

TEST(TreeProof, EmptyTreeAndSingleLeaf) {
  MutableTree tree(platform::kv::NewMemDB(), B("t/"));
  ASSERT_TRUE(tree.SaveVersionSync().has_value());
  auto rt = TreeRuntime();
  {
    auto t = *tree.GetImmutable(1);
    auto vp = GetWithProof(t, B("k"));
    ASSERT_TRUE(vp.has_value());
    EXPECT_FALSE(vp->value.has_value());
    merkle::Proof p{{AbsenceOp(B("k"), vp->proof).ProofOp()}, {}};
    EXPECT_TRUE(rt.VerifyAbsence(p, Bytes(), "/k").has_value());
  }
  tree.Set(B("m"), B("1"));
  ASSERT_TRUE(tree.SaveVersionSync().has_value());
  auto t = *tree.GetImmutable(2);
  for (const char* key : {"a", "z"}) {
    merkle::Proof p{{AbsenceOp(B(key), GetWithProof(t, B(key))->proof).ProofOp()}, {}};
    EXPECT_TRUE(rt.VerifyAbsence(p, t.Hash(), std::string("/") + key).has_value()) << key;
  }
  merkle::Proof p{{ValueOp(B("m"), GetWithProof(t, B("m"))->proof).ProofOp()}, {}};
  EXPECT_TRUE(rt.VerifyValue(p, t.Hash(), "/m", B("1")).has_value());
  // The empty tree's proof says nothing about a tree with keys.
  merkle::Proof empty{{AbsenceOp(B("m"), RangeProof{}).ProofOp()}, {}};
  EXPECT_FALSE(rt.VerifyAbsence(empty, t.Hash(), "/m").has_value());
}

// Proofs of every kind over random trees, read back from the database after reloading, and for
// an old version after later changes.
TEST(TreeProof, RandomTreesAndOldVersions) {
  auto db = platform::kv::NewMemDB();
  std::mt19937 rng(7);
  std::map<Bytes, Bytes> v1;
  {
    MutableTree tree(db, B("t/"));
    for (int i = 0; i < 300; ++i) {
      Bytes k = B(std::to_string(rng() % 1000));
      Bytes v = B(std::to_string(rng()));
      tree.Set(k, v);
      v1[k] = v;
    }
    ASSERT_TRUE(tree.SaveVersionSync().has_value());
    for (int i = 0; i < 100; ++i) tree.Remove(B(std::to_string(rng() % 1000)));
    tree.Set(B("new"), B("x"));
    ASSERT_TRUE(tree.SaveVersionSync().has_value());
  }
  MutableTree tree(db, B("t/"), 0);  // no node cache: every node comes from the database
  ASSERT_TRUE(tree.Load().has_value());
  auto t = *tree.GetImmutable(1);
  auto rt = TreeRuntime();
  for (int i = 0; i < 1000; i += 7) {
    Bytes k = B(std::to_string(i));
    auto vp = GetWithProof(t, k);
    ASSERT_TRUE(vp.has_value());
    auto it = v1.find(k);
    ASSERT_EQ(vp->value.has_value(), it != v1.end()) << i;
    if (vp->value) {
      EXPECT_EQ(*vp->value, it->second);
      merkle::Proof p{{ValueOp(k, vp->proof).ProofOp()}, {}};
      EXPECT_TRUE(rt.VerifyValue(p, t.Hash(), Path(k), *vp->value).has_value()) << i;
    } else {
      merkle::Proof p{{AbsenceOp(k, vp->proof).ProofOp()}, {}};
      auto r = rt.VerifyAbsence(p, t.Hash(), Path(k));
      EXPECT_TRUE(r.has_value()) << i << ": " << r.error().Text();
    }
  }
}

}  // namespace
}  // namespace framework::iavl

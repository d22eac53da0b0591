#include "engine/crypto/merkle/simple_tree.h"

#include <gtest/gtest.h>

#include "engine/crypto/cryptoamino/codec.h"
#include "platform/amino/amino.h"
#include "platform/crypto/hash.h"
#include "platform/encoding/hex.h"

namespace engine::crypto::merkle {
namespace {

Bytes Sha(ByteView b) {
  auto h = platform::crypto::Sha256(b);
  return Bytes(h.begin(), h.end());
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) platform::Append(out, p);
  return out;
}
std::vector<Bytes> Items(int n) {
  std::vector<Bytes> v;
  for (int i = 0; i < n; ++i) v.push_back(Bytes{static_cast<uint8_t>(i), 0xEE});
  return v;
}

TEST(SimpleTree, RootsFollowTheSplitRule) {
  EXPECT_TRUE(SimpleHashFromByteSlices({}).empty());
  const Bytes a = platform::ToBytes("a"), b = platform::ToBytes("b");
  EXPECT_EQ(SimpleHashFromByteSlices({a}), Sha(Cat({{0x00}, a})));
  EXPECT_EQ(SimpleHashFromByteSlices({a, b}),
            Sha(Cat({{0x01}, Sha(Cat({{0x00}, a})), Sha(Cat({{0x00}, b}))})));
  auto five = Items(5);
  EXPECT_EQ(SimpleHashFromByteSlices(five),
            innerHash(SimpleHashFromByteSlices({five.begin(), five.begin() + 4}), leafHash(five[4])));
  const std::pair<int64_t, int64_t> splits[] = {{2, 1}, {3, 2}, {4, 2}, {5, 4}, {8, 4}, {9, 8}, {16, 8}, {17, 16}};
  for (auto [n, k] : splits) EXPECT_EQ(getSplitPoint(n), k) << n;
}

TEST(SimpleTree, ProofsVerifyOnlyTheirOwnItem) {
  for (int n : {1, 2, 3, 5, 7, 16, 33}) {
    auto items = Items(n);
    auto [root, proofs] = SimpleProofsFromByteSlices(items);
    EXPECT_EQ(root, SimpleHashFromByteSlices(items));
    ASSERT_EQ(proofs.size(), static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      const auto& p = proofs[static_cast<size_t>(i)];
      EXPECT_TRUE(p.Verify(root, items[static_cast<size_t>(i)])) << n << "/" << i;
      EXPECT_TRUE(p.ValidateBasic());
      auto other = p.Verify(root, platform::ToBytes("other"));
      ASSERT_FALSE(other);
      EXPECT_EQ(other.error().Text().rfind("invalid leaf hash: wanted ", 0), 0u);
    }
  }
  auto five = Items(5);
  auto [root, proofs] = SimpleProofsFromByteSlices(five);
  ASSERT_EQ(proofs[0].Aunts.size(), 3u);
  EXPECT_EQ(proofs[0].Aunts[0], leafHash(five[1]));
  EXPECT_EQ(proofs[0].Aunts[1], innerHash(leafHash(five[2]), leafHash(five[3])));
  EXPECT_EQ(proofs[0].Aunts[2], leafHash(five[4]));
  ASSERT_EQ(proofs[4].Aunts.size(), 1u);
  EXPECT_EQ(proofs[4].Aunts[0], SimpleHashFromByteSlices({five.begin(), five.begin() + 4}));

  auto single = SimpleProofsFromByteSlices(Items(1));
  EXPECT_EQ(single.proofs[0].ComputeRootHash(), single.proofs[0].LeafHash);
}

TEST(SimpleTree, MisfitProofsNeverVerify) {
  auto items = Items(5);
  auto [root, proofs] = SimpleProofsFromByteSlices(items);
  struct Case {
    const char* name;
    SimpleProof p;
    const char* error;
  };
  SimpleProof zeroTotal = proofs[1];
  zeroTotal.Total = 0;
  SimpleProof negIndex = proofs[1];
  negIndex.Index = -1;
  SimpleProof pastEnd = proofs[1];
  pastEnd.Index = 5;
  SimpleProof extraAunt = proofs[1];
  extraAunt.Aunts.push_back(root);
  SimpleProof missingAunt = proofs[1];
  missingAunt.Aunts.pop_back();
  const Case cases[] = {
      {"total 0", zeroTotal, "proof total must be positive"},
      {"negative index", negIndex, "proof index cannot be negative"},
      {"index past total", pastEnd, "invalid root hash"},
      {"one aunt too many", extraAunt, "invalid root hash"},
      {"one aunt too few", missingAunt, "invalid root hash"},
  };
  for (const auto& c : cases) {
    for (const Bytes& r : {root, Bytes{}}) {
      auto e = c.p.Verify(r, items[1]);
      ASSERT_FALSE(e) << c.name;
      EXPECT_EQ(e.error().Text().rfind(c.error, 0), 0u) << c.name << ": " << e.error().Text();
    }
  }
}

TEST(SimpleTree, ValidateBasicChecksShapes) {
  SimpleProof p;
  p.LeafHash = Bytes(32, 1);
  p.Aunts.assign(100, Bytes(32, 2));
  EXPECT_TRUE(p.ValidateBasic());
  p.Aunts.push_back(Bytes(32, 2));
  EXPECT_EQ(p.ValidateBasic().error().Text(), "expected no more than 100 aunts, got 101");
  p.Aunts.assign(3, Bytes(32, 2));
  p.Aunts[1].pop_back();
  EXPECT_EQ(p.ValidateBasic().error().Text(), "expected Aunts#1 size to be 32, got 31");
  p.LeafHash.pop_back();
  EXPECT_EQ(p.ValidateBasic().error().Text(), "expected LeafHash size to be 32, got 31");
  p.Total = -1;
  EXPECT_EQ(p.ValidateBasic().error().Text(), "negative Total");
  SimpleProof s;
  s.Aunts = {Bytes{0xAB}, Bytes{0xCD}};
  EXPECT_EQ(s.StringIndented("  "), "SimpleProof{\n    Aunts: [AB CD]\n  }");
}

TEST(SimpleTree, MapRootIsOrderIndependent) {
  const Bytes v = platform::ToBytes("v");
  EXPECT_EQ(SimpleHashFromMap({{"s", v}}), Sha(Cat({{0x00, 0x01, 0x73, 0x20}, Sha(v)})));
  EXPECT_TRUE(SimpleHashFromMap({}).empty());
  SimpleMap m1, m2;
  m1.Set("ab", platform::ToBytes("2"));
  m1.Set("a", platform::ToBytes("1"));
  m2.Set("a", platform::ToBytes("1"));
  m2.Set("ab", platform::ToBytes("2"));
  EXPECT_EQ(m1.Hash(), m2.Hash());
  EXPECT_EQ(m1.KVPairs()[0].first, platform::ToBytes("a"));
}

TEST(SimpleTree, ProofAminoForm) {
  cryptoamino::InitCodecs();
  SimpleProof p;
  p.Total = 2;
  p.Index = 1;
  p.LeafHash = Bytes{0xAA};
  p.Aunts = {Bytes{0xBB}, Bytes{0xCC}};
  platform::amino::Codec cdc;
  auto bz = cdc.MarshalBinaryBare(p);
  EXPECT_EQ(platform::encoding::HexEncodeUpper(*bz), "080210011A01AA2201BB2201CC");
  SimpleProof back;
  ASSERT_TRUE(cdc.UnmarshalBinaryBare(*bz, back));
  EXPECT_EQ(back, p);
}

}  // namespace
}  // namespace engine::crypto::merkle

#include "engine/types/tx.h"

#include <gtest/gtest.h>

#include "engine/crypto/tmhash/tmhash.h"
#include "engine/types/results.h"
#include "engine/types/time/time.h"
#include "engine/version/version.h"

namespace engine::types {
namespace {

using platform::Bytes;
using platform::ToBytes;

Bytes Cat(uint8_t prefix, const Bytes& b) {
  Bytes out{prefix};
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

TEST(TxsTest, HashIndexAndText) {
  EXPECT_TRUE(TxsHash({}).empty());
  const Tx a = ToBytes("alpha"), b = ToBytes("beta");
  EXPECT_EQ(TxsHash({a}), crypto::tmhash::Sum(Cat(0x00, TxHash(a))));
  const Txs txs = {a, b, a};
  EXPECT_EQ(TxsIndex(txs, a), 0);
  EXPECT_EQ(TxsIndex(txs, b), 1);
  EXPECT_EQ(TxsIndex(txs, ToBytes("gamma")), -1);
  EXPECT_EQ(TxsIndexByHash(txs, TxHash(a)), 0);
  EXPECT_EQ(TxsIndexByHash(txs, TxHash(b)), 1);
  EXPECT_EQ(TxsIndexByHash(txs, Bytes(TxHash(b).begin(), TxHash(b).begin() + 31)), -1);
  EXPECT_EQ(TxString(Bytes{0xAB, 0x01}), "Tx{AB01}");
}

TEST(TxsTest, ProofsValidateAgainstTheirDataHash) {
  Txs txs;
  for (int i = 0; i < 7; ++i) txs.push_back(Bytes(static_cast<size_t>(i + 1), static_cast<uint8_t>(i)));
  const Bytes root = TxsHash(txs);
  for (int64_t i = 0; i < 7; ++i) {
    auto p = TxsProof(txs, i);
    EXPECT_EQ(Bytes(p.RootHash), root);
    EXPECT_TRUE(p.Validate(root).has_value()) << i;
  }
  auto p = TxsProof(txs, 3);
  struct Case {
    std::string name;
    std::function<void(TxProof&)> change;
    Bytes against;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"other block", [](TxProof&) {}, TxsHash({ToBytes("x")}), "proof matches different data hash"},
      {"negative index", [](TxProof& q) { q.Proof.Index = -1; }, root, "proof index cannot be negative"},
      {"zero total", [](TxProof& q) { q.Proof.Total = 0; }, root, "proof total must be positive"},
      {"other data", [](TxProof& q) { q.Data = ToBytes("forged"); }, root, "proof is not internally consistent"},
  };
  for (const auto& c : cases) {
    TxProof q = p;
    c.change(q);
    auto r = q.Validate(c.against);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
  }
  EXPECT_THROW(TxsProof(txs, 7), platform::Panic);
}

TEST(ResultsTest, BytesAndHash) {
  EXPECT_TRUE(ABCIResult{}.Bytes().empty());
  EXPECT_EQ((ABCIResult{1, Bytes{0xFF}}.Bytes()), (Bytes{0x08, 0x01, 0x12, 0x01, 0xFF}));
  EXPECT_EQ((ABCIResult{0, Bytes{0xFF}}.Bytes()), (Bytes{0x12, 0x01, 0xFF}));
  EXPECT_TRUE(ABCIResultsHash({}).empty());
  // A result with code 0 and no data is the leaf hash of empty input.
  EXPECT_EQ(ABCIResultsHash({ABCIResult{}}), crypto::tmhash::Sum(Bytes{0x00}));
}

TEST(CanonicalTimeTest, TextDropsTrailingZerosAndZone) {
  using platform::gotext::Time;
  using platform::gotext::Zone;
  EXPECT_EQ(time::CanonicalTime(Time::Unix(1600000000, 500000000)), "2020-09-13T12:26:40.5Z");
  EXPECT_EQ(time::CanonicalTime(Time::Unix(1600000000, 0)), "2020-09-13T12:26:40Z");
  EXPECT_EQ(time::CanonicalTime(Time::Unix(1600000000, 1, Zone::CST())),
            "2020-09-13T12:26:40.000000001Z");
  EXPECT_EQ(time::Canonical(Time::Unix(5, 0, Zone::CST())).Location(), Zone::UTC());
}

TEST(WeightedMedianTest, WalksByTimeUntilHalfTheWeight) {
  using platform::gotext::Time;
  const Time t1 = Time::Unix(100, 0), t2 = Time::Unix(200, 0), t3 = Time::Unix(300, 0);
  using time::NewWeightedTime;
  struct Case {
    std::vector<std::optional<time::WeightedTime>> list;
    int64_t total;
    Time want;
  };
  const std::vector<Case> cases = {
      {{NewWeightedTime(t3, 4), NewWeightedTime(t1, 3), NewWeightedTime(t2, 3)}, 10, t2},
      {{NewWeightedTime(t2, 2), NewWeightedTime(t1, 1)}, 3, t1},
      {{std::nullopt, NewWeightedTime(t2, 5), std::nullopt, NewWeightedTime(t1, 1)}, 6, t2},
      {{NewWeightedTime(t1, 1)}, 10, Time()},
      {{}, 0, Time()},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(time::WeightedMedian(cases[i].list, cases[i].total), cases[i].want) << i;
  }
}

TEST(VersionTest, Constants) {
  EXPECT_EQ(version::BlockProtocol, 10u);
  EXPECT_EQ(version::P2PProtocol, 7u);
  EXPECT_EQ(version::Version(), "0.33.0");
}

}  // namespace
}  // namespace engine::types

// The keyspace arithmetic against hand-worked cases, and the routing table against a brute-force
// model: buckets unfold only as far as the peers require, stay within their size, and the
// nearest peers it answers are the nearest of those it holds.
#include "p2p/kaddht/kbucket/table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace p2p::kaddht::kbucket {
namespace {

using core::peer::ID;

Key KeyOf(std::initializer_list<std::pair<size_t, uint8_t>> bytes) {
  Key k{};
  for (auto [i, b] : bytes) k[i] = b;
  return k;
}

TEST(Keyspace, CommonPrefixLenTable) {
  struct Case {
    Key a, b;
    int want;
  } cases[] = {
      {Key{}, Key{}, 256},
      {Key{}, KeyOf({{0, 0x80}}), 0},
      {Key{}, KeyOf({{0, 0x01}}), 7},
      {Key{}, KeyOf({{1, 0x40}}), 9},
      {KeyOf({{5, 0xff}}), KeyOf({{5, 0xfe}}), 47},
      {Key{}, KeyOf({{31, 0x01}}), 255},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CommonPrefixLen(c.a, c.b), c.want);
    EXPECT_EQ(CommonPrefixLen(c.b, c.a), c.want);
  }
}

TEST(Keyspace, DistanceIsXorOfSha256) {
  // SHA-256("") = e3b0c442..., SHA-256("abc") = ba7816bf...
  Key e = ConvertKey("");
  Key abc = ConvertKey("abc");
  EXPECT_EQ(e[0], 0xe3);
  EXPECT_EQ(abc[0], 0xba);
  Key d = Xor(e, abc);
  EXPECT_EQ(d[0], 0xe3 ^ 0xba);
  EXPECT_EQ(Xor(d, abc), e);
  // Closer is strict: nothing is closer than itself.
  EXPECT_FALSE(Closer(e, e, abc));
  EXPECT_TRUE(Closer(abc, e, abc));
  EXPECT_FALSE(Closer(e, abc, abc));
}

std::vector<ID> RandomIDs(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<ID> out;
  for (size_t i = 0; i < n; ++i) {
    // An identity multihash of 8 random bytes is a valid peer ID.
    std::string raw = {char(0x00), char(0x08)};
    for (int j = 0; j < 8; ++j) raw.push_back(char(rng()));
    out.push_back(ID::FromRaw(raw));
  }
  return out;
}

TEST(RoutingTable, UnfoldsLazilyAndKeepsBucketsBounded) {
  auto ids = RandomIDs(2000, 1);
  ID self = ids.back();
  ids.pop_back();
  RoutingTable rt(self, 20);
  EXPECT_EQ(rt.BucketCount(), 1u);
  EXPECT_FALSE(rt.TryAddPeer(self));
  for (size_t i = 0; i < 20; ++i) EXPECT_TRUE(rt.TryAddPeer(ids[i]));
  EXPECT_EQ(rt.BucketCount(), 1u) << "a bucket unfolds only when it overflows";

  for (const auto& p : ids) rt.TryAddPeer(p);
  EXPECT_GT(rt.BucketCount(), 1u);
  EXPECT_LE(rt.BucketCount(), size_t(MaxBuckets));
  EXPECT_FALSE(rt.Contains(self));

  // Model: per common-prefix length, a bucket below the last holds at most 20; the last holds
  // every longer prefix, at most 20 in all.
  std::map<int, int> perCpl;
  size_t last = rt.BucketCount() - 1;
  Key sk = ConvertPeerID(self);
  for (const auto& p : rt.ListPeers()) perCpl[std::min(CommonPrefixLen(ConvertPeerID(p), sk), int(last))]++;
  for (auto [cpl, n] : perCpl) EXPECT_LE(n, 20) << "bucket " << cpl;
  // Half the random peers share no prefix with us; bucket 0 is full and refused the rest.
  EXPECT_EQ(perCpl[0], 20);

  // Re-adding a present peer keeps it; a removed one is gone and its place is free again.
  auto present = rt.ListPeers();
  size_t before = rt.Size();
  EXPECT_TRUE(rt.TryAddPeer(present[0]));
  EXPECT_EQ(rt.Size(), before);
  rt.RemovePeer(present[0]);
  EXPECT_FALSE(rt.Contains(present[0]));
  EXPECT_EQ(rt.Size(), before - 1);
}

TEST(RoutingTable, NearestPeersMatchBruteForce) {
  auto ids = RandomIDs(300, 7);
  ID self = ids.back();
  ids.pop_back();
  RoutingTable rt(self, 20);
  for (const auto& p : ids) rt.TryAddPeer(p);
  auto held = rt.ListPeers();
  for (const std::string target : {"a", "b", "some key", "another"}) {
    Key t = ConvertKey(target);
    auto want = held;
    std::sort(want.begin(), want.end(),
              [&](const ID& a, const ID& b) { return Closer(ConvertPeerID(a), ConvertPeerID(b), t); });
    want.resize(std::min<size_t>(want.size(), 10));
    EXPECT_EQ(rt.NearestPeers(t, 10), want) << target;
  }
  EXPECT_EQ(rt.NearestPeers(ConvertKey("x"), 100000).size(), held.size());
}

}  // namespace
}  // namespace p2p::kaddht::kbucket

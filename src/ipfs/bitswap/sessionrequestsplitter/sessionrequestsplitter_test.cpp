#include "ipfs/bitswap/sessionrequestsplitter/sessionrequestsplitter.h"

#include <gtest/gtest.h>

#include "platform/concurrency/executor.h"
#include "platform/ipld/block.h"

namespace ipfs::bitswap::sessionrequestsplitter {
namespace {

using platform::cid::Cid;
using sessiondata::ID;

Cid C(int i) { return platform::ipld::Block(platform::Bytes{uint8_t(i), 3}).Cid(); }
ID P(int i) { return ID::FromRaw("p" + std::to_string(i)); }

std::vector<OptimizedPeer> Peers(int n) {
  std::vector<OptimizedPeer> out;
  for (int i = 0; i < n; ++i) out.push_back({P(i), 1});
  return out;
}
std::vector<Cid> Keys(int n) {
  std::vector<Cid> out;
  for (int i = 0; i < n; ++i) out.push_back(C(i));
  return out;
}

TEST(SessionRequestSplitter, DealsPeersAndKeysRoundRobin) {
  struct Case {
    int split, peers, keys;
    // Per request: peer indices, key indices.
    std::vector<std::pair<std::vector<int>, std::vector<int>>> want;
  };
  const Case cases[] = {
      {3, 5, 7, {{{0, 3}, {0, 3, 6}}, {{1, 4}, {1, 4}}, {{2}, {2, 5}}}},
      {3, 5, 2, {{{0, 3}, {0}}, {{1, 4}, {1}}}},
      {2, 1, 4, {{{0}, {0, 1, 2, 3}}}},
      {2, 4, 10, {{{0, 2}, {0, 2, 4, 6, 8}}, {{1, 3}, {1, 3, 5, 7, 9}}}},
      {2, 3, 0, {}},
      {2, 0, 3, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.split << "/" << c.peers << "/" << c.keys);
    auto got = Split(c.split, Peers(c.peers), Keys(c.keys));
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t j = 0; j < got.size(); ++j) {
      std::vector<ID> wp;
      for (int i : c.want[j].first) wp.push_back(P(i));
      std::vector<Cid> wk;
      for (int i : c.want[j].second) wk.push_back(C(i));
      EXPECT_EQ(got[j].Peers, wp);
      EXPECT_EQ(got[j].Keys, wk);
    }
  }
}

// The split as the loop holds it, seen through the number of groups for many peers and keys.
size_t Groups(SessionRequestSplitter& s) {
  return cc::BlockOn(s.SplitRequest(Peers(32), Keys(32))).size();
}

TEST(SessionRequestSplitter, TheSplitFollowsTheDuplicateRatioWithinItsBounds) {
  auto px = cc::Process::New();
  auto [ctx, cancel] = cc::WithCancel(cc::Background());
  auto s = SessionRequestSplitter::New(ctx, px);
  EXPECT_EQ(Groups(*s), 2u);
  // A unique block at once (ratio 0) lowers it; never below 1.
  cc::BlockOn(s->RecordUniqueBlock());
  EXPECT_EQ(Groups(*s), 1u);
  cc::BlockOn(s->RecordUniqueBlock());
  EXPECT_EQ(Groups(*s), 1u);
  // Duplicates: 1/3 is not above 0.4; 2/4 is.
  cc::BlockOn(s->RecordDuplicateBlock());
  EXPECT_EQ(Groups(*s), 1u);
  cc::BlockOn(s->RecordDuplicateBlock());
  EXPECT_EQ(Groups(*s), 2u);
  for (int i = 0; i < 40; ++i) cc::BlockOn(s->RecordDuplicateBlock());
  EXPECT_EQ(Groups(*s), 16u);
  cancel();
  EXPECT_TRUE(cc::BlockOn(s->SplitRequest(Peers(3), Keys(3))).empty());
  (void)px->Close();
}

// A batch of records leaves the split where the same records one by one (unique first) do.
TEST(SessionRequestSplitter, ABatchOfRecordsEndsWhereSingleRecordsDo) {
  struct Case {
    size_t unique, duplicate;
  };
  const Case cases[] = {{0, 0}, {1, 0}, {0, 1}, {2, 3}, {5, 1}, {0, 40}, {3, 30}, {1, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.unique << " unique, " << c.duplicate << " duplicate");
    auto px = cc::Process::New();
    auto [ctx, cancel] = cc::WithCancel(cc::Background());
    auto one = SessionRequestSplitter::New(ctx, px);
    auto batch = SessionRequestSplitter::New(ctx, px);
    // A history first, so the batch starts from a state that is not the initial one.
    for (auto* s : {one.get(), batch.get()}) {
      cc::BlockOn(s->RecordDuplicateBlock());
      cc::BlockOn(s->RecordUniqueBlock());
      cc::BlockOn(s->RecordDuplicateBlock());
    }
    for (size_t i = 0; i < c.unique; ++i) cc::BlockOn(one->RecordUniqueBlock());
    for (size_t i = 0; i < c.duplicate; ++i) cc::BlockOn(one->RecordDuplicateBlock());
    cc::BlockOn(batch->RecordBlocks(c.unique, c.duplicate));
    EXPECT_EQ(Groups(*batch), Groups(*one));
    cancel();
    (void)px->Close();
  }
}

}  // namespace
}  // namespace ipfs::bitswap::sessionrequestsplitter

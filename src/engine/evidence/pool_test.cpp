// The evidence pool over real LevelDB databases: store keys, adding (once), the pending and
// priority orders, commitment through Update, and the gossip list's pruning by age.
#include "engine/evidence/pool.h"

#include <gtest/gtest.h>

#include <any>

#include "engine/state/test_util.h"
#include "platform/encoding/hex.h"
#include "platform/testing/expect_panic.h"

namespace engine::evidence {
namespace {

using state::testing::Chain;
using state::testing::DuplicateVote;
using state::testing::OpenDB;
using state::testing::TempDir;

struct Fixture {
  TempDir dir;
  Chain chain{OpenDB(dir, "state"), state::testing::Genesis(3, {10, 20, 30})};
  std::shared_ptr<platform::kv::DB> evDB = OpenDB(dir, "evidence");
  std::unique_ptr<Pool> pool;
  Fixture(int blocks = 3) {
    InitCodec();
    for (int i = 0; i < blocks; ++i) chain.ApplyNext();
    pool = std::make_unique<Pool>(chain.db, evDB);
  }
  types::EvidencePtr Ev(uint8_t seed, int64_t height) {
    return DuplicateVote(seed, height, chain.state.ChainID, chain.state.LastBlockTime);
  }
  std::vector<int64_t> ListHeights() {
    std::vector<int64_t> out;
    for (auto e = pool->EvidenceFront(); e; e = e->Next()) {
      out.push_back(std::any_cast<const types::EvidencePtr&>(e->Value)->Height());
    }
    return out;
  }
};

std::vector<int64_t> Heights(const types::EvidenceList& l) {
  std::vector<int64_t> out;
  for (const auto& e : l) out.push_back(e->Height());
  return out;
}

TEST(EvidenceStoreTest, KeysAndRecordAreExact) {
  InitCodec();
  auto ev = DuplicateVote(1, 26, "c", platform::gotext::Time::Unix(1600000000, 0));
  const std::string hash = platform::encoding::HexEncodeUpper(ev->Hash());
  EXPECT_EQ(keyLookup(*ev), "evidence-lookup/000000000000001A/" + hash);
  EXPECT_EQ(keyOutqueue(*ev, 10), "evidence-outqueue/000000000000000A/000000000000001A/" + hash);
  EXPECT_EQ(keyPending(*ev), "evidence-pending/000000000000001A/" + hash);

  Info info{true, 0, ev};
  auto bz = Cdc().MarshalBinaryBare(info);
  ASSERT_TRUE(bz);
  const auto evBytes = ev->Bytes();  // the prefix bytes, then the record
  platform::Bytes want = {0x08, 0x01, 0x1A};
  for (uint64_t n = evBytes.size(); ; n >>= 7) {  // the length as a varint
    want.push_back(static_cast<uint8_t>(n >= 0x80 ? (n & 0x7F) | 0x80 : n));
    if (n < 0x80) break;
  }
  want.insert(want.end(), evBytes.begin(), evBytes.end());
  EXPECT_EQ(platform::encoding::HexEncodeUpper(*bz), platform::encoding::HexEncodeUpper(want));
  Info back;
  ASSERT_TRUE(Cdc().UnmarshalBinaryBare(*bz, back));
  EXPECT_TRUE(back.Committed);
  EXPECT_TRUE(back.Evidence->Equal(*ev));
}

// Evidence is verified, stored once and listed for gossip once; the priority is the accused
// validator's power.
TEST(EvidencePoolTest, AddVerifiesAndStoresOnce) {
  Fixture f;
  auto ev = f.Ev(3, 2);  // power 30
  ASSERT_TRUE(f.pool->AddEvidence(ev));
  ASSERT_TRUE(f.pool->AddEvidence(ev)) << "known evidence is no error";
  EXPECT_EQ(f.ListHeights(), (std::vector<int64_t>{2}));
  EXPECT_FALSE(f.pool->IsCommitted(*ev));
  Store store(f.evDB);
  EXPECT_EQ(store.GetInfo(ev->Height(), ev->Hash()).Priority, 30);

  auto stranger = f.Ev(9, 2);
  auto r = f.pool->AddEvidence(stranger);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "address " + platform::encoding::HexEncodeUpper(stranger->Address()) +
                                  " was not a validator at height 2");
  EXPECT_FALSE(store.GetInfo(stranger->Height(), stranger->Hash()).Evidence) << "nothing stored";
}

TEST(EvidencePoolTest, PendingAndPriorityOrders) {
  Fixture f(9);
  ASSERT_TRUE(f.pool->AddEvidence(f.Ev(1, 9)));  // power 10
  ASSERT_TRUE(f.pool->AddEvidence(f.Ev(2, 5)));  // power 20
  ASSERT_TRUE(f.pool->AddEvidence(f.Ev(3, 7)));  // power 30
  ASSERT_TRUE(f.pool->AddEvidence(f.Ev(1, 6)));  // power 10
  struct Case {
    int64_t max;
    std::vector<int64_t> heights;
  } cases[] = {{0, {}}, {-1, {5, 6, 7, 9}}, {2, {5, 6}}};
  for (const auto& c : cases) {
    EXPECT_EQ(Heights(f.pool->PendingEvidence(c.max)), c.heights) << c.max;
  }
  EXPECT_EQ(Heights(f.pool->PriorityEvidence()), (std::vector<int64_t>{7, 5, 9, 6}))
      << "highest priority first, then highest height";
}

// A block that carries evidence commits it (added or not), removes it from the pending and
// priority lists and from the gossip list; evidence added again later is known.
TEST(EvidencePoolTest, UpdateCommitsAndPrunes) {
  Fixture f;
  auto added = f.Ev(2, 2);
  auto other = f.Ev(1, 3);
  auto neverAdded = f.Ev(3, 1);
  ASSERT_TRUE(f.pool->AddEvidence(added));
  ASSERT_TRUE(f.pool->AddEvidence(other));

  auto block = f.chain.Next({}, {added, neverAdded});
  ASSERT_TRUE(f.chain.Apply(block));
  f.pool->Update(*block, f.chain.state);
  EXPECT_TRUE(f.pool->IsCommitted(*added));
  EXPECT_TRUE(f.pool->IsCommitted(*neverAdded));
  EXPECT_FALSE(f.pool->IsCommitted(*other));
  EXPECT_EQ(Heights(f.pool->PendingEvidence(-1)), (std::vector<int64_t>{3}));
  EXPECT_EQ(Heights(f.pool->PriorityEvidence()), (std::vector<int64_t>{3}));
  EXPECT_EQ(f.ListHeights(), (std::vector<int64_t>{3}));
  EXPECT_EQ(f.pool->State().LastBlockHeight, 4);
  ASSERT_TRUE(f.pool->AddEvidence(added));
  EXPECT_EQ(f.ListHeights(), (std::vector<int64_t>{3})) << "committed evidence is not added again";

  auto next = f.chain.Next();
  EXPECT_PANIC(f.pool->Update(*next, f.chain.state),
               "Failed EvidencePool.Update sanity check: got state.Height=4 with block.Height=5");
}

// Evidence older than the age limit in blocks leaves the gossip list even when it is young in
// time, and stays pending in the database.
TEST(EvidencePoolTest, AgedEvidenceLeavesTheGossipList) {
  Fixture f;
  auto ev = f.Ev(1, 2);
  ASSERT_TRUE(f.pool->AddEvidence(ev));
  state::State st = f.chain.state.Copy();
  st.ConsensusParams.Evidence.MaxAgeNumBlocks = 1000;
  st.LastBlockHeight = 1003;
  auto block = types::MakeBlock(1003, {}, std::make_shared<types::Commit>(), {});
  block->Header.Time = st.LastBlockTime;
  f.pool->Update(*block, st);
  EXPECT_EQ(f.ListHeights(), (std::vector<int64_t>{}));
  EXPECT_EQ(Heights(f.pool->PendingEvidence(-1)), (std::vector<int64_t>{2}));
}

}  // namespace
}  // namespace engine::evidence

// The want manager and the peer manager over recording peer queues: priorities, the gauge,
// per-session bookkeeping, broadcast versus targeted wants, connection counting, and queues of
// targets that never connect.
#include "ipfs/bitswap/wantmanager/wantmanager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <utility>

#include "platform/concurrency/executor.h"

namespace ipfs::bitswap::wantmanager {
namespace {

using message::Entry;
using peermanager::PeerQueue;

Cid C(int i) { return platform::ipld::Block(platform::Bytes{uint8_t(i), uint8_t(i >> 8), 9}).Cid(); }
ID P(const std::string& s) { return ID::FromRaw("peer-" + s); }

struct RecordingQueue final : PeerQueue {
  cc::Mutex mu;
  std::vector<std::pair<std::vector<Entry>, uint64_t>> messages GUARDED_BY(mu);
  std::vector<wantlist::Entry> initial GUARDED_BY(mu);
  wantlist::SessionTrackedWantlist wl GUARDED_BY(mu);
  bool started = false, shut = false;
  void AddMessage(const std::vector<Entry>& es, uint64_t ses) override {
    cc::ScopedLock l(mu);
    messages.emplace_back(es, ses);
    for (const auto& e : es) {
      if (e.Cancel) {
        wl.Remove(e.Cid, ses);
      } else {
        wl.Add(e.Cid, e.Priority, ses);
      }
    }
  }
  void AddWantlist(const wantlist::SessionTrackedWantlist& w) override {
    cc::ScopedLock l(mu);
    auto es = w.SortedEntries();
    initial.insert(initial.end(), es.begin(), es.end());
    w.CopyWants(wl);
  }
  void Shutdown() override { shut = true; }
  void Startup() override { started = true; }
  size_t WantCount() override {
    cc::ScopedLock l(mu);
    return wl.Len();
  }
};

class WantManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::tie(ctx_, cancel_) = cc::WithCancel(cc::Background());
    px_ = cc::Process::New();
    auto pm = std::make_unique<peermanager::PeerManager>(ctx_, [this](const cc::Context&, const ID& p) {
      auto q = std::make_shared<RecordingQueue>();
      made_[p.raw()].push_back(q);
      return q;
    });
    wm_ = std::make_unique<WantManager>(ctx_, std::move(pm));
    wm_->SetStoredOffer([this](std::vector<Cid> ks) {
      cc::ScopedLock l(offersMu_);
      offers_.push_back(std::move(ks));
    });
    wm_->Startup(px_);
  }
  void TearDown() override {
    cancel_();
    (void)px_->Close();
  }
  void Want(std::vector<Cid> ks, std::vector<ID> peers, uint64_t ses) {
    cc::BlockOn(wm_->WantBlocks(cc::Background(), std::move(ks), std::move(peers), ses));
  }
  void Cancel(std::vector<Cid> ks, std::vector<ID> peers, uint64_t ses) {
    cc::BlockOn(wm_->CancelWants(cc::Background(), std::move(ks), std::move(peers), ses));
  }
  std::vector<wantlist::Entry> Broadcast() { return cc::BlockOn(wm_->AsyncCurrentBroadcastWants()); }
  std::shared_ptr<RecordingQueue> Queue(const ID& p, size_t i = 0) { return made_.at(p.raw()).at(i); }

  cc::Context ctx_;
  cc::CancelFunc cancel_;
  std::shared_ptr<cc::Process> px_;
  // Written by the loop, read by the test after a query has synchronised with it.
  std::map<std::string, std::vector<std::shared_ptr<RecordingQueue>>> made_;
  std::unique_ptr<WantManager> wm_;
  cc::Mutex offersMu_;
  std::vector<std::vector<Cid>> offers_ GUARDED_BY(offersMu_);
  std::vector<std::vector<Cid>> TakeOffers() {
    (void)wm_->CurrentWants();  // the loop has handled everything posted before
    cc::ScopedLock l(offersMu_);
    return std::exchange(offers_, {});
  }
};

TEST_F(WantManagerTest, EarlierCidsRankHigherAndTheGaugeCountsEachCidOnce) {
  std::vector<Cid> ks;
  for (int i = 0; i < 10; ++i) ks.push_back(C(i));
  Want(ks, {}, 1);
  Want({C(0), C(3)}, {}, 2);
  auto cur = wm_->CurrentWants();
  ASSERT_EQ(cur.size(), 10u);
  std::map<std::string, int64_t> prio;
  for (const auto& e : cur) prio[e.Cid.String()] = e.Priority;
  EXPECT_EQ(prio[C(0).String()], 2147483647);
  EXPECT_EQ(prio[C(9).String()], 2147483647 - 9);
  // A second session's want keeps the first priority.
  EXPECT_EQ(prio[C(3).String()], 2147483647 - 3);
  EXPECT_EQ(wm_->WantlistGauge().Value(), 10);
  EXPECT_EQ(cc::BlockOn(wm_->AsyncWantCount()), 10);

  Cancel({C(0)}, {}, 1);
  EXPECT_EQ(wm_->CurrentWants().size(), 10u);
  Cancel({C(0)}, {}, 2);
  EXPECT_EQ(wm_->CurrentWants().size(), 9u);
  EXPECT_EQ(wm_->WantlistGauge().Value(), 9);

  // A later batch ranks below every earlier want (the second session's two, wanted already,
  // took no ranks), so a reader that asks ahead a few CIDs at a time has them served in the
  // order it asked for them, not its newest first.
  Want({C(10), C(11)}, {}, 3);
  prio.clear();
  for (const auto& e : wm_->CurrentWants()) prio[e.Cid.String()] = e.Priority;
  EXPECT_EQ(prio[C(10).String()], 2147483647 - 10);
  EXPECT_EQ(prio[C(11).String()], 2147483647 - 11);
  EXPECT_LT(prio[C(10).String()], prio[C(9).String()]);
}

// A session whose holder went away asks another peer for the wants it had there. Those wants
// are older than the look-ahead wants asked of that peer since, and the reader needs them
// first: they keep their ranks, on the wire and in the lists, instead of ranking below all of
// the newer ones.
TEST_F(WantManagerTest, AWantMovedToAnotherHolderKeepsItsRank) {
  const ID a = P("a"), b = P("b");
  cc::BlockOn(wm_->Connected(a));
  cc::BlockOn(wm_->Connected(b));
  Want({C(1), C(2)}, {a}, 1);
  Want({C(3), C(4), C(5)}, {b}, 1);  // the look-ahead, asked of the other holder
  EXPECT_TRUE(cc::BlockOn(wm_->Disconnected(a)));
  Want({C(1), C(2)}, {b}, 1);  // moved to b
  Want({C(6)}, {b}, 1);        // newer than all of them
  (void)wm_->CurrentWants();
  std::map<std::string, int64_t> sent;  // the priorities b was sent, last message wins
  {
    auto q = Queue(b);
    cc::ScopedLock l(q->mu);
    for (const auto& [es, ses] : q->messages) {
      for (const auto& e : es) sent[e.Cid.String()] = e.Priority;
    }
  }
  for (int i = 1; i <= 6; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(sent.contains(C(i).String()));
    EXPECT_EQ(sent[C(i).String()], 2147483647 - (i - 1));
  }
  for (const auto& e : wm_->CurrentWants()) {
    if (e.Cid == C(1)) EXPECT_EQ(e.Priority, 2147483647);
    if (e.Cid == C(2)) EXPECT_EQ(e.Priority, 2147483646);
  }
}

// Ranks count down from the top, and would reach the floor of 1 over a long life, after which
// every want would rank alike. Once nothing is wanted no earlier rank counts any more, so the
// ranks start again from the top; while something is still wanted they go on counting down.
TEST_F(WantManagerTest, RanksStartAgainFromTheTopWhenTheWantListEmpties) {
  Want({C(1), C(2), C(3)}, {}, 1);
  Cancel({C(1), C(2)}, {}, 1);
  Want({C(4)}, {}, 1);  // C(3) is still wanted: C(4) ranks below it
  std::map<std::string, int64_t> prio;
  for (const auto& e : wm_->CurrentWants()) prio[e.Cid.String()] = e.Priority;
  EXPECT_EQ(prio[C(3).String()], 2147483647 - 2);
  EXPECT_EQ(prio[C(4).String()], 2147483647 - 3);

  Cancel({C(3), C(4)}, {}, 1);
  ASSERT_EQ(cc::BlockOn(wm_->AsyncWantCount()), 0);
  Want({C(5), C(6)}, {}, 2);
  prio.clear();
  for (const auto& e : wm_->CurrentWants()) prio[e.Cid.String()] = e.Priority;
  EXPECT_EQ(prio[C(5).String()], 2147483647);
  EXPECT_EQ(prio[C(6).String()], 2147483646);

  // Received blocks empty it as cancels do.
  cc::BlockOn(wm_->CancelReceived(cc::Background(), {C(5), C(6)}, 2));
  Want({C(7)}, {}, 4);
  auto cur = wm_->CurrentWants();
  ASSERT_EQ(cur.size(), 1u);
  EXPECT_EQ(cur.front().Priority, 2147483647);
}

TEST_F(WantManagerTest, ANewPeerGetsOnlyTheBroadcastWantsOnItsFirstConnection) {
  const ID a = P("a"), t = P("target");
  Want({C(1), C(2)}, {}, 1);
  Want({C(3)}, {t}, 1);
  // A targeted cancel leaves the broadcast list alone.
  Cancel({C(1)}, {t}, 1);
  EXPECT_EQ(Broadcast().size(), 2u);

  cc::BlockOn(wm_->Connected(a));
  cc::BlockOn(wm_->Connected(a));
  (void)wm_->CurrentWants();
  auto q = Queue(a);
  EXPECT_TRUE(q->started);
  {
    cc::ScopedLock l(q->mu);
    ASSERT_EQ(q->initial.size(), 2u);
    for (const auto& e : q->initial) EXPECT_NE(e.Cid, C(3));
  }
  // The first disconnection keeps the queue, the second shuts it; only the last one says so.
  EXPECT_FALSE(cc::BlockOn(wm_->Disconnected(a)));
  (void)wm_->CurrentWants();
  EXPECT_FALSE(q->shut);
  EXPECT_TRUE(cc::BlockOn(wm_->Disconnected(a)));
  EXPECT_FALSE(cc::BlockOn(wm_->Disconnected(P("never"))));
  (void)wm_->CurrentWants();
  EXPECT_TRUE(q->shut);
}

// A peer that lost its last connection and came back is given, beside the broadcast wants,
// the wants sessions last gave to it alone; those lost with its old queue would otherwise wait
// for the sessions' idle ticks. A want since given to another peer, broadcast or cancelled is
// not asked of it again.
TEST_F(WantManagerTest, APeerThatReconnectsGetsTheWantsGivenToItAlone) {
  const ID a = P("a"), b = P("b");
  cc::BlockOn(wm_->Connected(a));
  cc::BlockOn(wm_->Connected(b));
  Want({C(1)}, {}, 1);
  Want({C(2), C(3), C(4), C(5)}, {a}, 1);
  Want({C(6)}, {a}, 2);
  EXPECT_TRUE(cc::BlockOn(wm_->Disconnected(a)));
  Want({C(3)}, {b}, 1);  // moved to b
  Want({C(4)}, {}, 1);   // broadcast
  Cancel({C(5)}, {}, 1);
  cc::BlockOn(wm_->Connected(a));
  (void)wm_->CurrentWants();
  auto q = Queue(a, 1);
  std::vector<Cid> got;
  {
    cc::ScopedLock l(q->mu);
    for (const auto& e : q->initial) got.push_back(e.Cid);
  }
  std::sort(got.begin(), got.end());
  std::vector<Cid> want{C(1), C(2), C(4), C(6)};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  // b, connected throughout, has the moved want by message, not again on a new queue.
  EXPECT_EQ(made_.at(b.raw()).size(), 1u);
}

TEST_F(WantManagerTest, AQueueForATargetThatNeverConnectsGoesWithItsWants) {
  const ID t = P("target"), connected = P("connected");
  cc::BlockOn(wm_->Connected(connected));
  Want({C(1), C(2)}, {t}, 7);
  (void)wm_->CurrentWants();
  auto q = Queue(t);
  EXPECT_TRUE(q->started);
  Cancel({C(1)}, {t}, 7);
  (void)wm_->CurrentWants();
  EXPECT_FALSE(q->shut);
  // The last want goes by a broadcast cancel: the queue goes too.
  Cancel({C(2)}, {}, 7);
  (void)wm_->CurrentWants();
  EXPECT_TRUE(q->shut);
  EXPECT_FALSE(Queue(connected)->shut);
  // A later want makes a fresh queue.
  Want({C(3)}, {t}, 7);
  (void)wm_->CurrentWants();
  EXPECT_EQ(made_.at(t.raw()).size(), 2u);
}

// A session that received a block, or ended, withdraws its want; while another session still
// wants the CID no cancel reaches a peer that session asked, and the CID goes to the
// stored-block offer (that session may have begun wanting it after the block was offered, and
// an ending session may leave wants whose blocks its getter already had). Rows: who else wants
// C(1) and how the first session withdraws.
TEST_F(WantManagerTest, AReceivedBlockAnotherSessionStillWantsStaysWantedAndIsOffered) {
  struct Row {
    const char* name;
    bool otherWants;      // session 2 wants C(1) too
    bool otherTargeted;   // ... from the target only, not by a broadcast
    bool received;        // session 1 withdraws by CancelReceived, else by CancelWants
    bool offered;         // C(1) goes to the offer
    bool connectedKeeps;  // the connected peer's queue still wants C(1)
    bool targetKeeps;     // the target's queue still wants C(1)
  };
  const Row rows[] = {
      {"no other session", false, false, true, false, false, false},
      {"another session's broadcast want", true, false, true, true, true, false},
      {"another session's targeted want", true, true, true, true, false, true},
      {"a session ending, not a receipt", true, false, false, true, true, false},
      {"a session ending alone", false, false, false, false, false, false},
  };
  uint64_t ses = 10;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ID connected = P(std::string("c-") + row.name), target = P(std::string("t-") + row.name);
    cc::BlockOn(wm_->Connected(connected));
    const uint64_t s1 = ++ses, s2 = ++ses;
    Want({C(1), C(2)}, {}, s1);
    if (row.otherWants) Want({C(1)}, row.otherTargeted ? std::vector<ID>{target} : std::vector<ID>{}, s2);
    ASSERT_TRUE(TakeOffers().empty());
    if (row.received) {
      cc::BlockOn(wm_->CancelReceived(cc::Background(), {C(1), C(2)}, s1));
    } else {
      Cancel({C(1), C(2)}, {}, s1);
    }
    auto offers = TakeOffers();
    if (row.offered) {
      ASSERT_EQ(offers.size(), 1u);
      EXPECT_EQ(offers[0], std::vector<Cid>{C(1)});
    } else {
      EXPECT_TRUE(offers.empty());
    }
    {
      auto q = Queue(connected);
      cc::ScopedLock l(q->mu);
      EXPECT_EQ(q->wl.Contains(C(1)).second, row.connectedKeeps);
      EXPECT_FALSE(q->wl.Contains(C(2)).second);
    }
    if (row.otherTargeted) {
      auto q = Queue(target);
      cc::ScopedLock l(q->mu);
      EXPECT_EQ(q->wl.Contains(C(1)).second, row.targetKeeps);
    }
    // The last session's receipt sends the cancel and offers nothing.
    if (row.otherWants) {
      cc::BlockOn(wm_->CancelReceived(cc::Background(), {C(1)}, s2));
      EXPECT_TRUE(TakeOffers().empty());
    }
    EXPECT_TRUE(wm_->CurrentWants().empty());
    cc::BlockOn(wm_->Disconnected(connected));
  }
}

TEST_F(WantManagerTest, AfterTheContextEndsEveryCallReturnsEmpty) {
  Want({C(1)}, {}, 1);
  cancel_();
  Want({C(2)}, {}, 1);
  EXPECT_TRUE(wm_->CurrentWants().empty());
  EXPECT_EQ(cc::BlockOn(wm_->AsyncWantCount()), 0);
}

}  // namespace
}  // namespace ipfs::bitswap::wantmanager

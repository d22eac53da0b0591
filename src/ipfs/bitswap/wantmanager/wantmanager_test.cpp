// The want manager and the peer manager over recording peer queues: priorities, the gauge,
// per-session bookkeeping, broadcast versus targeted wants, connection counting, and queues of
// targets that never connect.
#include "ipfs/bitswap/wantmanager/wantmanager.h"

#include <gtest/gtest.h>

#include <map>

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
  // The first disconnection keeps the queue, the second shuts it.
  cc::BlockOn(wm_->Disconnected(a));
  (void)wm_->CurrentWants();
  EXPECT_FALSE(q->shut);
  cc::BlockOn(wm_->Disconnected(a));
  cc::BlockOn(wm_->Disconnected(P("never")));
  (void)wm_->CurrentWants();
  EXPECT_TRUE(q->shut);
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

TEST_F(WantManagerTest, AfterTheContextEndsEveryCallReturnsEmpty) {
  Want({C(1)}, {}, 1);
  cancel_();
  Want({C(2)}, {}, 1);
  EXPECT_TRUE(wm_->CurrentWants().empty());
  EXPECT_EQ(cc::BlockOn(wm_->AsyncWantCount()), 0);
}

}  // namespace
}  // namespace ipfs::bitswap::wantmanager

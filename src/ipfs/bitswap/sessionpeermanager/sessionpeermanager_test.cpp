// A session's peer manager: ranking by measured latency, averaging, time-outs of unanswered and
// cancelled requests, the list limit, tags and provider searches.
#include "ipfs/bitswap/sessionpeermanager/sessionpeermanager.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "platform/concurrency/executor.h"
#include "platform/ipld/block.h"

namespace ipfs::bitswap::sessionpeermanager {
namespace {

using namespace std::chrono_literals;

Cid C(int i) { return platform::ipld::Block(platform::Bytes{uint8_t(i), 5}).Cid(); }
ID P(int i) { return ID::FromRaw("p" + std::to_string(i)); }

template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

struct Tags final : decision::PeerTagger {
  cc::Mutex mu;
  std::map<std::string, int> tags GUARDED_BY(mu);
  void TagPeer(const ID& p, std::string_view tag, int w) override {
    cc::ScopedLock l(mu);
    tags[p.raw() + "|" + std::string(tag)] = w;
  }
  void UntagPeer(const ID& p, std::string_view tag) override {
    cc::ScopedLock l(mu);
    tags.erase(p.raw() + "|" + std::string(tag));
  }
  std::optional<int> Of(const ID& p, const std::string& tag) {
    cc::ScopedLock l(mu);
    auto it = tags.find(p.raw() + "|" + tag);
    if (it == tags.end()) return std::nullopt;
    return it->second;
  }
  size_t Len() {
    cc::ScopedLock l(mu);
    return tags.size();
  }
};

struct Finder final : sessiondata::PeerProviderFinder {
  std::vector<ID> providers;
  cc::Task<cc::Chan<ID>> FindProvidersAsync(cc::Context, Cid) override {
    auto ch = cc::Chan<ID>::Make(providers.size());
    for (const auto& p : providers) ch.TrySend(p);
    ch.Close();
    co_return ch;
  }
};

// A search that stands until the test ends it.
struct HeldFinder final : sessiondata::PeerProviderFinder {
  cc::Mutex mu;
  std::vector<Cid> asked GUARDED_BY(mu);
  std::vector<cc::Chan<ID>> open GUARDED_BY(mu);
  // Set by Finish: every search from then on ends at once.
  bool finished GUARDED_BY(mu) = false;
  cc::Task<cc::Chan<ID>> FindProvidersAsync(cc::Context, Cid c) override {
    auto ch = cc::Chan<ID>::Make(1);
    cc::ScopedLock l(mu);
    asked.push_back(c);
    if (finished) {
      ch.Close();
    } else {
      open.push_back(ch);
    }
    co_return ch;
  }
  // Ends the searches that stand and any that a merged ask starts after them.
  void Finish() {
    cc::ScopedLock l(mu);
    finished = true;
    for (auto& ch : open) ch.Close();
    open.clear();
  }
  std::vector<Cid> Asked() {
    cc::ScopedLock l(mu);
    return asked;
  }
  void EndAll() {
    cc::ScopedLock l(mu);
    for (auto& ch : open) ch.Close();
    open.clear();
  }
};

class SessionPeerManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::tie(ctx_, cancel_) = cc::WithCancel(cc::Background());
    px_ = cc::Process::New();
    spm_ = SessionPeerManager::New(ctx_, 42, tags_, finder_, px_);
  }
  void TearDown() override {
    cancel_();
    (void)px_->Close();
  }
  std::vector<OptimizedPeer> Peers() { return cc::BlockOn(spm_->GetOptimizedPeers()); }
  void Request(std::optional<std::vector<ID>> peers, std::vector<Cid> ks) {
    cc::BlockOn(spm_->RecordPeerRequests(std::move(peers), std::move(ks)));
  }
  void Response(ID p, std::vector<Cid> ks) { cc::BlockOn(spm_->RecordPeerResponse(std::move(p), std::move(ks))); }

  cc::Context ctx_;
  cc::CancelFunc cancel_;
  std::shared_ptr<cc::Process> px_;
  std::shared_ptr<Tags> tags_ = std::make_shared<Tags>();
  std::shared_ptr<Finder> finder_ = std::make_shared<Finder>();
  std::shared_ptr<SessionPeerManager> spm_;
};

TEST_F(SessionPeerManagerTest, FoundPeersStayUnoptimizedUntilTheyAnswer) {
  EXPECT_TRUE(Peers().empty());
  finder_->providers = {P(1), P(2)};
  spm_->FindMorePeers(ctx_, C(1));
  ASSERT_TRUE(Eventually([&] { return Peers().size() == 2; }));
  for (const auto& op : Peers()) EXPECT_EQ(op.OptimizationRating, 0);
  EXPECT_EQ(tags_->Of(P(1), "bs-ses-42"), 5);

  // P(2) answers a want sent to it: it gets a latency, ranks first with rating 1, tag 10.
  Request(std::vector<ID>{P(2)}, {C(5)});
  std::this_thread::sleep_for(20ms);
  Response(P(2), {C(5)});
  auto peers = Peers();
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].Peer, P(2));
  EXPECT_EQ(peers[0].OptimizationRating, 1.0);
  EXPECT_EQ(peers[1].Peer, P(1));
  EXPECT_EQ(tags_->Of(P(2), "bs-ses-42"), 10);

  // The session's end takes every tag away.
  cancel_();
  ASSERT_TRUE(Eventually([&] { return tags_->Len() == 0; }));
}

TEST_F(SessionPeerManagerTest, FasterPeersRankFirstAndBroadcastsGiveTheSample) {
  // A response to a broadcast uses the time since the broadcast.
  Request(std::nullopt, {C(1), C(2), C(3)});
  std::this_thread::sleep_for(30ms);
  Response(P(1), {C(1)});
  std::this_thread::sleep_for(60ms);
  Response(P(2), {C(2)});
  Response(P(3), {C(3)});
  auto peers = Peers();
  ASSERT_EQ(peers.size(), 3u);
  EXPECT_EQ(peers[0].Peer, P(1));
  EXPECT_EQ(peers[0].OptimizationRating, 1.0);
  EXPECT_LT(peers[1].OptimizationRating, 0.6);
  // P(3)'s sample is measured after P(2)'s, so it is not shorter: P(2), placed first, stays ahead.
  EXPECT_EQ(peers[1].Peer, P(2));
}

TEST_F(SessionPeerManagerTest, UnansweredWantsTimeOutUnlessCancelled) {
  cc::BlockOn(spm_->SetTimeoutDuration(50ms));
  Response(P(1), {});
  Response(P(2), {});
  Request(std::vector<ID>{P(1), P(2)}, {C(1)});
  // The block came from elsewhere for P(2)'s want: its time-out leaves no sample.
  cc::BlockOn(spm_->RecordCancels({C(1)}));
  Request(std::vector<ID>{P(1)}, {C(2)});
  ASSERT_TRUE(Eventually([&] {
    auto ps = Peers();
    return ps.size() == 2 && ps[0].OptimizationRating == 1.0;
  }));
  std::this_thread::sleep_for(150ms);
  auto ps = Peers();
  EXPECT_EQ(ps[0].Peer, P(1));
  EXPECT_EQ(ps[1].OptimizationRating, 0);
  EXPECT_EQ(tags_->Of(P(2), "bs-ses-42"), 5);
}

TEST_F(SessionPeerManagerTest, TheListHoldsAtMost32PeersWithOptimizedOnesFirst) {
  Request(std::nullopt, {C(1)});
  for (int i = 0; i < 40; ++i) Response(P(i), i < 3 ? std::vector<Cid>{C(1)} : std::vector<Cid>{});
  auto peers = Peers();
  ASSERT_EQ(peers.size(), maxOptimizedPeers);
  for (int i = 0; i < 3; ++i) EXPECT_GT(peers[i].OptimizationRating, 0) << i;
  for (size_t i = 3; i < peers.size(); ++i) EXPECT_EQ(peers[i].OptimizationRating, 0) << i;
}

// Many asks for a search while one runs (a burst of disconnections, ticks) make one search
// now and one after it, for the newest ask; never a search each.
TEST(SessionPeerManagerSearches, AtMostOneRunsAndTheAsksWhileItRunsMergeIntoOneAfter) {
  auto [ctx, cancel] = cc::WithCancel(cc::Background());
  auto px = cc::Process::New();
  auto finder = std::make_shared<HeldFinder>();
  auto spm = SessionPeerManager::New(ctx, 7, nullptr, finder, px);
  spm->FindMorePeers(ctx, C(0));
  for (int i = 1; i < 50; ++i) spm->FindMorePeers(ctx, C(i));
  ASSERT_TRUE(Eventually([&] { return finder->Asked().size() == 1; }));
  EXPECT_EQ(finder->Asked()[0], C(0));
  EXPECT_EQ(spm->SearchesStarted(), 1u);
  finder->EndAll();
  ASSERT_TRUE(Eventually([&] { return finder->Asked().size() == 2; }));
  EXPECT_EQ(finder->Asked()[1], C(49));
  finder->EndAll();
  // Nothing waits any more: the next ask starts a search of its own.
  ASSERT_TRUE(Eventually([&] { return spm->SearchesStarted() == 2; }));
  auto idle = [&] {
    spm->FindMorePeers(ctx, C(60));
    return finder->Asked().size() >= 3;
  };
  ASSERT_TRUE(Eventually(idle));
  EXPECT_EQ(finder->Asked()[2], C(60));
  // The polling above may have merged one more ask behind that search: it must end too, or
  // the process's close waits for it for good.
  finder->Finish();
  cancel();
  (void)px->Close();
}

}  // namespace
}  // namespace ipfs::bitswap::sessionpeermanager

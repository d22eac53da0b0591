// A session against recording collaborators: live-want limits, targeted and broadcast wants,
// receiving wanted, queued and duplicate blocks, idle rebroadcasts with a growing wait, and the
// periodic search that stops once nothing is live.
#include "ipfs/bitswap/session/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <atomic>
#include <unordered_map>
#include <thread>

#include "platform/concurrency/executor.h"

namespace ipfs::bitswap::session {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Cid C(int i) { return Block(platform::Bytes{uint8_t(i), uint8_t(i >> 8), 13}).Cid(); }
Block B(int i) { return Block(platform::Bytes{uint8_t(i), uint8_t(i >> 8), 13}); }
ID P(int i) { return ID::FromRaw("p" + std::to_string(i)); }

template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

struct Wm final : sessiondata::WantManager {
  struct Call {
    bool cancel;
    std::vector<Cid> ks;
    std::vector<ID> peers;
    Clock::time_point at;
  };
  cc::Mutex mu;
  std::vector<Call> calls GUARDED_BY(mu);
  cc::Task<void> WantBlocks(cc::Context, std::vector<Cid> ks, std::vector<ID> peers, uint64_t) override {
    cc::ScopedLock l(mu);
    calls.push_back({false, std::move(ks), std::move(peers), Clock::now()});
    co_return;
  }
  cc::Task<void> CancelWants(cc::Context, std::vector<Cid> ks, std::vector<ID> peers, uint64_t) override {
    cc::ScopedLock l(mu);
    calls.push_back({true, std::move(ks), std::move(peers), Clock::now()});
    co_return;
  }
  std::vector<Call> Calls() {
    cc::ScopedLock l(mu);
    return calls;
  }
};

struct Pm final : sessiondata::PeerManager {
  cc::Mutex mu;
  std::vector<sessiondata::OptimizedPeer> peers GUARDED_BY(mu);
  std::vector<Cid> searched GUARDED_BY(mu);
  std::vector<std::pair<ID, std::vector<Cid>>> responses GUARDED_BY(mu);
  void FindMorePeers(const cc::Context&, const Cid& c) override {
    cc::ScopedLock l(mu);
    searched.push_back(c);
  }
  cc::Task<std::vector<sessiondata::OptimizedPeer>> GetOptimizedPeers() override {
    cc::ScopedLock l(mu);
    co_return peers;
  }
  cc::Task<void> RecordCancels(std::vector<Cid>) override { co_return; }
  cc::Task<void> RecordPeerRequests(std::optional<std::vector<ID>>, std::vector<Cid>) override { co_return; }
  cc::Task<void> RecordPeerResponse(ID p, std::vector<Cid> ks) override {
    cc::ScopedLock l(mu);
    responses.emplace_back(std::move(p), std::move(ks));
    co_return;
  }
  // As the session's real peer manager does; `keepRemoved` leaves the peer listed, as a
  // removal not yet handled by that manager's loop would.
  bool keepRemoved = false;
  std::vector<ID> removed GUARDED_BY(mu);
  cc::Task<void> RemovePeer(ID p) override {
    cc::ScopedLock l(mu);
    removed.push_back(p);
    if (!keepRemoved) std::erase_if(peers, [&](const sessiondata::OptimizedPeer& o) { return o.Peer == p; });
    co_return;
  }
  size_t Searches() {
    cc::ScopedLock l(mu);
    return searched.size();
  }
  // Peers of the session beyond the ranked list it is handed (the real manager hands out the
  // fastest 32 only).
  std::vector<ID> unranked GUARDED_BY(mu);
  cc::Task<bool> HasPeer(ID p) override {
    cc::ScopedLock l(mu);
    const bool ranked = std::any_of(peers.begin(), peers.end(), [&](const auto& o) { return o.Peer == p; });
    co_return ranked || std::find(unranked.begin(), unranked.end(), p) != unranked.end();
  }
};

class SessionTest : public ::testing::Test {
 protected:
  void Start(std::chrono::steady_clock::duration initial = 24h, std::chrono::steady_clock::duration periodic = 24h) {
    Start(initial, FixedDelay(periodic));
  }
  void Start(std::chrono::steady_clock::duration initial, DelayFunc periodic) {
    std::tie(ctx_, cancel_) = cc::WithCancel(cc::Background());
    px_ = cc::Process::New();
    s_ = Session::New(ctx_, 1, wm_, pm_, *notif_, initial, std::move(periodic), px_, nullptr, offer_, {}, lacks_);
    if (!movesOn_) s_->SetMinWait(24h);
  }
  void TearDown() override {
    cancel_();
    (void)px_->Close();
    notif_->Shutdown();
  }
  cc::Chan<Block> Get(std::vector<Cid> ks) {
    auto r = cc::BlockOn(s_->GetBlocks(cc::Background(), std::move(ks)));
    EXPECT_TRUE(r.has_value());
    return *r;
  }
  size_t LiveSent() {
    size_t n = 0;
    for (const auto& c : wm_->Calls()) {
      if (!c.cancel) n += c.ks.size();
    }
    return n;
  }

  std::shared_ptr<Wm> wm_ = std::make_shared<Wm>();
  std::shared_ptr<Pm> pm_ = std::make_shared<Pm>();
  std::unique_ptr<notifications::PubSub> notif_ = notifications::New();
  cc::Context ctx_;
  cc::CancelFunc cancel_;
  std::shared_ptr<cc::Process> px_;
  std::shared_ptr<Session> s_;
  StoredOffer offer_;
  PeerLacks lacks_;
  // Whether wants move on at their deadlines; the tests of the other rules keep them where
  // they were given.
  bool movesOn_ = false;
};

std::vector<Cid> Range(int from, int to) {
  std::vector<Cid> out;
  for (int i = from; i < to; ++i) out.push_back(C(i));
  return out;
}

TEST_F(SessionTest, LiveWantsAre64WithoutPeersAnd128WithThem) {
  for (bool withPeer : {false, true}) {
    SCOPED_TRACE(withPeer);
    wm_ = std::make_shared<Wm>();
    if (withPeer) {
      cc::ScopedLock l(pm_->mu);
      pm_->peers = {{P(1), 1.0}};
    }
    Start();
    auto ch = Get(Range(0, 300));
    const size_t limit = withPeer ? 128 : 64;
    ASSERT_TRUE(Eventually([&] { return LiveSent() == limit; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(LiveSent(), limit);
    auto calls = wm_->Calls();
    EXPECT_EQ(calls[0].peers, withPeer ? std::vector<ID>{P(1)} : std::vector<ID>{});
    EXPECT_TRUE(s_->IsWanted(C(299)));
    // One wanted block frees one live place: the next queued CID goes out.
    cc::BlockOn(s_->ReceiveFrom(P(1), {C(0)}));
    ASSERT_TRUE(Eventually([&] { return LiveSent() == limit + 1; }));
    cancel_();
    (void)px_->Close();
  }
}

// A block taken from the store (its want had joined another session's): wanted CIDs are
// received and cancelled, others ignored; the peer's copy that comes after is this session's
// unique block, as it would have been without the store, and only a further copy is a
// duplicate.
TEST_F(SessionTest, BlocksTakenFromTheStoreAreReceivedAndThePeersCopyStaysUnique) {
  Start();
  auto ch = Get(Range(0, 4));
  ASSERT_TRUE(Eventually([&] { return LiveSent() == 4; }));
  cc::BlockOn(s_->TakeStored({C(1), C(2), C(700)}));
  ASSERT_TRUE(Eventually([&] { return !s_->IsWanted(C(1)) && !s_->IsWanted(C(2)); }));
  EXPECT_TRUE(s_->IsWanted(C(0)));
  ASSERT_TRUE(Eventually([&] {
    for (const auto& c : wm_->Calls()) {
      if (c.cancel && c.ks == std::vector<Cid>{C(1), C(2)}) return true;
    }
    return false;
  }));
  // Taken twice: nothing more happens.
  cc::BlockOn(s_->TakeStored({C(1)}));
  cc::BlockOn(s_->ReceiveFrom(P(2), {C(1)}));
  ASSERT_TRUE(Eventually([&] { return s_->BlockCounts().unique == 1; }));
  cc::BlockOn(s_->ReceiveFrom(P(3), {C(1)}));
  ASSERT_TRUE(Eventually([&] { return s_->BlockCounts().duplicate == 1; }));
  EXPECT_EQ(s_->BlockCounts().unique, 1u);
  size_t cancels = 0;
  for (const auto& c : wm_->Calls()) cancels += c.cancel ? 1 : 0;
  EXPECT_EQ(cancels, 1u);
}

TEST_F(SessionTest, ReceivedBlocksAreAccountedOnceAndCancelled) {
  Start();
  auto ch = Get(Range(0, 100));
  ASSERT_TRUE(Eventually([&] { return LiveSent() == 64; }));
  // Unwanted CIDs reach nobody.
  cc::BlockOn(s_->ReceiveFrom(P(2), {C(500)}));
  // A live and a queued CID: both wanted, then cancelled.
  cc::BlockOn(s_->ReceiveFrom(P(2), {C(1), C(90)}));
  ASSERT_TRUE(Eventually([&] { return s_->BlockCounts().unique == 2; }));
  // The block is counted before the session's own task drops it from the wants.
  EXPECT_TRUE(Eventually([&] { return !s_->IsWanted(C(90)); }));
  // The second arrival is a duplicate and is reported, not wanted again.
  cc::BlockOn(s_->ReceiveFrom(P(3), {C(1)}));
  ASSERT_TRUE(Eventually([&] { return s_->BlockCounts().duplicate == 1; }));
  ASSERT_TRUE(Eventually([&] {
    cc::ScopedLock l(pm_->mu);
    return pm_->responses.size() == 2;
  }));
  {
    cc::ScopedLock l(pm_->mu);
    EXPECT_EQ(pm_->responses[0].second, (std::vector<Cid>{C(1), C(90)}));
  }
  bool cancelled = false;
  for (const auto& c : wm_->Calls()) {
    if (c.cancel && c.ks == std::vector<Cid>{C(1), C(90)}) cancelled = true;
  }
  EXPECT_TRUE(cancelled);
  // The measured average covers the one live CID over the two wanted.
  EXPECT_GE(cc::BlockOn(s_->GetAverageLatency()).count(), 0);
  cancel_();
  EXPECT_EQ(cc::BlockOn(s_->GetAverageLatency()), std::chrono::milliseconds(-1));
}

// A copy dropped on arrival (it came before anyone wanted it) reached no getter: the want it
// would satisfy stays live and uncancelled until a stored copy comes.
TEST_F(SessionTest, ABlockThatWasNotStoredLeavesItsWantLive) {
  Start();
  auto ch = Get(Range(0, 4));
  ASSERT_TRUE(Eventually([&] { return LiveSent() == 4; }));
  auto cancelledOf = [&](const Cid& k) {
    for (const auto& c : wm_->Calls()) {
      if (c.cancel && std::find(c.ks.begin(), c.ks.end(), k) != c.ks.end()) return true;
    }
    return false;
  };
  cc::BlockOn(s_->ReceiveFrom(P(1), {C(1)}, {}));
  // Handled in order: once the stored C(2) is taken, the C(1) before it was handled too.
  cc::BlockOn(s_->ReceiveFrom(P(1), {C(2)}, {C(2)}));
  ASSERT_TRUE(Eventually([&] { return !s_->IsWanted(C(2)); }));
  ASSERT_TRUE(Eventually([&] { return cancelledOf(C(2)); }));
  EXPECT_TRUE(s_->IsWanted(C(1)));
  EXPECT_FALSE(cancelledOf(C(1)));
  cc::BlockOn(s_->ReceiveFrom(P(2), {C(1)}, {C(1)}));
  ASSERT_TRUE(Eventually([&] { return !s_->IsWanted(C(1)); }));
  EXPECT_TRUE(Eventually([&] { return cancelledOf(C(1)); }));
}

TEST_F(SessionTest, IdleRebroadcastsWaitLongerEachTimeAndSearchOnce) {
  // The waits the loop arms, as it arms them: the rule itself, not clock readings.
  auto armed = std::make_shared<cc::Mutex>();
  auto delays = std::make_shared<std::vector<std::chrono::steady_clock::duration>>();
  std::tie(ctx_, cancel_) = cc::WithCancel(cc::Background());
  px_ = cc::Process::New();
  s_ = Session::New(ctx_, 1, wm_, pm_, *notif_, 20ms, FixedDelay(24h), px_,
                    [armed, delays](std::chrono::steady_clock::duration d) {
                      cc::ScopedLock l(*armed);
                      delays->push_back(d);
                    });
  s_->SetMinWait(24h);
  auto ch = Get(Range(0, 3));
  auto armedSoFar = [&] {
    cc::ScopedLock l(*armed);
    return *delays;
  };
  // The wait armed when the session starts is armed again at the initial delay when the wants
  // arrive (a slow run sees both); the quiet ticks count from the last of those.
  size_t first = 0;
  ASSERT_TRUE(Eventually([&] {
    const auto d = armedSoFar();
    first = 0;
    while (first + 1 < d.size() && d[first + 1] == 20ms) ++first;
    return d.size() >= first + 4;
  }));
  // After each quiet tick the next wait is the initial delay times one plus the quiet ticks
  // before it: 1, 2, 3, 4 times.
  const auto d = armedSoFar();
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(d[first + i], int(i + 1) * 20ms) << i;
  // Every tick rebroadcast the live wants; providers were searched for once.
  size_t wants = 0;
  for (const auto& c : wm_->Calls()) wants += !c.cancel;
  EXPECT_GE(wants, 5u);  // the first wants and at least four idle rebroadcasts
  EXPECT_EQ(pm_->Searches(), 1u);
}

// Once a latency is measured the idle wait is the base tick delay plus three average latencies,
// times one plus the quiet ticks in a row (the initial delay, a day here, no longer applies).
TEST_F(SessionTest, AfterALatencyIsKnownTheIdleWaitFollowsIt) {
  Start(24h);
  cc::BlockOn(s_->SetBaseTickDelay(30ms));
  auto ch = Get({C(1), C(2)});
  ASSERT_TRUE(Eventually([&] { return LiveSent() == 2; }));
  std::this_thread::sleep_for(60ms);
  cc::BlockOn(s_->ReceiveFrom(P(1), {C(1)}));
  std::chrono::nanoseconds avg{0};
  ASSERT_TRUE(Eventually([&] { return (avg = cc::BlockOn(s_->GetAverageLatency())) >= 60ms; }));
  const auto base = 30ms + 3 * avg;

  // The idle rebroadcasts of the one want still live, after the received block's cancel.
  std::vector<Clock::time_point> at;
  ASSERT_TRUE(Eventually(
      [&] {
        at.clear();
        bool afterCancel = false;
        for (const auto& c : wm_->Calls()) {
          if (c.cancel && c.ks == std::vector<Cid>{C(1)}) {
            afterCancel = true;
            at.push_back(c.at);
          } else if (afterCancel && !c.cancel && c.ks == std::vector<Cid>{C(2)}) {
            at.push_back(c.at);
          }
        }
        return at.size() >= 4;
      },
      60s));
  // Waits of 1, 1, 2 times the base (lower bounds: a loaded machine only adds).
  const int factors[] = {1, 1, 2};
  for (int i = 0; i < 3; ++i) EXPECT_GE(at[i + 1] - at[i], factors[i] * base - 5ms) << i;
}

TEST_F(SessionTest, PeriodicSearchStopsOnceNothingIsLive) {
  // The first search comes late enough for the want to be live by then even on a loaded
  // machine: a search that finds nothing live stops for good, which is the rule under test.
  auto first = std::make_shared<std::atomic<bool>>(true);
  Start(24h, [first]() -> std::chrono::steady_clock::duration {
    if (first->exchange(false)) return 2s;
    return 40ms;
  });
  auto ch = Get({C(1)});
  ASSERT_TRUE(Eventually([&] { return pm_->Searches() >= 2; }));
  cc::BlockOn(s_->ReceiveFrom(P(1), {C(1)}));
  std::this_thread::sleep_for(100ms);
  const size_t after = pm_->Searches();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(pm_->Searches(), after);
}

// With two peers known, every live want goes to exactly one of them, half to each; a want
// freed by a block goes to the peer with fewer live wants, so the one that answers gets more.
// A CID asked for again while live is not asked for again.
TEST_F(SessionTest, WithTwoPeersEachWantGoesToOneOfThemTheLessLoadedFirst) {
  {
    cc::ScopedLock l(pm_->mu);
    pm_->peers = {{P(1), 1.0}, {P(2), 0.5}};
  }
  Start();
  auto ch = Get(Range(0, 300));
  ASSERT_TRUE(Eventually([&] { return LiveSent() == 128; }));
  std::unordered_map<Cid, std::vector<ID>> askedOf;
  auto tally = [&] {
    askedOf.clear();
    for (const auto& c : wm_->Calls()) {
      if (c.cancel) continue;
      EXPECT_EQ(c.peers.size(), 1u);
      for (const Cid& k : c.ks) askedOf[k].insert(askedOf[k].end(), c.peers.begin(), c.peers.end());
    }
  };
  tally();
  size_t ofP1 = 0;
  for (const auto& [k, ps] : askedOf) {
    ASSERT_EQ(ps.size(), 1u);
    ofP1 += ps[0] == P(1) ? 1 : 0;
  }
  EXPECT_EQ(ofP1, 64u);
  // P(2) answers 8 of its wants: the 8 refills go to it, which then holds as many as P(1).
  std::vector<Cid> fromP2;
  for (const auto& [k, ps] : askedOf) {
    if (ps[0] == P(2) && fromP2.size() < 8) fromP2.push_back(k);
  }
  cc::BlockOn(s_->ReceiveFrom(P(2), fromP2));
  ASSERT_TRUE(Eventually([&] { return LiveSent() == 136; }));
  auto calls = wm_->Calls();
  std::vector<Cid> refill;
  for (const auto& c : calls) {
    if (!c.cancel && std::find(c.ks.begin(), c.ks.end(), C(128)) != c.ks.end()) {
      EXPECT_EQ(c.peers, std::vector<ID>{P(2)});
      refill = c.ks;
    }
  }
  EXPECT_EQ(refill.size(), 8u);
  // A live CID asked for again: nothing more goes out.
  auto again = Get({C(130)});
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(LiveSent(), 136u);
  tally();
  for (const auto& [k, ps] : askedOf) EXPECT_EQ(ps.size(), 1u);
}

// The peer each CID was last asked of (empty: asked of every peer), by the wants sent so far.
std::unordered_map<Cid, std::vector<ID>> LastAskedOf(const std::vector<Wm::Call>& calls) {
  std::unordered_map<Cid, std::vector<ID>> out;
  for (const auto& c : calls) {
    if (c.cancel) continue;
    for (const Cid& k : c.ks) out[k] = c.peers;
  }
  return out;
}

// A peer that leaves its wants unanswered past their deadlines through a whole idle wait (dead,
// or lacking the blocks) is given no new wants until it answers again; without that it kept
// half of every new batch for the rest of the fetch. Wants still inside their deadline are
// not asked of every peer at the idle tick: their peer is still serving the wants before them.
TEST(SessionWants, APeerSilentPastItsDeadlinesThroughAnIdleTickGetsNoNewWantsUntilItAnswers) {
  const auto t = Clock::time_point{} + 1000h;
  const std::vector<sessiondata::OptimizedPeer> both = {{P(1), 1.0}, {P(2), 1.0}};
  sessionWants sw;
  sw.GetNextWants(10, {C(0), C(1), C(2), C(3)});
  auto given = sw.AssignPeers(both, {C(0), C(1), C(2), C(3)}, t);
  ASSERT_EQ(given.size(), 2u);
  EXPECT_EQ(given[0].Keys, (std::vector<Cid>{C(0), C(2)}));
  EXPECT_EQ(given[1].Keys, (std::vector<Cid>{C(1), C(3)}));
  sw.PeerAnswered(P(1), {C(0)});
  sw.BlocksReceived({C(0)}, false, P(1), t + 10ms);
  // An idle tick before any deadline: nothing is asked of every peer, no one is held back.
  EXPECT_TRUE(sw.PrepareBroadcast(t + 20ms).empty());
  EXPECT_FALSE(sw.HeldBack(P(2)));
  // Past them: every live want goes to every peer, and both peers are held back.
  auto live = sw.PrepareBroadcast(t + 1h);
  std::sort(live.begin(), live.end());
  std::vector<Cid> want = {C(1), C(2), C(3)};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(live, want);
  EXPECT_TRUE(sw.HeldBack(P(1)));
  EXPECT_TRUE(sw.HeldBack(P(2)));
  // P(1) answers one of the rebroadcast wants: new wants all go to it, none to P(2).
  sw.PeerAnswered(P(1), {C(2)});
  sw.BlocksReceived({C(2)}, false, P(1), t + 1h + 10ms);
  auto next = sw.GetNextWants(20, {C(10), C(11), C(12), C(13), C(14)});
  for (const auto& r : sw.AssignPeers(both, next, t + 1h + 20ms)) EXPECT_EQ(r.Peers, std::vector<ID>{P(1)});
  EXPECT_EQ(sw.LiveWantsOf(P(2)), 0u);
  // P(2) answers at last: it is given wants again, the less loaded of the two.
  sw.PeerAnswered(P(2), {C(1)});
  sw.BlocksReceived({C(1)}, false, P(2), t + 1h + 30ms);
  next = sw.GetNextWants(20, {C(20)});
  auto last = sw.AssignPeers(both, next, t + 1h + 40ms);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].Peers, std::vector<ID>{P(2)});
}

// A peer whose last connection ended: none of the session's wants stays given to it. Its
// live wants go at once to the other peer, or to every peer once no other is left, and it is
// left out even while its peer manager still lists it.
TEST_F(SessionTest, APeerThatDisconnectsKeepsNoWants) {
  for (bool listedStill : {false, true}) {
    SCOPED_TRACE(listedStill);
    wm_ = std::make_shared<Wm>();
    pm_ = std::make_shared<Pm>();
    pm_->keepRemoved = listedStill;
    {
      cc::ScopedLock l(pm_->mu);
      pm_->peers = {{P(1), 1.0}, {P(2), 1.0}};
    }
    Start();
    auto ch = Get(Range(0, 400));
    ASSERT_TRUE(Eventually([&] { return LiveSent() == 128; }));
    s_->PeerDisconnected(P(2));
    ASSERT_TRUE(Eventually([&] { return LiveSent() == 192; }));
    auto asked = LastAskedOf(wm_->Calls());
    ASSERT_EQ(asked.size(), 128u);
    for (const auto& [k, ps] : asked) EXPECT_EQ(ps, std::vector<ID>{P(1)});
    {
      cc::ScopedLock l(pm_->mu);
      EXPECT_EQ(pm_->removed, std::vector<ID>{P(2)});
    }
    // Refills go to P(1) alone.
    std::vector<Cid> some;
    for (const auto& [k, ps] : asked) {
      if (some.size() < 4) some.push_back(k);
    }
    cc::BlockOn(s_->ReceiveFrom(P(1), some));
    ASSERT_TRUE(Eventually([&] { return LiveSent() == 196; }));
    EXPECT_EQ(wm_->Calls().back().peers, std::vector<ID>{P(1)});
    // The last peer goes too: every live want is asked of every peer.
    s_->PeerDisconnected(P(1));
    ASSERT_TRUE(Eventually([&] { return LiveSent() == 324; }));
    asked = LastAskedOf(wm_->Calls());
    size_t live = 0;
    for (const auto& [k, ps] : asked) {
      if (!s_->IsWanted(k)) continue;
      ++live;
      EXPECT_TRUE(ps.empty());
    }
    EXPECT_EQ(live, 128u);
    cancel_();
    (void)px_->Close();
  }
}

// Every session hears of every departure. One of a stranger (never found for the session,
// never asked, never a sender) leaves the session as it was and starts no search; one of its
// own peers starts one.
TEST_F(SessionTest, OnlyTheDepartureOfOneOfItsOwnPeersStartsASearch) {
  {
    cc::ScopedLock l(pm_->mu);
    pm_->peers = {{P(1), 1.0}};
  }
  Start();
  auto ch = Get(Range(0, 10));
  ASSERT_TRUE(Eventually([&] { return LiveSent() == 10; }));
  const size_t searches = pm_->Searches();
  const size_t calls = wm_->Calls().size();
  for (int i = 100; i < 150; ++i) s_->PeerDisconnected(P(i));
  s_->PeerDisconnected(P(1));
  // Handled in order: by the time P(1)'s search is asked for, the strangers' are all done.
  ASSERT_TRUE(Eventually([&] { return pm_->Searches() == searches + 1; }));
  {
    cc::ScopedLock l(pm_->mu);
    EXPECT_EQ(pm_->removed, std::vector<ID>{P(1)});
  }
  // The wants given to P(1) went again to every peer, once.
  ASSERT_TRUE(Eventually([&] { return wm_->Calls().size() > calls; }));
  EXPECT_EQ(pm_->Searches(), searches + 1);
}

// A peer of the session that is not among the ranked peers it is handed is still one of its
// own: its departure takes it out of the peer set and starts a search. A stranger's departure
// holds nothing back.
TEST_F(SessionTest, TheDepartureOfAPeerBeyondTheRankedListIsOneOfItsOwn) {
  {
    cc::ScopedLock l(pm_->mu);
    for (int i = 1; i <= 32; ++i) pm_->peers.push_back({P(i), 1.0});
    pm_->unranked = {P(40)};
  }
  Start();
  auto ch = Get(Range(0, 10));
  ASSERT_TRUE(Eventually([&] { return LiveSent() == 10; }));
  const size_t searches = pm_->Searches();
  for (int i = 100; i < 150; ++i) s_->PeerDisconnected(P(i));
  s_->PeerDisconnected(P(40));
  ASSERT_TRUE(Eventually([&] { return pm_->Searches() == searches + 1; }));
  cc::ScopedLock l(pm_->mu);
  EXPECT_EQ(pm_->removed, std::vector<ID>{P(40)});
}

// However many peers are held back, the set keeps at most a bounded number of them.
TEST(SessionWants, HeldBackPeersAreBounded) {
  sessionWants sw;
  for (int i = 0; i < 5000; ++i) sw.HoldBack(P(i));
  size_t held = 0;
  for (int i = 0; i < 5000; ++i) held += sw.HeldBack(P(i));
  EXPECT_LE(held, 1024u);
  EXPECT_TRUE(sw.HeldBack(P(4999))) << "the newest held back was not kept";
}

// A request can begin waiting for a block just after the block was handed out to the
// session's other requests. It gets the block from the store, not by a second fetch: asked
// for while the want is live, the block is handed out again when it comes; asked for after
// it came, at once. Only what the store lacks is asked for again.
TEST_F(SessionTest, ARequestThatMissedItsBlockGetsItFromTheStore) {
  auto offered = std::make_shared<std::vector<std::vector<Cid>>>();
  auto mu = std::make_shared<cc::Mutex>();
  offer_ = [this, offered, mu](std::vector<Cid> ks) -> cc::Task<std::vector<Cid>> {
    std::vector<Cid> missing;
    {
      cc::ScopedLock l(*mu);
      offered->push_back(ks);
    }
    for (const Cid& k : ks) {
      if (k == C(1)) {
        notif_->Publish(B(1));
      } else {
        missing.push_back(k);
      }
    }
    co_return missing;
  };
  auto offers = [&] {
    cc::ScopedLock l(*mu);
    return *offered;
  };
  Start();
  auto first = Get({C(1), C(2)});
  ASSERT_TRUE(Eventually([&] { return LiveSent() == 2; }));
  auto joined = Get({C(1)});
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(LiveSent(), 2u);
  // The receive path's own publication came before the second request waited (not here).
  cc::BlockOn(s_->ReceiveFrom(P(1), {C(1)}));
  ASSERT_TRUE(Eventually([&] { return offers().size() == 1; }));
  EXPECT_EQ(offers()[0], std::vector<Cid>{C(1)});
  auto got = cc::BlockOn(cc::AsyncRecv(joined));
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.value.Cid(), C(1));
  // After it came: handed out at once, nothing on the wire.
  auto late = Get({C(1)});
  auto got2 = cc::BlockOn(cc::AsyncRecv(late));
  ASSERT_TRUE(got2.ok);
  EXPECT_EQ(got2.value.Cid(), C(1));
  EXPECT_EQ(offers().size(), 2u);
  // A received block the store lacks is asked for again.
  cc::BlockOn(s_->ReceiveFrom(P(1), {C(2)}));
  ASSERT_TRUE(Eventually([&] { return !s_->IsWanted(C(2)); }));
  auto again = Get({C(2)});
  ASSERT_TRUE(Eventually([&] { return LiveSent() == 3; }));
  EXPECT_EQ(offers().size(), 3u);
}

TEST(SessionWants, QueueAndLiveBookkeeping) {
  sessionWants sw;
  auto live = sw.GetNextWants(2, {C(1), C(2), C(3)});
  EXPECT_EQ(live, (std::vector<Cid>{C(1), C(2)}));
  // Cancelling leaves live wants alone; only queued ones go.
  sw.CancelPending({C(1), C(3)});
  EXPECT_TRUE(sw.IsWanted(C(1)));
  EXPECT_FALSE(sw.IsWanted(C(3)));
  auto [wanted, lat] = sw.BlocksReceived({C(1), C(9)});
  EXPECT_EQ(wanted, std::vector<Cid>{C(1)});
  EXPECT_EQ(sw.FilterInteresting({C(9), C(1), C(2)}), (std::vector<Cid>{C(1), C(2)}));
  EXPECT_EQ(sw.RandomLiveWant(), C(2));
  // Wanted again while live: not queued a second time, so once its block came it is not
  // asked for again.
  EXPECT_TRUE(sw.GetNextWants(1, {C(2)}).empty());
  sw.BlocksReceived({C(2)});
  EXPECT_FALSE(sw.IsWanted(C(2)));
  EXPECT_EQ(sw.GetNextWants(5, {}), std::vector<Cid>{});
  // Peers given live wants: the less loaded first, the earlier on a tie; a received block
  // frees its peer's place.
  auto more = sw.GetNextWants(5, {C(4), C(5), C(6)});
  EXPECT_EQ(more, (std::vector<Cid>{C(4), C(5), C(6)}));
  auto reqs = sw.AssignPeers({{P(1), 1.0}, {P(2), 0.0}}, more);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Peers, std::vector<ID>{P(1)});
  EXPECT_EQ(reqs[0].Keys, (std::vector<Cid>{C(4), C(6)}));
  EXPECT_EQ(reqs[1].Keys, std::vector<Cid>{C(5)});
  sw.BlocksReceived({C(4), C(6)});
  EXPECT_EQ(sw.LiveWantsOf(P(1)), 0u);
  EXPECT_EQ(sw.LiveWantsOf(P(2)), 1u);
  // A peer held back (gone, or silent through an idle wait) gives up its live wants and takes
  // no new ones until it answers; with every peer held back the wants are broadcast (a request
  // without peers, last).
  EXPECT_EQ(sw.HoldBack(P(2)), std::vector<Cid>{C(5)});
  EXPECT_EQ(sw.LiveWantsOf(P(2)), 0u);
  EXPECT_EQ(sw.GetNextWants(5, {C(7)}), std::vector<Cid>{C(7)});
  reqs = sw.AssignPeers({{P(1), 1.0}, {P(2), 1.0}}, {C(5), C(7)});
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Peers, std::vector<ID>{P(1)});
  EXPECT_EQ(reqs[0].Keys, (std::vector<Cid>{C(5), C(7)}));
  EXPECT_EQ(sw.PrepareBroadcast(Clock::now() + 1h).size(), 2u);
  EXPECT_TRUE(sw.HeldBack(P(1)));
  EXPECT_EQ(sw.LiveWantsOf(P(1)), 0u);
  reqs = sw.AssignPeers({{P(1), 1.0}, {P(2), 1.0}}, {C(7)});
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].Peers.empty());
  sw.PeerAnswered(P(2));
  reqs = sw.AssignPeers({{P(1), 1.0}, {P(2), 1.0}}, {C(7)});
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Peers, std::vector<ID>{P(2)});
  sw.BlocksReceived({C(5), C(7)});
  cidQueue q;
  q.Push(C(1));
  q.Push(C(2));
  q.Push(C(1));
  q.Remove(C(1));
  EXPECT_EQ(q.Len(), 1u);
  EXPECT_EQ(q.Pop(), C(2));
  EXPECT_FALSE(q.Pop().Defined());
}


// ---- the scheduling of wants, on the bookkeeping itself (times given, no clock read) ----

// Every node that sees the same co-fetchers names the same owner for a block, whichever of
// them computes it, and the owners share the blocks about evenly.
TEST(SessionScheduling, EveryCoFetcherNamesTheSameOwnerAndTheBlocksSpread) {
  const std::vector<ID> nodes = {P(1), P(2), P(3), P(4)};
  std::unordered_map<ID, int, p2p::core::peer::IDHash> owned;
  constexpr int kBlocks = 2000;
  for (int i = 0; i < kBlocks; ++i) {
    std::optional<ID> agreed;
    for (const ID& self : nodes) {
      std::vector<ID> others;
      for (const ID& o : nodes) {
        if (o != self) others.push_back(o);
      }
      const ID owner = sessionWants::Owner(C(i), self, others);
      if (!agreed) agreed = owner;
      ASSERT_EQ(owner, *agreed) << "block " << i << " seen from " << self.raw();
    }
    owned[*agreed]++;
  }
  for (const ID& n : nodes) EXPECT_GT(owned[n], kBlocks / 4 * 8 / 10) << n.raw();
}

// A small swarm as one node sees it: itself (S), a holder that fetches nothing (H, it has sent
// blocks), two co-fetchers (F1, F2: they asked for blocks of the session) and a peer found but
// never heard from (G).
class Scheduling : public ::testing::Test {
 protected:
  void SetUp() override {
    sw_.SetSelf(S);
    // Blocks 1000 and up are the session's past: what the co-fetchers asked for, and what H sent.
    sw_.GetNextWants(10, {C(1000), C(1001)});
    sw_.AssignPeers({{H, 1.0}}, {C(1000), C(1001)}, t0_);
    sw_.PeerAnswered(H, {C(1000), C(1001)});
    sw_.BlocksReceived({C(1000), C(1001)}, false, H, t0_ + 10ms);
    ASSERT_TRUE(sw_.NotePeerWants(F1, {C(1000)}));
    ASSERT_TRUE(sw_.NotePeerWants(F2, {C(999), C(1001)}));
    EXPECT_FALSE(sw_.NotePeerWants(G, {C(999)})) << "a want for nothing of the session";
  }
  // The first CID from `from` on whose owner among S, F1 and F2 is `owner`.
  Cid OwnedBy(const ID& owner, int from = 0) {
    for (int i = from;; ++i) {
      if (sessionWants::Owner(C(i), S, {F1, F2}) == owner) return C(i);
    }
  }
  std::vector<sessiondata::OptimizedPeer> Listed() const { return {{H, 1.0}, {G, 0}}; }
  // `sw` wanted block 1000 and got it from H.
  void ReceivedFromH(sessionWants& sw) const {
    sw.GetNextWants(10, {C(1000)});
    sw.AssignPeers({}, {C(1000)}, t0_);
    sw.PeerAnswered(H, {C(1000)});
    sw.BlocksReceived({C(1000)}, false, H, t0_);
  }
  // The same, and F1 and F2 asked this node for that block: both are co-fetchers.
  void ReceivedFromHAskedByCofetchers(sessionWants& sw) const {
    ReceivedFromH(sw);
    sw.NotePeerWants(F1, {C(1000)});
    sw.NotePeerWants(F2, {C(1000)});
  }
  static std::unordered_map<Cid, ID> GivenTo(const std::vector<sessiondata::PartialRequest>& reqs) {
    std::unordered_map<Cid, ID> out;
    for (const auto& r : reqs) {
      for (const Cid& k : r.Keys) out[k] = r.Peers.empty() ? ID() : r.Peers.at(0);
    }
    return out;
  }

  const ID S = P(100), H = P(101), F1 = P(102), F2 = P(103), G = P(104);
  const Clock::time_point t0_ = Clock::time_point{} + 1000h;
  sessionWants sw_;
};

// Which peer a new want goes to: its owner when that is a co-fetcher; otherwise the holder;
// with the holder gone, a peer not heard from; without any peer the want is broadcast.
TEST_F(Scheduling, AWantGoesToItsOwnerOrElseTheHolderFirst) {
  const Cid ofF1 = OwnedBy(F1), ofF2 = OwnedBy(F2), mine = OwnedBy(S);
  struct Case {
    const char* what;
    Cid want;
    bool holderGone;
    ID expected;
  };
  const Case cases[] = {
      {"owned by a co-fetcher", ofF1, false, F1},
      {"owned by another co-fetcher", ofF2, false, F2},
      {"owned by no co-fetcher: the holder", mine, false, H},
      {"owned by none, the holder gone: a peer not heard from", mine, true, G},
      {"owned by a co-fetcher, the holder gone", ofF1, true, F1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sessionWants sw;
    sw.SetSelf(S);
    ReceivedFromHAskedByCofetchers(sw);
    if (c.holderGone) sw.HoldBack(H);
    sw.GetNextWants(10, {c.want});
    EXPECT_EQ(GivenTo(sw.AssignPeers(Listed(), {c.want}, t0_)).at(c.want), c.expected);
  }
  sessionWants lone;
  lone.GetNextWants(10, {C(1)});
  auto reqs = lone.AssignPeers({}, {C(1)}, t0_);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].Peers.empty());
}

// A peer not heard from is asked for a few blocks at a time beside the holder, not for its
// share of a batch: a fetch that met an empty peer would otherwise park half its wants there.
// Once it has sent a block it shares the wants by load like the holder.
TEST_F(Scheduling, APeerNotHeardFromIsGivenAFewWantsAtATime) {
  std::vector<Cid> mine;
  for (int i = 0; mine.size() < 8; ++i) {
    if (sessionWants::Owner(C(i), S, {F1, F2}) == S) mine.push_back(C(i));
  }
  sw_.GetNextWants(20, mine);
  auto given = GivenTo(sw_.AssignPeers(Listed(), mine, t0_));
  EXPECT_EQ(sw_.LiveWantsOf(G), kProbeWants);
  EXPECT_EQ(sw_.LiveWantsOf(H), mine.size() - kProbeWants);
  Cid fromG;
  for (const auto& [k, p] : given) {
    if (p == G) fromG = k;
  }
  sw_.PeerAnswered(G, {fromG});
  sw_.BlocksReceived({fromG}, false, G, t0_ + 10ms);
  std::vector<Cid> more;
  for (int i = 100; more.size() < 6; ++i) {
    if (sessionWants::Owner(C(i), S, {F1, F2}) == S) more.push_back(C(i));
  }
  sw_.GetNextWants(20, more);
  sw_.AssignPeers(Listed(), more, t0_ + 10ms);
  EXPECT_LE(std::max(sw_.LiveWantsOf(G), sw_.LiveWantsOf(H)) - std::min(sw_.LiveWantsOf(G), sw_.LiveWantsOf(H)), 1u);
}

// Deadlines: a guess moves on after a few of the shortest round trips measured; a want at the
// holder after a few of the holder's own; each move cancels the want where it was and asks the
// next peer. Before the deadline nothing moves.
TEST_F(Scheduling, AWantMovesOnAtItsDeadlineAndIsCancelledWhereItWas) {
  // H's round trip: 10 ms (measured in SetUp). A want owned here, H held back: it goes to G.
  const Cid mine = OwnedBy(S);
  sw_.HoldBack(H);
  sw_.GetNextWants(10, {mine});
  ASSERT_EQ(GivenTo(sw_.AssignPeers(Listed(), {mine}, t0_)).at(mine), G);
  const auto guessWait = sw_.WaitFor(G);
  EXPECT_EQ(guessWait, std::max<Clock::duration>(kMinWait, kWaitRtts * 10ms));
  EXPECT_EQ(sw_.NextDeadline(), t0_ + guessWait);
  // H answers again (it is back): just before the deadline nothing moves.
  sw_.PeerAnswered(H);
  auto early = sw_.TakeExpired(Listed(), t0_ + guessWait - 1ms);
  EXPECT_TRUE(early.cancels.empty());
  EXPECT_TRUE(early.wants.empty());
  // At the deadline it leaves G for H.
  auto moves = sw_.TakeExpired(Listed(), t0_ + guessWait);
  ASSERT_EQ(moves.cancels.size(), 1u);
  EXPECT_EQ(moves.cancels[0].Peers, std::vector<ID>{G});
  EXPECT_EQ(moves.cancels[0].Keys, std::vector<Cid>{mine});
  ASSERT_EQ(moves.wants.size(), 1u);
  EXPECT_EQ(moves.wants[0].Peers, std::vector<ID>{H});
  EXPECT_EQ(sw_.LiveWantsOf(G), 0u);
  EXPECT_EQ(sw_.LiveWantsOf(H), 1u);
  // At H it waits a few of H's round trips from the move.
  EXPECT_EQ(sw_.NextDeadline(), t0_ + guessWait + sw_.WaitFor(H));
}

// The fault seen in a crowd: two fetchers that each waited for blocks asked of the other,
// while the holder that had them was never asked. A want at a co-fetcher that does not come
// moves to the holder; a want that no other peer can take stays where it is, with nothing
// sent.
TEST_F(Scheduling, AWantAtACoFetcherThatLacksTheBlockReachesTheHolder) {
  const Cid ofF1 = OwnedBy(F1);
  sw_.GetNextWants(10, {ofF1});
  ASSERT_EQ(GivenTo(sw_.AssignPeers(Listed(), {ofF1}, t0_)).at(ofF1), F1);
  // No want is at the holder: nothing to wait for, the deadline runs at once.
  const auto d = sw_.NextDeadline();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, t0_ + sw_.WaitFor(F1));
  auto moves = sw_.TakeExpired(Listed(), *d);
  ASSERT_EQ(moves.wants.size(), 1u);
  EXPECT_EQ(moves.wants[0].Peers, std::vector<ID>{H});
  EXPECT_EQ(moves.cancels.at(0).Peers, std::vector<ID>{F1});

  // One listed peer and nobody else: the want stays, nothing goes on the wire.
  sessionWants lone;
  lone.GetNextWants(10, {C(7)});
  lone.AssignPeers({{H, 1.0}}, {C(7)}, t0_);
  const auto at = lone.NextDeadline();
  ASSERT_TRUE(at.has_value());
  auto none = lone.TakeExpired({{H, 1.0}}, *at);
  EXPECT_TRUE(none.wants.empty());
  EXPECT_TRUE(none.cancels.empty());
  EXPECT_EQ(lone.LiveWantsOf(H), 1u);
  EXPECT_GT(*lone.NextDeadline(), *at);
}

// A peer that has asked this node for a block lacks it. In a crowd under load two fetchers
// each gave the other a want for the same block (one as its owner, the other as a guess once
// the seeder's deadline had passed) and both waited out long deadlines while the seeder and a
// finished fetcher, which held it, were not asked: the whole crowd stood still for seconds.
// Such a peer is never given the block's want while another may take it.
TEST_F(Scheduling, APeerThatAskedThisNodeForTheBlockIsNotAskedForIt) {
  const Cid ofF1 = OwnedBy(F1), mine = OwnedBy(S);
  struct Case {
    const char* what;
    Cid want;
    std::vector<ID> asked;  // the peers whose want for it this node holds
    ID expected;            // empty: broadcast
  };
  const Case cases[] = {
      {"its owner asked for it: the holder", ofF1, {F1}, H},
      {"another co-fetcher asked: still its owner", ofF1, {F2}, F1},
      {"the holder asked for it: a peer not heard from", mine, {H}, G},
      {"owner and holder asked: a peer not heard from", ofF1, {F1, H}, G},
      {"every peer asked: to every peer", ofF1, {F1, F2, H, G}, ID()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sessionWants sw;
    sw.SetSelf(S);
    const Cid want = c.want;
    const std::vector<ID> asked = c.asked;
    sw.SetPeerLacks([want, asked](const ID& p, const Cid& k) {
      return k == want && std::find(asked.begin(), asked.end(), p) != asked.end();
    });
    ReceivedFromHAskedByCofetchers(sw);
    sw.GetNextWants(10, {c.want});
    EXPECT_EQ(GivenTo(sw.AssignPeers(Listed(), {c.want}, t0_)).at(c.want), c.expected);
  }
}

// A want already at a peer that then asks this node for the same block moves on at once,
// long before its deadline, and is cancelled there; a want at it for another block stays.
TEST_F(Scheduling, AWantAtAPeerThatAsksForTheSameBlockMovesOnAtOnce) {
  std::vector<std::pair<ID, Cid>> asked;
  sw_.SetPeerLacks([&asked](const ID& p, const Cid& k) {
    return std::find(asked.begin(), asked.end(), std::make_pair(p, k)) != asked.end();
  });
  sw_.SetMinWait(24h);
  int first = 0;
  while (C(first) != OwnedBy(F1)) ++first;
  const Cid a = C(first), b = OwnedBy(F1, first + 1);
  sw_.GetNextWants(10, {a, b});
  auto given = GivenTo(sw_.AssignPeers(Listed(), {a, b}, t0_));
  ASSERT_EQ(given.at(a), F1);
  ASSERT_EQ(given.at(b), F1);
  const auto later = t0_ + 10ms;
  EXPECT_TRUE(sw_.TakeExpired(Listed(), later).cancels.empty()) << "nothing is due yet";
  asked.push_back({F1, a});
  sw_.NotePeerWants(F1, {a});
  EXPECT_EQ(sw_.PeerLacksBlocks(F1, {a}, later), 1u);
  EXPECT_EQ(sw_.PeerLacksBlocks(G, {a}, later), 0u) << "not at G";
  EXPECT_EQ(sw_.NextDeadline(), later);
  auto moves = sw_.TakeExpired(Listed(), later);
  ASSERT_EQ(moves.cancels.size(), 1u);
  EXPECT_EQ(moves.cancels[0].Peers, std::vector<ID>{F1});
  EXPECT_EQ(moves.cancels[0].Keys, std::vector<Cid>{a});
  ASSERT_EQ(moves.wants.size(), 1u);
  EXPECT_EQ(moves.wants[0].Peers, std::vector<ID>{H});
  EXPECT_EQ(sw_.LiveWantsOf(F1), 1u) << "the want for the other block stays";
  // A copy from F1 later is no sign that the move was early: its waits stay as they were.
  const auto before = sw_.WaitFor(F1);
  sw_.PeerAnswered(F1, {a});
  EXPECT_EQ(sw_.WaitFor(F1), before);
}

// A co-fetcher can have a block only once a holder has sent it, so while the holder is still
// serving wants sent earlier, a want at a co-fetcher waits for it (at most kMaxAnchorWait) and
// its deadline starts once the holder has answered a want sent no earlier. Without that, in a
// crowd's first seconds every such want moved to the holder, which then sent every block to
// every fetcher.
TEST_F(Scheduling, AWantAtACoFetcherWaitsWhileTheHolderIsBusyWithEarlierWants) {
  const std::vector<sessiondata::OptimizedPeer> onlyH = {{H, 1.0}};
  // H is slow (a second from a want's turn to its block): its own wants wait there for seconds.
  const Cid slow = OwnedBy(S, 3000);
  sw_.GetNextWants(10, {slow});
  ASSERT_EQ(GivenTo(sw_.AssignPeers(onlyH, {slow}, t0_ + 1h)).at(slow), H);
  sw_.BlocksReceived({slow}, false, H, t0_ + 1h + 2s);
  ASSERT_GT(sw_.WaitFor(H), 3s);

  const auto T = t0_ + 2h;
  const Cid mine = OwnedBy(S), ofF1 = OwnedBy(F1);
  sw_.GetNextWants(10, {mine, ofF1});
  ASSERT_EQ(GivenTo(sw_.AssignPeers(onlyH, {mine}, T)).at(mine), H);
  ASSERT_EQ(GivenTo(sw_.AssignPeers(onlyH, {ofF1}, T + 5ms)).at(ofF1), F1);
  // Past F1's own wait it is still there: the holder has not caught up with it.
  auto none = sw_.TakeExpired(onlyH, T + 5ms + sw_.WaitFor(F1) + 1ms);
  EXPECT_TRUE(none.cancels.empty());
  EXPECT_EQ(sw_.LiveWantsOf(F1), 1u);
  // H answers the want sent before F1's: F1's wait runs from that answer.
  const auto answerAt = T + 1s;
  sw_.BlocksReceived({mine}, false, H, answerAt);
  EXPECT_TRUE(sw_.TakeExpired(onlyH, answerAt + sw_.WaitFor(F1) - 1ms).cancels.empty());
  auto moved = sw_.TakeExpired(onlyH, answerAt + sw_.WaitFor(F1));
  ASSERT_EQ(moved.cancels.size(), 1u);
  EXPECT_EQ(moved.cancels[0].Peers, std::vector<ID>{F1});
  EXPECT_EQ(moved.wants.at(0).Peers, std::vector<ID>{H});
}

// The seeder's extra copies in a crowd of eight: a fetcher gave up on the co-fetcher that owns
// a block while that co-fetcher was sending it (its copy queued behind its uploads to the
// others), and asked the seeder too. A want at a peer that serves this node waits on evidence:
// each block of that peer's landing and each large message of its starting to arrive restart
// the wait; once the peer goes quiet the want moves on a wait after the last sign (for a
// co-fetcher, one more wait at most). A peer that has sent nothing of the session is a guess:
// a message of its gives no grace.
TEST_F(Scheduling, AWantAtAPeerThatKeepsDeliveringWaitsOnWhileItsBlocksArrive) {
  struct Case {
    const char* what;
    ID peer;
    bool served;     // it has sent blocks of the session before
    bool cofetcher;  // the want goes to it as the block's owner
  };
  const Case cases[] = {
      {"the owner, a co-fetcher that has served this node", F1, true, true},
      {"the holder", H, true, false},
      {"a co-fetcher that has sent nothing", F1, false, true},
      {"a peer not heard from", G, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sessionWants sw;
    sw.SetSelf(S);
    ReceivedFromHAskedByCofetchers(sw);
    // The holder alone is listed when it is the one asked, so that it takes every want.
    std::vector<sessiondata::OptimizedPeer> listed = Listed();
    if (c.peer == H) listed = {{H, 1.0}};
    if (c.peer == G) sw.HoldBack(H);
    const auto T = t0_ + 1h;
    if (c.served) {
      // It has answered a want of the session in 20 ms.
      const Cid before = c.cofetcher ? OwnedBy(F1, 4000) : OwnedBy(S, 4000);
      sw.GetNextWants(10, {before});
      ASSERT_EQ(GivenTo(sw.AssignPeers(listed, {before}, T - 1s)).at(before), c.peer);
      sw.PeerAnswered(c.peer, {before});
      sw.BlocksReceived({before}, false, c.peer, T - 1s + 20ms);
    }
    const Cid k = c.cofetcher ? OwnedBy(F1) : OwnedBy(S);
    sw.GetNextWants(10, {k});
    ASSERT_EQ(GivenTo(sw.AssignPeers(listed, {k}, T)).at(k), c.peer);
    const auto wait = sw.WaitFor(c.peer);
    ASSERT_EQ(sw.NextDeadline(), T + wait);
    // Just before the deadline a large message of the peer's begins to arrive.
    const auto arriving = T + wait - 1ms;
    sw.PeerSending(c.peer, arriving);
    auto atDeadline = sw.TakeExpired(listed, T + wait);
    if (!c.served) {
      ASSERT_EQ(atDeadline.cancels.size(), 1u) << "a guess moves on at its deadline";
      EXPECT_EQ(atDeadline.cancels[0].Peers, std::vector<ID>{c.peer});
      continue;
    }
    EXPECT_TRUE(atDeadline.cancels.empty()) << "its block may be the one arriving";
    EXPECT_EQ(sw.LiveWantsOf(c.peer), 1u);
    EXPECT_EQ(sw.NextDeadline(), arriving + wait);
    // That message brings another block of the session: the wait runs from its landing.
    const Cid other = c.cofetcher ? OwnedBy(F1, 4100) : OwnedBy(S, 4100);
    sw.GetNextWants(10, {other});
    ASSERT_EQ(GivenTo(sw.AssignPeers(listed, {other}, T)).at(other), c.peer);
    const auto landed = arriving + 150ms;
    sw.PeerAnswered(c.peer, {other});
    sw.BlocksReceived({other}, false, c.peer, landed);
    const auto waitNow = sw.WaitFor(c.peer);
    EXPECT_TRUE(sw.TakeExpired(listed, landed + waitNow - 1ms).cancels.empty());
    // Then nothing more comes from it: the want moves on a wait after the last sign.
    auto moved = sw.TakeExpired(listed, landed + waitNow);
    ASSERT_EQ(moved.cancels.size(), 1u);
    EXPECT_EQ(moved.cancels[0].Peers, std::vector<ID>{c.peer});
    EXPECT_EQ(moved.cancels[0].Keys, std::vector<Cid>{k});
  }
  // A co-fetcher that keeps sending other blocks may still be fetching this one: its grace is
  // one more wait, then the want goes to the holder, which has it.
  sessionWants sw;
  sw.SetSelf(S);
  ReceivedFromHAskedByCofetchers(sw);
  const auto T = t0_ + 1h;
  const Cid before = OwnedBy(F1, 4000), k = OwnedBy(F1);
  sw.GetNextWants(10, {before, k});
  sw.AssignPeers(Listed(), {before}, T - 1s);
  sw.PeerAnswered(F1, {before});
  sw.BlocksReceived({before}, false, F1, T - 1s + 20ms);
  ASSERT_EQ(GivenTo(sw.AssignPeers(Listed(), {k}, T)).at(k), F1);
  const auto wait = sw.WaitFor(F1);
  for (auto t = T; t < T + 3 * wait; t += wait / 4) sw.PeerSending(F1, t);
  EXPECT_EQ(sw.NextDeadline(), T + 2 * wait);
  EXPECT_TRUE(sw.TakeExpired(Listed(), T + 2 * wait - 1ms).cancels.empty());
  auto moved = sw.TakeExpired(Listed(), T + 2 * wait);
  ASSERT_EQ(moved.wants.size(), 1u);
  EXPECT_EQ(moved.wants[0].Peers, std::vector<ID>{H});
}

// A holder that keeps starting large messages but lands no block of the session (a body that
// never comes, or blocks of no session) holds a want one more wait at most: a message's start is
// a sign, not progress, and costs the peer a few bytes.
TEST_F(Scheduling, AHolderThatOnlyStartsMessagesHoldsAWantOneMoreWaitAtMost) {
  sessionWants sw;
  sw.SetSelf(S);
  ReceivedFromHAskedByCofetchers(sw);
  const std::vector<sessiondata::OptimizedPeer> onlyH = {{H, 1.0}};
  const auto T = t0_ + 1h;
  const Cid k = OwnedBy(S);
  sw.GetNextWants(10, {k});
  ASSERT_EQ(GivenTo(sw.AssignPeers(onlyH, {k}, T)).at(k), H);
  const auto wait = sw.WaitFor(H);
  for (auto t = T; t < T + 20 * wait; t += wait / 2) sw.PeerSending(H, t);
  EXPECT_EQ(sw.NextDeadline(), T + 2 * wait);
  EXPECT_TRUE(sw.TakeExpired(Listed(), T + 2 * wait - 1ms).cancels.empty());
  auto moved = sw.TakeExpired(Listed(), T + 2 * wait);
  ASSERT_EQ(moved.cancels.size(), 1u);
  EXPECT_EQ(moved.cancels[0].Peers, std::vector<ID>{H});
  EXPECT_EQ(moved.cancels[0].Keys, std::vector<Cid>{k});
}

// A holder that never catches up holds a co-fetcher's want back for kMaxAnchorWait at most.
TEST_F(Scheduling, AWantAtACoFetcherWaitsForTheHolderOnlySoLong) {
  const std::vector<sessiondata::OptimizedPeer> onlyH = {{H, 1.0}};
  // G answers in 10 ms (the session's shortest round trip), H takes 3 s.
  const Cid toG = OwnedBy(S, 2000), toH = OwnedBy(S, 2100);
  sw_.GetNextWants(10, {toG, toH});
  ASSERT_EQ(GivenTo(sw_.AssignPeers({{G, 0}}, {toG}, t0_ + 1h)).at(toG), G);
  sw_.BlocksReceived({toG}, false, G, t0_ + 1h + 10ms);
  ASSERT_EQ(GivenTo(sw_.AssignPeers(onlyH, {toH}, t0_ + 1h)).at(toH), H);
  sw_.BlocksReceived({toH}, false, H, t0_ + 1h + 3s);
  ASSERT_GT(sw_.WaitFor(H), kMaxAnchorWait);
  const auto sent = t0_ + 2h;
  const Cid busy = OwnedBy(S), ofF2 = OwnedBy(F2);
  ASSERT_NE(busy, toG);
  ASSERT_NE(busy, toH);
  sw_.GetNextWants(10, {busy, ofF2});
  ASSERT_EQ(GivenTo(sw_.AssignPeers(onlyH, {busy}, sent)).at(busy), H);
  ASSERT_EQ(GivenTo(sw_.AssignPeers(onlyH, {ofF2}, sent)).at(ofF2), F2);
  ASSERT_LT(sw_.WaitFor(F2), kMaxAnchorWait);
  EXPECT_TRUE(sw_.TakeExpired(onlyH, sent + kMaxAnchorWait - 1ms).cancels.empty());
  EXPECT_EQ(sw_.LiveWantsOf(F2), 1u);
  auto capped = sw_.TakeExpired(onlyH, sent + kMaxAnchorWait);
  ASSERT_EQ(capped.cancels.size(), 1u);
  EXPECT_EQ(capped.cancels[0].Peers, std::vector<ID>{F2});
  EXPECT_EQ(sw_.LiveWantsOf(H), 2u);
}

// A peer whose copy came after its want had moved away from it was slow, not lacking: its
// deadlines double, up to 2^kMaxPatience times, and kInTimeToRelax answers in time halve them.
TEST_F(Scheduling, APeerThatAnswersAfterAMoveGetsLongerDeadlines) {
  const std::vector<sessiondata::OptimizedPeer> both = {{G, 0}, {H, 1.0}};
  const auto base = sw_.WaitFor(G);
  int n = 5000;
  auto ownedHere = [&] {
    while (sessionWants::Owner(C(n), S, {F1, F2}) != S) ++n;
    return C(n++);
  };
  for (int round = 1; round <= kMaxPatience + 1; ++round) {
    SCOPED_TRACE(round);
    const Cid k = ownedHere();
    const Clock::time_point at = t0_ + round * 1h;
    sw_.HoldBack(H);
    sw_.GetNextWants(10, {k});
    ASSERT_EQ(GivenTo(sw_.AssignPeers(both, {k}, at)).at(k), G);
    sw_.PeerAnswered(H);
    auto moves = sw_.TakeExpired(both, at + sw_.WaitFor(G));
    ASSERT_EQ(moves.wants.size(), 1u);
    ASSERT_EQ(moves.wants[0].Peers, std::vector<ID>{H});
    // G's copy comes after all.
    sw_.PeerAnswered(G, {k});
    sw_.BlocksReceived({k}, false, G, at + sw_.WaitFor(G) + 1ms);
    EXPECT_EQ(sw_.WaitFor(G), base * (1 << std::min(round, kMaxPatience)));
  }
  // Answers in time, each within G's wait: after kInTimeToRelax of them the wait halves.
  sw_.HoldBack(H);
  for (int i = 0; i < kInTimeToRelax; ++i) {
    const Cid k = ownedHere();
    const Clock::time_point at = t0_ + 100h + i * 1h;
    sw_.GetNextWants(10, {k});
    ASSERT_EQ(GivenTo(sw_.AssignPeers(both, {k}, at)).at(k), G);
    sw_.PeerAnswered(G, {k});
    sw_.BlocksReceived({k}, false, G, at + 10ms);
  }
  EXPECT_EQ(sw_.WaitFor(G), base * (1 << (kMaxPatience - 1)));
}

// Through the session's own loop: a want given to a peer that never answers is cancelled
// there and asked of the peer that has sent blocks; that peer's block ends it.
TEST_F(SessionTest, AWantThatAPeerLeavesUnansweredMovesToTheHolder) {
  movesOn_ = true;
  {
    cc::ScopedLock l(pm_->mu);
    pm_->peers = {{P(1), 1.0}, {P(2), 1.0}};
  }
  Start();
  // No idle rebroadcast: the deadline alone moves the wants.
  cc::BlockOn(s_->SetBaseTickDelay(24h));
  auto ch = Get(Range(0, 4));
  ASSERT_TRUE(Eventually([&] { return LiveSent() == 4; }));
  auto asked = LastAskedOf(wm_->Calls());
  std::vector<Cid> ofP1, ofP2;
  for (const auto& [k, ps] : asked) (ps == std::vector<ID>{P(1)} ? ofP1 : ofP2).push_back(k);
  ASSERT_EQ(ofP1.size(), 2u);
  ASSERT_EQ(ofP2.size(), 2u);
  // P(1) answers one of its wants; P(2) never answers.
  cc::BlockOn(s_->ReceiveFrom(P(1), {ofP1[0]}));
  auto movedToP1 = [&](const Cid& k) {
    bool cancelledAtP2 = false;
    for (const auto& c : wm_->Calls()) {
      const bool has = std::find(c.ks.begin(), c.ks.end(), k) != c.ks.end();
      if (has && c.cancel && c.peers == std::vector<ID>{P(2)}) cancelledAtP2 = true;
      if (has && !c.cancel && cancelledAtP2 && c.peers == std::vector<ID>{P(1)}) return true;
    }
    return false;
  };
  ASSERT_TRUE(Eventually([&] { return movedToP1(ofP2[0]) && movedToP1(ofP2[1]); }, 60s)) << [&] {
    std::string out;
    for (const auto& c : wm_->Calls()) {
      out += c.cancel ? "cancel" : "want";
      out += " " + std::to_string(c.ks.size()) + " to";
      for (const auto& p : c.peers) out += " " + p.raw();
      out += "\n";
    }
    return out;
  }();
  cc::BlockOn(s_->ReceiveFrom(P(1), {ofP1[1], ofP2[0], ofP2[1]}));
  ASSERT_TRUE(Eventually([&] {
    for (int i = 0; i < 4; ++i) {
      if (s_->IsWanted(C(i))) return false;
    }
    return true;
  }));
}

// Through the session's own loop: a peer that asks this node for a block whose want the
// session gave it has said that it lacks it, and the want goes to the other peer at once,
// with no deadline passing (the waits here are a day).
TEST_F(SessionTest, AWantAtAPeerThatAsksForTheSameBlockGoesToAnotherAtOnce) {
  struct Asked {
    cc::Mutex mu;
    std::vector<std::pair<ID, Cid>> wants GUARDED_BY(mu);
  };
  auto asked = std::make_shared<Asked>();
  lacks_ = [asked](const ID& p, const Cid& k) {
    cc::ScopedLock l(asked->mu);
    return std::find(asked->wants.begin(), asked->wants.end(), std::make_pair(p, k)) != asked->wants.end();
  };
  {
    cc::ScopedLock l(pm_->mu);
    pm_->peers = {{P(1), 1.0}, {P(2), 1.0}};
  }
  Start();
  cc::BlockOn(s_->SetBaseTickDelay(24h));
  auto ch = Get(Range(0, 4));
  ASSERT_TRUE(Eventually([&] { return LiveSent() == 4; }));
  std::vector<Cid> ofP2;
  for (const auto& [k, ps] : LastAskedOf(wm_->Calls())) {
    if (ps == std::vector<ID>{P(2)}) ofP2.push_back(k);
  }
  ASSERT_EQ(ofP2.size(), 2u);
  {
    cc::ScopedLock l(asked->mu);
    asked->wants.push_back({P(2), ofP2[0]});
  }
  s_->PeerWants(P(2), {ofP2[0]});
  ASSERT_TRUE(Eventually([&] {
    auto now = LastAskedOf(wm_->Calls());
    return now.count(ofP2[0]) && now[ofP2[0]] == std::vector<ID>{P(1)};
  }));
  bool cancelled = false;
  for (const auto& c : wm_->Calls()) {
    if (c.cancel && c.peers == std::vector<ID>{P(2)} && c.ks == std::vector<Cid>{ofP2[0]}) cancelled = true;
  }
  EXPECT_TRUE(cancelled) << "the want was not cancelled at the peer that lacks it";
  EXPECT_EQ(LastAskedOf(wm_->Calls()).at(ofP2[1]), std::vector<ID>{P(2)}) << "the other want stays";
}

// A peer's want here can be stale: its cancel was lost, and it finished its fetch since. When
// it is the only holder left the want must still reach it, after every other peer, instead of
// going round the peers that lack the block until an idle tick broadcasts it.
TEST_F(Scheduling, APeerThatAskedForTheBlockIsAskedLastNotNever) {
  const Cid x = OwnedBy(S);
  sw_.SetPeerLacks([this, x](const ID& p, const Cid& k) { return p == H && k == x; });
  sw_.GetNextWants(10, {x});
  std::vector<ID> order{GivenTo(sw_.AssignPeers(Listed(), {x}, t0_)).at(x)};
  ASSERT_EQ(order[0], G) << "a guess before the peer that asked for it";
  for (int i = 0; i < 8 && order.back() != H; ++i) {
    const auto d = sw_.NextDeadline();
    ASSERT_TRUE(d.has_value());
    auto moves = sw_.TakeExpired(Listed(), *d);
    ASSERT_EQ(moves.wants.size(), 1u);
    order.push_back(moves.wants[0].Peers.at(0));
  }
  // G, then the co-fetchers F1 and F2 in either order, then H.
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[3], H);
  EXPECT_TRUE(std::is_permutation(order.begin(), order.begin() + 3, std::vector<ID>{G, F1, F2}.begin()));
}

// A want at a holder that is only slow stays there rather than going to peers that asked for
// the block: moving would cancel it and lose its place in the holder's queue. It stays once,
// for a doubled wait: a holder silent past that may have lost the block, and the want must not
// sit there for ever. A holder that leaves hands the want on at once.
TEST_F(Scheduling, AWantAtASlowHolderStaysThereOnceBeforeGoingToPeersThatAskedForIt) {
  struct Case {
    const char* what;
    bool leaves;  // the holder disconnects after the want stayed there
  };
  const Case cases[] = {{"the holder stays silent", false}, {"the holder leaves", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Cid y = OwnedBy(S, 500);
    sessionWants sw;
    sw.SetSelf(S);
    sw.SetPeerLacks([this, y](const ID& p, const Cid& k) { return p != H && k == y; });
    ReceivedFromHAskedByCofetchers(sw);
    sw.GetNextWants(10, {y});
    ASSERT_EQ(GivenTo(sw.AssignPeers(Listed(), {y}, t0_)).at(y), H);
    const auto first = sw.NextDeadline();
    ASSERT_TRUE(first.has_value());
    auto stays = sw.TakeExpired(Listed(), *first);
    EXPECT_TRUE(stays.wants.empty());
    EXPECT_TRUE(stays.cancels.empty());
    ASSERT_EQ(sw.LiveWantsOf(H), 1u);
    const auto second = sw.NextDeadline();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, *first + 2 * sw.WaitFor(H)) << "it waits again, twice as long";
    if (c.leaves) {
      EXPECT_EQ(sw.HoldBack(H), std::vector<Cid>{y});
      EXPECT_EQ(sw.LiveWantsOf(H), 0u);
      EXPECT_EQ(GivenTo(sw.AssignPeers(Listed(), {y}, *second)).at(y), ID()) << "to every peer";
      continue;
    }
    // Silent past that too: on to a peer that asked for the block, cancelled at the holder.
    auto moves = sw.TakeExpired(Listed(), *second);
    ASSERT_EQ(moves.cancels.size(), 1u);
    EXPECT_EQ(moves.cancels[0].Peers, std::vector<ID>{H});
    ASSERT_EQ(moves.wants.size(), 1u);
    EXPECT_NE(moves.wants[0].Peers.at(0), H);
    EXPECT_EQ(sw.LiveWantsOf(H), 0u);
  }
}

// A want at a peer that has said it lacks the block is due at once; where every peer lacks it
// the want must still get a deadline ahead, or the session's timer runs through its deadlines
// without a pause.
TEST_F(Scheduling, AWantThatEveryPeerLacksWaitsAgain) {
  struct Case {
    const char* what;
    std::vector<sessiondata::OptimizedPeer> listed;
    bool coFetchers;
  };
  const Case cases[] = {
      {"its only peer lacks it", {{H, 1.0}}, false},
      {"every peer lacks it", {{H, 1.0}, {G, 0}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sessionWants sw;
    sw.SetSelf(S);
    bool all = false;
    sw.SetPeerLacks([&all](const ID&, const Cid&) { return all; });
    ReceivedFromH(sw);
    if (c.coFetchers) {
      sw.NotePeerWants(F1, {C(1000)});
      sw.NotePeerWants(F2, {C(1000)});
    }
    const Cid x = C(0);
    sw.GetNextWants(10, {x});
    const ID at = GivenTo(sw.AssignPeers(c.listed, {x}, t0_)).at(x);
    ASSERT_FALSE(at.empty());
    all = true;
    const auto now = t0_ + 5ms;
    ASSERT_EQ(sw.PeerLacksBlocks(at, {x}, now), 1u);
    ASSERT_EQ(sw.NextDeadline(), now);
    sw.TakeExpired(c.listed, now);
    const auto next = sw.NextDeadline();
    ASSERT_TRUE(next.has_value());
    EXPECT_GT(*next, now);
  }
}

// Fetchers that all lack a block and ask for it again as a want for it reaches them (each
// takes the want for a sign of another fetcher, and its own want moves on): a want that left a
// peer because it asked must not go straight on to another that asked, or it travels around
// them, with a cancel and a want on the wire at each step, without a pause.
TEST_F(Scheduling, AWantAroundPeersThatAllAskForItAgainDoesNotSpin) {
  std::vector<std::pair<ID, Cid>> asked;
  sw_.SetPeerLacks([&asked](const ID& p, const Cid& k) {
    return std::find(asked.begin(), asked.end(), std::make_pair(p, k)) != asked.end();
  });
  const Cid x = OwnedBy(S);
  sw_.GetNextWants(10, {x});
  ID at = GivenTo(sw_.AssignPeers(Listed(), {x}, t0_)).at(x);
  ASSERT_FALSE(at.empty());
  for (const ID& p : {H, G, F1, F2}) asked.push_back({p, x});
  // Each peer the want reaches asks for the block again at once; over a minute of the
  // session's time the want moves from one of them to another at most once per wait there.
  auto now = t0_ + 1ms;
  ASSERT_EQ(sw_.PeerLacksBlocks(at, {x}, now), 1u);
  int moves = 0, atOnce = 0;
  Clock::time_point last = now;
  for (int step = 0; step < 1000; ++step) {
    const auto d = sw_.NextDeadline();
    ASSERT_TRUE(d.has_value()) << "the want has a deadline at its peer";
    if (*d > t0_ + 60s) break;
    now = std::max(now, *d);
    auto m = sw_.TakeExpired(Listed(), now);
    if (m.wants.empty()) continue;
    ASSERT_EQ(m.wants.size(), 1u);
    ++moves;
    if (now - last < sw_.WaitFor(m.cancels.at(0).Peers.at(0))) ++atOnce;
    last = now;
    at = m.wants[0].Peers.at(0);
    sw_.PeerLacksBlocks(at, {x}, now);
  }
  EXPECT_EQ(atOnce, 0) << moves << " moves";
  EXPECT_LT(moves, 60);
  EXPECT_GT(moves, 0) << "the peers that asked are still asked, in turn";
}

// Whether a peer lacks a block is a look-up in the serving side's ledgers under two of its
// locks, made under the session's own: one pass over the wants asks it at most once per want
// and peer, and the peers it is asked about are bounded, however many ask for the session's
// blocks.
TEST_F(Scheduling, WhetherAPeerLacksABlockIsAskedOncePerWantAndPassOfBoundedPeers) {
  std::map<std::pair<std::string, std::string>, int> calls;
  bool all = false;
  sw_.SetPeerLacks([&](const ID& p, const Cid& k) {
    calls[{p.raw(), k.String()}]++;
    return all;
  });
  auto mostAsked = [&] {
    int most = 0;
    for (const auto& [key, n] : calls) most = std::max(most, n);
    return most;
  };
  const Cid ofF1 = OwnedBy(F1), mine = OwnedBy(S);
  all = true;
  sw_.GetNextWants(10, {ofF1});
  EXPECT_EQ(GivenTo(sw_.AssignPeers(Listed(), {ofF1}, t0_)).at(ofF1), ID()) << "every peer lacks it";
  EXPECT_EQ(mostAsked(), 1) << "choosing where a want goes";
  calls.clear();
  all = false;
  sw_.GetNextWants(10, {mine});
  ASSERT_EQ(GivenTo(sw_.AssignPeers(Listed(), {mine}, t0_)).at(mine), H);
  // Past its deadline at H it moves on; there that peer says it lacks the block, as do all.
  const auto d = sw_.NextDeadline();
  ASSERT_TRUE(d.has_value());
  auto moved = sw_.TakeExpired(Listed(), *d);
  ASSERT_EQ(moved.wants.size(), 1u);
  all = true;
  ASSERT_EQ(sw_.PeerLacksBlocks(moved.wants[0].Peers.at(0), {mine}, *d), 1u);
  calls.clear();
  sw_.TakeExpired(Listed(), *d);
  EXPECT_EQ(mostAsked(), 1) << "moving a want on, around its peers again";

  // A thousand peers ask for a block of the session: few enough become candidates that
  // choosing a peer for a want stays a bounded number of look-ups.
  int marked = 0;
  for (int i = 0; i < 1000; ++i) marked += sw_.NotePeerWants(P(10000 + i), {C(1000)}) ? 1 : 0;
  EXPECT_EQ(marked + 2, static_cast<int>(kMaxCofetchers)) << "F1 and F2 are co-fetchers already";
  calls.clear();
  const Cid z = C(60001);
  sw_.GetNextWants(200, {z});
  sw_.AssignPeers(Listed(), {z}, t0_ + 2ms);
  EXPECT_LE(calls.size(), kMaxCofetchers + Listed().size());
  // One that leaves frees its place for one that asks later.
  EXPECT_FALSE(sw_.NotePeerWants(P(20000), {C(1000)}));
  sw_.HoldBack(P(10000));
  EXPECT_TRUE(sw_.NotePeerWants(P(20000), {C(1000)}));
  EXPECT_FALSE(sw_.NotePeerWants(P(20001), {C(1000)}));
  EXPECT_TRUE(sw_.NotePeerWants(P(10001), {C(1000)})) << "one that stayed is still one";
}

// A want that goes around its peers waits longer each round; a bounce off a peer that said it
// lacks the block is no round, as no peer was slow: back at the holder it waits as before.
TEST_F(Scheduling, ABounceOffAPeerThatLacksTheBlockIsNoRound) {
  struct Case {
    const char* what;
    bool lacks;  // F1 asks for the block while the want is at it
    int waits;   // the holder's waits the want then has there
  };
  const Case cases[] = {
      {"back from a peer that lacks it", true, 1},
      {"back from a peer past its deadline", false, 2},
  };
  const std::vector<sessiondata::OptimizedPeer> onlyH = {{H, 1.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sessionWants sw;
    sw.SetSelf(S);
    bool asked = false;
    sw.SetPeerLacks([this, &asked](const ID& p, const Cid&) { return asked && p == F1; });
    ReceivedFromH(sw);
    ASSERT_TRUE(sw.NotePeerWants(F1, {C(1000)}));
    int i = 0;
    while (sessionWants::Owner(C(i), S, {F1}) != S) ++i;
    const Cid x = C(i);
    sw.GetNextWants(10, {x});
    ASSERT_EQ(GivenTo(sw.AssignPeers(onlyH, {x}, t0_)).at(x), H);
    const auto d = sw.NextDeadline();
    ASSERT_TRUE(d.has_value());
    ASSERT_EQ(sw.TakeExpired(onlyH, *d).wants.at(0).Peers, std::vector<ID>{F1});
    if (c.lacks) {
      asked = true;
      ASSERT_EQ(sw.PeerLacksBlocks(F1, {x}, *d + 1ms), 1u);
    }
    const auto back = sw.NextDeadline();
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(sw.TakeExpired(onlyH, *back).wants.at(0).Peers, std::vector<ID>{H});
    EXPECT_EQ(sw.NextDeadline(), *back + c.waits * sw.WaitFor(H));
  }
}
// A session's co-fetcher places are bounded; a peer that stopped fetching gives its place to a
// later fetcher: one whose wants at this node are gone at once, one that has asked for no block
// of the session for kCofetcherQuiet then. While every place is held by a peer still asking,
// a later one waits, and the serving side is asked about the places at most once per
// kCofetcherRescan however many peers ask.
TEST(CofetcherPlaces, APeerThatStoppedFetchingGivesItsPlaceToALaterFetcher) {
  struct Case {
    const char* what;
    bool wantsGone;            // the first peer's wants at this node are gone
    bool firstStoppedAsking;   // the first peer asked no more after t0
    Clock::duration later;     // when the later fetcher asks, after t0
    bool placed;
  };
  const Case cases[] = {
      {"all still asking", false, false, kCofetcherQuiet + 5s, false},
      {"the first quiet, not for long enough", false, true, kCofetcherQuiet - 1s, false},
      {"the first quiet for the bound", false, true, kCofetcherQuiet, true},
      {"the first's wants gone", true, false, 1s, true},
  };
  const auto t0 = Clock::time_point{} + 1000h;
  const ID self = P(1), holder = P(2), later = P(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sessionWants sw;
    sw.SetSelf(self);
    std::vector<ID> gone;
    int looks = 0;
    sw.SetPeerWantsNothing([&](const ID& p) {
      ++looks;
      return std::find(gone.begin(), gone.end(), p) != gone.end();
    });
    sw.GetNextWants(10, {C(1000)});
    sw.AssignPeers({}, {C(1000)}, t0);
    sw.PeerAnswered(holder, {C(1000)});
    sw.BlocksReceived({C(1000)}, false, holder, t0);
    std::vector<ID> fetchers;
    for (size_t i = 0; i < kMaxCofetchers; ++i) {
      fetchers.push_back(P(10000 + static_cast<int>(i)));
      ASSERT_TRUE(sw.NotePeerWants(fetchers.back(), {C(1000)}, t0));
    }
    // Every place is taken; those still fetching keep asking, every 5 s.
    EXPECT_FALSE(sw.NotePeerWants(P(20000), {C(1000)}, t0));
    for (auto at = t0 + 5s; at <= t0 + c.later; at += 5s) {
      for (size_t i = c.firstStoppedAsking ? 1 : 0; i < fetchers.size(); ++i) {
        ASSERT_TRUE(sw.NotePeerWants(fetchers[i], {C(1000)}, at));
      }
    }
    if (c.wantsGone) gone.push_back(fetchers[0]);
    EXPECT_EQ(sw.NotePeerWants(later, {C(1000)}, t0 + c.later), c.placed);
    // The first peer, asking again, is one still only where no place was taken from it.
    EXPECT_EQ(sw.NotePeerWants(fetchers[0], {C(1000)}, t0 + c.later), !c.placed);
    EXPECT_TRUE(sw.NotePeerWants(fetchers[1], {C(1000)}, t0 + c.later)) << "one still fetching keeps its place";
    if (c.placed) continue;
    // A crowd asking at once: the places are looked over once, each co-fetcher asked about once.
    gone.push_back(fetchers[2]);
    looks = 0;
    for (int i = 0; i < 1000; ++i) EXPECT_FALSE(sw.NotePeerWants(P(30000 + i), {C(1000)}, t0 + c.later + 1ms));
    EXPECT_LE(looks, static_cast<int>(kMaxCofetchers));
    EXPECT_TRUE(sw.NotePeerWants(later, {C(1000)}, t0 + c.later + kCofetcherRescan)) << "looked over again";
    EXPECT_FALSE(sw.NotePeerWants(fetchers[2], {C(1000)}, t0 + c.later + kCofetcherRescan));
  }
}
}  // namespace
}  // namespace ipfs::bitswap::session

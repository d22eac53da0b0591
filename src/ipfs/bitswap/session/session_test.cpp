// A session against recording collaborators: live-want limits, targeted and broadcast wants,
// receiving wanted, queued and duplicate blocks, idle rebroadcasts with a growing wait, and the
// periodic search that stops once nothing is live.
#include "ipfs/bitswap/session/session.h"

#include <gtest/gtest.h>

#include <algorithm>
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
};

struct Srs final : sessiondata::RequestSplitter {
  std::atomic<int> uniq{0}, dup{0};
  cc::Task<void> RecordDuplicateBlock() override {
    dup++;
    co_return;
  }
  cc::Task<void> RecordUniqueBlock() override {
    uniq++;
    co_return;
  }
  cc::Task<std::vector<sessiondata::PartialRequest>> SplitRequest(std::vector<sessiondata::OptimizedPeer> peers,
                                                                  std::vector<Cid> ks) override {
    std::vector<ID> ids;
    for (auto& p : peers) ids.push_back(p.Peer);
    co_return std::vector<sessiondata::PartialRequest>{{ids, ks}};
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
    s_ = Session::New(ctx_, 1, wm_, pm_, srs_, *notif_, initial, std::move(periodic), px_, nullptr, offer_);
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
  std::shared_ptr<Srs> srs_ = std::make_shared<Srs>();
  std::unique_ptr<notifications::PubSub> notif_ = notifications::New();
  cc::Context ctx_;
  cc::CancelFunc cancel_;
  std::shared_ptr<cc::Process> px_;
  std::shared_ptr<Session> s_;
  StoredOffer offer_;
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
  ASSERT_TRUE(Eventually([&] { return srs_->uniq.load() == 1; }));
  cc::BlockOn(s_->ReceiveFrom(P(3), {C(1)}));
  ASSERT_TRUE(Eventually([&] { return srs_->dup.load() == 1; }));
  EXPECT_EQ(srs_->uniq.load(), 1);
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
  ASSERT_TRUE(Eventually([&] { return srs_->uniq.load() == 2; }));
  // The block is counted before the session's own task drops it from the wants.
  EXPECT_TRUE(Eventually([&] { return !s_->IsWanted(C(90)); }));
  // The second arrival is a duplicate and is reported, not wanted again.
  cc::BlockOn(s_->ReceiveFrom(P(3), {C(1)}));
  ASSERT_TRUE(Eventually([&] { return srs_->dup.load() == 1; }));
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
  s_ = Session::New(ctx_, 1, wm_, pm_, srs_, *notif_, 20ms, FixedDelay(24h), px_,
                    [armed, delays](std::chrono::steady_clock::duration d) {
                      cc::ScopedLock l(*armed);
                      delays->push_back(d);
                    });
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

// A peer that leaves its wants unanswered for a whole idle wait (dead, or lacking the blocks)
// is given no new wants until it answers again; without that it kept half of every new batch
// for the rest of the fetch, each want moving on only at the next idle tick.
TEST_F(SessionTest, APeerSilentThroughAnIdleTickGetsNoNewWantsUntilItAnswers) {
  {
    cc::ScopedLock l(pm_->mu);
    pm_->peers = {{P(1), 1.0}, {P(2), 1.0}};
  }
  auto armed = std::make_shared<cc::Mutex>();
  auto delays = std::make_shared<std::vector<std::chrono::steady_clock::duration>>();
  std::tie(ctx_, cancel_) = cc::WithCancel(cc::Background());
  px_ = cc::Process::New();
  s_ = Session::New(ctx_, 1, wm_, pm_, srs_, *notif_, 24h, FixedDelay(24h), px_,
                    [armed, delays](std::chrono::steady_clock::duration d) {
                      cc::ScopedLock l(*armed);
                      delays->push_back(d);
                    });
  auto ch = Get(Range(0, 400));
  ASSERT_TRUE(Eventually([&] { return LiveSent() == 128; }));
  auto asked = LastAskedOf(wm_->Calls());
  std::vector<Cid> ofP1;
  for (const auto& [k, ps] : asked) {
    if (ps == std::vector<ID>{P(1)}) ofP1.push_back(k);
  }
  ASSERT_EQ(ofP1.size(), 64u);
  // A short idle wait from the first block on; P(1) answers one want, P(2) nothing.
  cc::BlockOn(s_->SetBaseTickDelay(10ms));
  cc::BlockOn(s_->ReceiveFrom(P(1), {ofP1[0]}));
  auto broadcastAt = [&]() -> size_t {
    auto calls = wm_->Calls();
    for (size_t i = 0; i < calls.size(); ++i) {
      if (!calls[i].cancel && calls[i].peers.empty() && calls[i].ks.size() == 128) return i;
    }
    return 0;
  };
  ASSERT_TRUE(Eventually([&] { return broadcastAt() > 0; }));
  // No further ticks (a slow run may see several): a wait of a day armed after a tick is the
  // barrier.
  cc::BlockOn(s_->SetBaseTickDelay(24h));
  ASSERT_TRUE(Eventually([&] {
    cc::ScopedLock l(*armed);
    return !delays->empty() && delays->back() > 1h;
  }));
  const size_t callsAtTick = wm_->Calls().size();
  const size_t sentAtTick = LiveSent();
  // P(1) answers ten of the rebroadcast wants: the ten refills all go to it, none to P(2).
  std::vector<Cid> answered(ofP1.begin() + 1, ofP1.begin() + 11);
  cc::BlockOn(s_->ReceiveFrom(P(1), answered));
  ASSERT_TRUE(Eventually([&] { return LiveSent() == sentAtTick + 10; }));
  auto calls = wm_->Calls();
  for (size_t i = callsAtTick; i < calls.size(); ++i) {
    if (!calls[i].cancel) { EXPECT_EQ(calls[i].peers, std::vector<ID>{P(1)}) << i; }
  }
  // P(2) answers at last: it is given wants again, the less loaded of the two.
  std::vector<Cid> ofP2;
  for (const auto& [k, ps] : asked) {
    if (ps == std::vector<ID>{P(2)} && ofP2.size() < 5) ofP2.push_back(k);
  }
  cc::BlockOn(s_->ReceiveFrom(P(2), ofP2));
  ASSERT_TRUE(Eventually([&] { return LiveSent() == sentAtTick + 15; }));
  calls = wm_->Calls();
  EXPECT_EQ(calls.back().peers, std::vector<ID>{P(2)});
  EXPECT_EQ(calls.back().ks.size(), 5u);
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
  EXPECT_EQ(sw.PrepareBroadcast().size(), 2u);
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

}  // namespace
}  // namespace ipfs::bitswap::session

#include "engine/blockchain/v1/fsm.h"

#include <gtest/gtest.h>

#include <set>

namespace engine::blockchain::v1 {
namespace {

using namespace std::chrono_literals;

// Records the machine's calls; every block request is queued.
struct FakeReactor : bcReactor {
  std::vector<std::string> timers;
  int timerStops = 0;
  std::vector<std::pair<std::string, int64_t>> requests;
  std::vector<std::pair<std::string, std::string>> peerErrors;
  int statusRequests = 0;
  int switches = 0;
  MaybeError requestErr;

  void resetStateTimer(const std::string& name, Clock::duration) override { timers.push_back(name); }
  void stopStateTimer() override { ++timerStops; }
  MaybeError sendBlockRequest(const p2p::ID& id, int64_t h) override {
    if (requestErr) return requestErr;
    requests.emplace_back(id, h);
    return std::nullopt;
  }
  void sendPeerError(const platform::Error& err, const p2p::ID& id) override { peerErrors.emplace_back(id, err.Text()); }
  void sendStatusRequest() override { ++statusRequests; }
  void switchToConsensus() override { ++switches; }
};

bcReactorMessage Status(const std::string& peer, int64_t h) {
  bcReactorMessage m{bReactorEvent::statusResponseEv, {}};
  m.data.peerID = peer;
  m.data.height = h;
  return m;
}
bcReactorMessage Timeout(const std::string& state) {
  bcReactorMessage m{bReactorEvent::stateTimeoutEv, {}};
  m.data.stateName = state;
  return m;
}
bcReactorMessage Ev(bReactorEvent e) { return bcReactorMessage{e, {}}; }
bcReactorMessage MakeRequests() {
  bcReactorMessage m{bReactorEvent::makeRequestsEv, {}};
  m.data.maxNumRequests = maxNumRequests;
  return m;
}
bcReactorMessage Block(const std::string& peer, int64_t h) {
  bcReactorMessage m{bReactorEvent::blockResponseEv, {}};
  m.data.peerID = peer;
  m.data.block = std::make_shared<types::Block>();
  m.data.block->Header.Height = h;
  m.data.height = h;
  m.data.length = 100;
  return m;
}

std::string ErrText(const MaybeError& e) { return e ? e->Text() : ""; }

TEST(FastSyncFSM, Transitions) {
  struct Step {
    bcReactorMessage msg;
    std::string state;  // after the step
    std::string err;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  std::vector<Case> cases = {
      {"no taller peer",
       {{Ev(bReactorEvent::startFSMEv), "waitForPeer", ""},
        {Timeout("waitForBlock"), "waitForPeer", errTimeoutEventWrongState().Text()},
        {Timeout("waitForPeer"), "finished", errNoTallerPeer().Text()},
        {Status("a", 50), "finished", ""}}},
      {"peer below our height refused",
       {{Ev(bReactorEvent::startFSMEv), "waitForPeer", ""},
        {Status("a", 0), "waitForPeer", errPeerTooShort().Text()}}},
      {"peer at our height, then caught up on its next status",
       {{Ev(bReactorEvent::startFSMEv), "waitForPeer", ""},
        {Status("a", 1), "waitForBlock", ""},
        {Status("a", 1), "finished", ""}}},
      {"unknown events",
       {{Ev(static_cast<bReactorEvent>(99)), "unknown", errInvalidEvent().Text()},
        {Ev(bReactorEvent::startFSMEv), "waitForPeer", ""},
        {Ev(bReactorEvent::startFSMEv), "waitForPeer", errInvalidEvent().Text()},
        {Status("a", 9), "waitForBlock", ""},
        {Ev(bReactorEvent::startFSMEv), "waitForBlock", errInvalidEvent().Text()},
        {Timeout("waitForPeer"), "waitForBlock", errTimeoutEventWrongState().Text()},
        {Ev(bReactorEvent::stopFSMEv), "finished", errNoErrorFinished().Text()}}},
      {"last peer removed",
       {{Ev(bReactorEvent::startFSMEv), "waitForPeer", ""},
        {Status("a", 9), "waitForBlock", ""},
        {[] {
           bcReactorMessage m{bReactorEvent::peerRemoveEv, {}};
           m.data.peerID = "a";
           m.data.err = errSwitchRemovesPeer();
           return m;
         }(),
         "waitForPeer", ""}}},
      {"lowered height removes the peer",
       {{Ev(bReactorEvent::startFSMEv), "waitForPeer", ""},
        {Status("a", 9), "waitForBlock", ""},
        {Status("a", 5), "waitForPeer", errPeerLowersItsHeight().Text()}}},
      {"block from a peer that was not asked",
       {{Ev(bReactorEvent::startFSMEv), "waitForPeer", ""},
        {Status("a", 9), "waitForBlock", ""},
        {Block("a", 3), "waitForPeer", errMissingBlock().Text()}}},
  };
  for (const auto& c : cases) {
    FakeReactor r;
    BcReactorFSM fsm(1, &r);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      auto err = fsm.Handle(c.steps[i].msg);
      EXPECT_EQ(ErrText(err), c.steps[i].err) << c.name << " step " << i;
      EXPECT_EQ(fsm.StateName(), c.steps[i].state) << c.name << " step " << i;
    }
    EXPECT_EQ(r.switches, fsm.StateName() == "finished" ? 1 : 0) << c.name;
  }
}

TEST(FastSyncFSM, RequestsProcessingAndTimeouts) {
  FakeReactor r;
  BcReactorFSM fsm(10, &r);
  ASSERT_FALSE(fsm.Start());
  EXPECT_EQ(r.statusRequests, 1);
  EXPECT_FALSE(fsm.NeedsBlocks());  // only in waitForBlock
  ASSERT_FALSE(fsm.Handle(Status("a", 30)));
  ASSERT_FALSE(fsm.Handle(Status("b", 50)));
  ASSERT_TRUE(fsm.NeedsBlocks());
  ASSERT_FALSE(fsm.Handle(MakeRequests()));
  // Heights 10..50 planned; at most 20 per peer, never above a peer's own height.
  std::map<std::string, std::vector<int64_t>> byPeer;
  for (auto& [p, h] : r.requests) byPeer[p].push_back(h);
  EXPECT_EQ(byPeer["a"].size() + byPeer["b"].size(), 40u);
  EXPECT_LE(byPeer["a"].size(), 20u);
  EXPECT_LE(byPeer["b"].size(), 20u);
  for (int64_t h : byPeer["a"]) EXPECT_LE(h, 30);

  auto peerOf = [&](int64_t h) {
    for (auto& [p, rh] : r.requests) {
      if (rh == h) return p;
    }
    return std::string();
  };
  // A time-out in waitForBlock drops the peer that has not delivered the block at height 10.
  const std::string slow = peerOf(10);
  auto err = fsm.Handle(Timeout("waitForBlock"));
  EXPECT_EQ(ErrText(err), errNoPeerResponseForCurrentHeights().Text());
  EXPECT_EQ(fsm.NumPeersForTest(), 1);
  EXPECT_EQ(fsm.StateName(), "waitForBlock");

  // The other peer delivers everything it was asked (freeing its 20 slots), then gets the
  // re-planned heights, 10 first.
  const std::string good = slow == "a" ? "b" : "a";
  std::set<int64_t> delivered;
  for (auto& [p, h] : r.requests) {
    if (p != good) continue;
    ASSERT_FALSE(fsm.Handle(Block(good, h)));
    delivered.insert(h);
  }
  r.requests.clear();
  ASSERT_FALSE(fsm.Handle(MakeRequests()));
  EXPECT_EQ(peerOf(10), good);
  for (int64_t h : {10, 11}) {
    if (!delivered.count(h)) { ASSERT_FALSE(fsm.Handle(Block(good, h))); }
  }
  auto [first, second, ferr] = fsm.FirstTwoBlocks();
  ASSERT_FALSE(ferr);
  EXPECT_EQ(first->Header.Height, 10);
  EXPECT_EQ(second->Header.Height, 11);
  // A second copy is refused and the sender reported and removed.
  EXPECT_EQ(ErrText(fsm.Handle(Block(good, 10))), errDuplicateBlock().Text());
  ASSERT_EQ(r.peerErrors.size(), 1u);
  EXPECT_EQ(r.peerErrors[0], std::make_pair(good, errDuplicateBlock().Text()));
  EXPECT_EQ(fsm.StateName(), "waitForPeer");
}

TEST(FastSyncFSM, FailedVerificationReportsBothPeersAndRefetches) {
  FakeReactor r;
  BcReactorFSM fsm(1, &r);
  (void)fsm.Start();
  (void)fsm.Handle(Status("a", 5));
  (void)fsm.Handle(MakeRequests());
  (void)fsm.Handle(Block("a", 1));
  (void)fsm.Handle(Block("a", 2));
  (void)fsm.Handle(Status("b", 5));  // a second peer keeps the sync going
  bcReactorMessage failed{bReactorEvent::processedBlockEv, {}};
  failed.data.err = errBlockVerificationFailure();
  EXPECT_EQ(ErrText(fsm.Handle(failed)), errBlockVerificationFailure().Text());
  // Both blocks came from a: two reports, one removal.
  EXPECT_EQ(r.peerErrors, (std::vector<std::pair<std::string, std::string>>{
                              {"a", errBlockVerificationFailure().Text()}, {"a", errBlockVerificationFailure().Text()}}));
  EXPECT_EQ(fsm.StateName(), "waitForBlock");
  EXPECT_EQ(fsm.NumPeersForTest(), 1);
  r.requests.clear();
  (void)fsm.Handle(MakeRequests());
  ASSERT_FALSE(r.requests.empty());
  EXPECT_EQ(r.requests.front(), std::make_pair(std::string("b"), int64_t{1}));
}

TEST(FastSyncFSM, MessageTexts) {
  EXPECT_EQ(Status("p", 3).String(), "statusResponseEv: peer=p height=3");
  EXPECT_EQ(Ev(static_cast<bReactorEvent>(7)).String(), "event unknown: cannot interpret message data");
  EXPECT_EQ(Timeout("waitForPeer").String(), "stateTimeoutEv: state=waitForPeer");
  EXPECT_EQ(Ev(bReactorEvent::makeRequestsEv).String(), "makeRequestsEv: ");
}

}  // namespace
}  // namespace engine::blockchain::v1

#include "engine/consensus/reactor.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/consensus/test_util.h"
#include "engine/p2p/reactor_test_util.h"
#include "engine/types/test_util.h"
#include "engine/types/time/time.h"

namespace engine::consensus {
namespace {

using namespace std::chrono_literals;
using engine::types::SignedMsgType;
using testing::Eventually;

size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

class CountingAddrBook final : public p2p::AddrBook {
 public:
  platform::Result<void> AddAddress(const p2p::NetAddressPtr&, const p2p::NetAddressPtr&) override { return {}; }
  void AddOurAddress(const p2p::NetAddressPtr&) override {}
  bool HasAddress(const p2p::NetAddressPtr&) override { return false; }
  void MarkGood(const p2p::ID& id) override {
    platform::concurrency::ScopedLock l(mu);
    good.push_back(id);
  }
  bool OurAddress(const p2p::NetAddressPtr&) override { return false; }
  void RemoveAddress(const p2p::NetAddressPtr&) override {}
  void Save() override {}
  size_t Marked() {
    platform::concurrency::ScopedLock l(mu);
    return good.size();
  }
  platform::concurrency::Mutex mu;
  std::vector<p2p::ID> good;
};

p2p::NodeKey NewKey() {
  return p2p::NodeKey{std::make_shared<crypto::ed25519::PrivKeyEd25519>(crypto::ed25519::GenPrivKey())};
}

// Stands before the consensus reactor in the switch's order and stops every new peer from
// its AddPeer: the peer is gone (stopped, every reactor's RemovePeer done) by the time the
// consensus reactor's AddPeer runs, as when a connection drops while it is being added.
class StopOnAdd final : public p2p::BaseReactor {
 public:
  StopOnAdd() : BaseReactor("StopOnAdd") {}
  void AddPeer(const p2p::PeerPtr& peer) override {
    {
      platform::concurrency::ScopedLock l(mu_);
      last_ = peer;
      ++stopped_;
    }
    if (auto* sw = GetSwitch()) sw->StopPeerGracefully(peer);
  }
  int Stopped() {
    platform::concurrency::ScopedLock l(mu_);
    return stopped_;
  }
  std::weak_ptr<p2p::Peer> Last() {
    platform::concurrency::ScopedLock l(mu_);
    return last_;
  }

 private:
  platform::concurrency::Mutex mu_;
  std::weak_ptr<p2p::Peer> last_;
  int stopped_ = 0;
};

// A one-validator consensus node behind a real switch, and a bare node that speaks the four
// consensus channels byte by byte and records what it receives.
struct Fixture {
  testing::Node cs{1, 1};
  std::shared_ptr<Reactor> reactor;
  std::shared_ptr<CountingAddrBook> book = std::make_shared<CountingAddrBook>();
  std::unique_ptr<StopOnAdd> stopper;
  std::unique_ptr<p2p::testing::Node> node;
  std::unique_ptr<p2p::testing::Node> raw;

  explicit Fixture(bool fastSync, bool stopOnAdd = false) {
    cs.drainStats = false;  // the reactor drains the statistics queue
    cs.NewMachine();
    reactor = NewReactor(cs.cs, fastSync);
    reactor->SetEventBus(cs.eventBus);
    node = std::make_unique<p2p::testing::Node>("copyright", p2p::testing::TestP2PConfig(), NewKey(),
                                                 std::vector<p2p::conn::ChannelDescriptor>{{0x41, 1, 10}},
                                                 std::vector<uint8_t>{0x20, 0x21, 0x22, 0x23});
    if (stopOnAdd) {
      stopper = std::make_unique<StopOnAdd>();
      node->sw->AddReactor("A-STOP-ON-ADD", stopper.get());
    }
    node->sw->AddReactor("CONSENSUS", reactor.get());
    node->sw->SetAddrBook(book);
    EXPECT_TRUE(node->sw->Start());
    constexpr int kBig = 1 << 20;
    raw = std::make_unique<p2p::testing::Node>(
        "copyright", p2p::testing::TestP2PConfig(), NewKey(),
        std::vector<p2p::conn::ChannelDescriptor>{
            {0x20, 5, 100, kBig, kBig}, {0x21, 5, 100, kBig, kBig}, {0x22, 5, 100, kBig, kBig}, {0x23, 5, 100, kBig, kBig}});
    EXPECT_TRUE(raw->sw->Start());
  }
  ~Fixture() {
    raw.reset();
    node.reset();
    reactor.reset();
    cs.StopMachine();
  }

  void Connect() { p2p::testing::Connect(*raw, *node); }
  p2p::PeerPtr RawSide() { return raw->sw->Peers().Get(node->key.ID()); }
  p2p::PeerPtr ConsSide() { return node->sw->Peers().Get(raw->key.ID()); }
  bool Send(uint8_t ch, const MessagePtr& m) { return RawSide()->Send(ch, EncodeMsg(m)); }
  bool SendBytes(uint8_t ch, platform::Bytes b) { return RawSide()->Send(ch, std::move(b)); }
  bool Disconnected() { return !node->sw->Peers().Has(raw->key.ID()); }
  // Sends a round step of `height` and waits until the reactor applied it: the peer is still
  // connected and everything it sent before has been handled.
  bool StillServed(int64_t height) {
    auto m = std::make_shared<NewRoundStepMessage>();
    m->Height = height;
    m->Step = RoundStepType::kNewHeight;
    m->LastCommitRound = -1;
    if (!Send(0x20, m)) return false;
    return Eventually([&] {
      auto p = ConsSide();
      auto ps = p ? Reactor::GetPeerState(*p) : nullptr;
      return ps && ps->GetHeight() == height;
    });
  }
};

std::shared_ptr<engine::types::Vote> PeerVote(int64_t height) {
  return std::make_shared<engine::types::Vote>(engine::types::testing::MakeVote(
      engine::types::testing::Key(1), 0, SignedMsgType::kPrevote, height, 0, engine::types::testing::MakeBlockID(7)));
}

TEST(ConsensusReactor, BadInputStopsThePeerWrongChannelDoesNot) {
  struct Case {
    const char* name;
    uint8_t ch;
    std::function<platform::Bytes()> bytes;
    bool stops;
  };
  auto hasVote = [] {
    auto m = std::make_shared<HasVoteMessage>();
    m->Height = 1;
    m->Type = SignedMsgType::kPrevote;
    return EncodeMsg(m);
  };
  const std::vector<Case> cases = {
      {"garbage", 0x20, [] { return platform::Bytes{0xde, 0xad, 0xbe, 0xef, 0x01}; }, true},
      {"truncated", 0x20, [&] { auto b = hasVote(); b.resize(b.size() - 2); return b; }, true},
      {"oversized", 0x21, [] { return platform::Bytes(kMaxMsgSize + 1, 0x01); }, true},
      {"fails its check", 0x20,
       [] {
         auto m = std::make_shared<NewRoundStepMessage>();
         m->Height = -1;
         return EncodeMsg(m);
       },
       true},
      {"vote without a vote", 0x22, [] { return EncodeMsg(std::make_shared<VoteMessage>()); }, true},
      {"known kind on the wrong channel", 0x21, hasVote, false},
      {"vote on the data channel", 0x21,
       [] {
         auto m = std::make_shared<VoteMessage>();
         m->Vote = PeerVote(1);
         return EncodeMsg(m);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(/*fastSync=*/false);
    f.Connect();
    ASSERT_TRUE(f.SendBytes(c.ch, c.bytes()));
    if (c.stops) {
      EXPECT_TRUE(Eventually([&] { return f.Disconnected(); }));
    } else {
      EXPECT_TRUE(f.StillServed(9));
    }
  }
}

TEST(ConsensusReactor, FastSyncDropsVotesButAppliesPeerNews) {
  Fixture f(/*fastSync=*/true);
  f.Connect();
  auto vm = std::make_shared<VoteMessage>();
  vm->Vote = PeerVote(1);
  ASSERT_TRUE(f.Send(0x22, vm));
  ASSERT_TRUE(f.StillServed(4));
  // The vote did not reach the machine (it is not running) nor the peer's vote records.
  EXPECT_EQ(f.cs.cs->PeerMsgQueue().Len(), 0u);
  EXPECT_TRUE(f.reactor->FastSync());
  // The peer's three tasks run (the switch adds the peer to its reactors after the peer starts
  // serving, so they may come a moment after the vote), but no round step of the idle machine
  // went out to it.
  EXPECT_TRUE(Eventually([&] { return f.reactor->GossipThreadCount() == 3u; }));
  platform::concurrency::ScopedLock l(f.raw->reactor->mu);
  for (const auto& got : f.raw->reactor->received) {
    auto m = DecodeMsg(got.bytes);
    ASSERT_TRUE(m);
    EXPECT_EQ(dynamic_cast<const NewRoundStepMessage*>(m->get()), nullptr);
  }
}

TEST(ConsensusReactor, MajorityClaimIsAnsweredAndAConflictingOneStopsThePeer) {
  Fixture f(/*fastSync=*/true);
  f.Connect();
  auto claim = std::make_shared<VoteSetMaj23Message>();
  claim->Height = 1;
  claim->Round = 0;
  claim->Type = SignedMsgType::kPrevote;
  claim->BlockID = engine::types::testing::MakeBlockID(3);

  // A claim for another height gets no answer.
  auto other = std::make_shared<VoteSetMaj23Message>(*claim);
  other->Height = 5;
  ASSERT_TRUE(f.Send(0x20, other));
  ASSERT_TRUE(f.Send(0x20, claim));
  ASSERT_TRUE(f.raw->reactor->WaitFor([&] { return !f.raw->reactor->received.empty(); }));
  {
    platform::concurrency::ScopedLock l(f.raw->reactor->mu);
    ASSERT_EQ(f.raw->reactor->received.size(), 1u);
    const auto& got = f.raw->reactor->received[0];
    EXPECT_EQ(got.ch, 0x23);
    auto m = DecodeMsg(got.bytes);
    ASSERT_TRUE(m);
    auto* bits = dynamic_cast<const VoteSetBitsMessage*>(m->get());
    ASSERT_NE(bits, nullptr);
    EXPECT_EQ(bits->Height, 1);
    EXPECT_EQ(bits->BlockID.Hash, claim->BlockID.Hash);
  }
  // The same claim again is fine; another block for the same round and type is not.
  ASSERT_TRUE(f.StillServed(1));
  auto conflicting = std::make_shared<VoteSetMaj23Message>(*claim);
  conflicting->BlockID = engine::types::testing::MakeBlockID(4);
  ASSERT_TRUE(f.Send(0x20, conflicting));
  EXPECT_TRUE(Eventually([&] { return f.Disconnected(); }));
}

TEST(ConsensusReactor, PeerIsMarkedGoodAtEveryTenThousandthUsefulMessage) {
  Fixture f(/*fastSync=*/true);
  ASSERT_TRUE(f.reactor->IsRunning());
  f.Connect();
  const std::string id = f.raw->key.ID();
  auto stats = f.cs.cs->StatsMsgQueue();
  auto push = [&](MessagePtr m, const std::string& from, int n) {
    for (int i = 0; i < n; ++i) {
      MsgInfo mi;
      mi.Msg = m;
      mi.PeerID = from;
      stats.Send(std::move(mi));
    }
  };
  auto vote = std::make_shared<VoteMessage>();
  auto part = std::make_shared<BlockPartMessage>();
  auto ps = Reactor::GetPeerState(*f.ConsSide());
  ASSERT_NE(ps, nullptr);

  push(vote, id, 9999);
  push(vote, "", 5);  // this node's own votes count for nobody
  push(part, id, 9999);
  push(std::make_shared<HasVoteMessage>(), id, 3);  // other kinds count for nothing
  ASSERT_TRUE(Eventually([&] { return ps->VotesSent() == 9999 && ps->BlockPartsSent() == 9999; }));
  EXPECT_EQ(f.book->Marked(), 0u);
  push(vote, id, 1);
  ASSERT_TRUE(Eventually([&] { return f.book->Marked() == 1; }));
  push(part, id, 1);
  ASSERT_TRUE(Eventually([&] { return f.book->Marked() == 2; }));
  EXPECT_EQ(f.book->good[0], id);
}

TEST(ConsensusReactor, PeerThreadsAreJoinedWhenPeersGo) {
  Fixture f(/*fastSync=*/false);
  // A failed step ends the cycle (and the test): the next steps would act on a peer that
  // is not there.
  auto cycle = [&] {
    f.Connect();
    if (::testing::Test::HasFailure()) return;
    ASSERT_TRUE(Eventually([&] { return f.reactor->GossipThreadCount() == 3u; }));
    std::weak_ptr<p2p::Peer> gone = f.ConsSide();
    auto rawSide = f.RawSide();
    ASSERT_NE(rawSide, nullptr) << "the connection dropped on the dialling side";
    f.raw->sw->StopPeerGracefully(rawSide);
    rawSide.reset();
    ASSERT_TRUE(Eventually([&] { return f.Disconnected() && f.raw->sw->Peers().Size() == 0; }));
    EXPECT_EQ(f.reactor->GossipThreadCount(), 0u);
    // Nothing keeps the peer (nor its consensus state, kept in its data) alive.
    EXPECT_TRUE(Eventually([&] { return gone.expired(); }));
  };
  cycle();
  if (::testing::Test::HasFailure()) return;
  const size_t base = ThreadCount();
  for (int i = 0; i < 200; ++i) {
    cycle();
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_TRUE(Eventually([&] { return ThreadCount() <= base; })) << ThreadCount() << " threads, " << base
                                                                       << " at the start";
}

TEST(ConsensusReactor, PeerGoneBeforeItsAddPeerLeavesNoThreads) {
  // The switch removed the peer (and called RemovePeer) before the consensus reactor's AddPeer
  // ran: no gossip thread may stay behind holding the peer, and nothing may outlive the node.
  Fixture f(/*fastSync=*/false, /*stopOnAdd=*/true);
  // The node hangs up at once, so the dialling side may find the peer gone before it lists it
  // and report the dial as failed: what counts is that the node's side ran.
  (void)f.raw->sw->DialPeerWithAddress(f.node->Addr());
  ASSERT_TRUE(Eventually([&] { return f.stopper->Stopped() > 0; }));
  EXPECT_TRUE(Eventually([&] { return f.reactor->GossipThreadCount() == 0u; }))
      << f.reactor->GossipThreadCount() << " gossip threads left for a peer that is gone";
  EXPECT_TRUE(Eventually([&] { return f.stopper->Last().expired(); })) << "the peer is still held";
  EXPECT_TRUE(Eventually([&] { return f.Disconnected(); }));
}

TEST(ConsensusReactor, StopJoinsEveryThreadAndStopsTheMachine) {
  Fixture f(/*fastSync=*/false);
  f.Connect();
  ASSERT_TRUE(f.cs.cs->IsRunning());
  ASSERT_TRUE(Eventually([&] { return f.reactor->GossipThreadCount() == 3u; }));
  ASSERT_TRUE(f.reactor->Stop());
  EXPECT_EQ(f.reactor->GossipThreadCount(), 0u);
  EXPECT_FALSE(f.cs.cs->IsRunning());
}

TEST(ConsensusReactor, PeerBehindGetsStoredPartsAndCommitOnlyAfterItsFirstRoundStep) {
  Fixture f(/*fastSync=*/false);
  f.Connect();
  ASSERT_TRUE(Eventually([&] { return f.cs.blockStore->Height() >= 3; }));
  auto onChannel = [&](uint8_t ch) {
    std::vector<MessagePtr> out;
    platform::concurrency::ScopedLock l(f.raw->reactor->mu);
    for (const auto& m : f.raw->reactor->received) {
      if (m.ch != ch) continue;
      auto d = DecodeMsg(m.bytes);
      if (d) out.push_back(*d);
    }
    return out;
  };
  // A peer that never said where it stands gets no parts and no votes.
  EXPECT_TRUE(onChannel(0x21).empty());
  EXPECT_TRUE(onChannel(0x22).empty());

  // At height 1 it gets the stored block's parts and the stored commit's precommits.
  ASSERT_TRUE(f.StillServed(1));
  ASSERT_TRUE(Eventually([&] { return !onChannel(0x21).empty() && !onChannel(0x22).empty(); }));
  auto stored = f.cs.blockStore->LoadBlockPart(1, 0);
  ASSERT_NE(stored, nullptr);
  const auto parts = onChannel(0x21), votes = onChannel(0x22);  // the messages live in these
  auto* part = dynamic_cast<const BlockPartMessage*>(parts[0].get());
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(part->Height, 1);
  EXPECT_EQ(part->Part->Bytes, stored->Bytes);
  auto* vote = dynamic_cast<const VoteMessage*>(votes[0].get());
  ASSERT_NE(vote, nullptr);
  EXPECT_EQ(vote->Vote->Height, 1);
  EXPECT_EQ(vote->Vote->Type, SignedMsgType::kPrecommit);
}

TEST(ConsensusReactor, RoundStepSecondsAreNegativeBeforeTheStart) {
  types::RoundState rs;
  rs.Height = 3;
  rs.StartTime = engine::types::time::Now().Add(5'500'000'000);
  auto m = makeRoundStepMessage(rs);
  EXPECT_TRUE(m->SecondsSinceStartTime == -5 || m->SecondsSinceStartTime == -4) << m->SecondsSinceStartTime;
  EXPECT_EQ(m->LastCommitRound, -1);
  rs.StartTime = engine::types::time::Now().Add(-2'500'000'000);
  m = makeRoundStepMessage(rs);
  EXPECT_EQ(m->SecondsSinceStartTime, 2);
}

}  // namespace
}  // namespace engine::consensus

namespace engine::consensus {
namespace {

// Fast sync leaves the machine at an older state; the hand-over must give it the synced chain
// with its last commit, or a lone validator could never propose again.
TEST(ConsensusReactor, SwitchToConsensusTakesOverTheSyncedChain) {
  testing::Node n(1, 1);
  ASSERT_TRUE(n.NewMachine().Start());
  ASSERT_TRUE(Eventually([&] { return n.blockStore->Height() >= 3; }));
  n.StopMachine();
  auto synced = state::LoadState(*n.stateDB);
  const int64_t h = synced.LastBlockHeight;

  auto genesisState = state::MakeGenesisState(n.genesis);
  ASSERT_TRUE(genesisState);
  n.drainStats = false;
  auto& cs = n.NewMachineAt(*genesisState);
  auto reactor = NewReactor(n.cs, /*fastSync=*/true);
  reactor->SetEventBus(n.eventBus);
  ASSERT_TRUE(reactor->Start());
  EXPECT_FALSE(cs.IsRunning());

  reactor->SwitchToConsensus(synced, static_cast<int>(h));
  EXPECT_FALSE(reactor->FastSync());
  EXPECT_FALSE(cs.DoWALCatchup());
  auto rs = cs.GetRoundState();
  EXPECT_GE(rs.Height, h + 1);
  ASSERT_NE(rs.LastCommit, nullptr);
  // The lone validator goes on making blocks.
  EXPECT_TRUE(Eventually([&] { return n.blockStore->Height() >= h + 2; }));
  ASSERT_TRUE(reactor->Stop());
}

}  // namespace
}  // namespace engine::consensus

namespace engine::consensus {
namespace {

// A reactor whose machine does not start is not running and is never stopped: its broadcast
// listener, which points at the reactor, must not stay with the machine.
TEST(ConsensusReactor, FailedStartLeavesNoListener) {
  testing::Node n(1, 1);
  n.drainStats = false;
  auto& cs = n.NewMachine();
  auto reactor = NewReactor(n.cs, /*fastSync=*/false);
  reactor->SetEventBus(n.eventBus);
  ASSERT_TRUE(cs.Start());  // a second start of the machine fails
  EXPECT_FALSE(reactor->Start());
  EXPECT_FALSE(reactor->IsRunning());
  EXPECT_TRUE(cs.EventSwitch().ListenerEvents("consensus-reactor").empty());
  reactor.reset();
  n.StopMachine();
}

// After no synced block the machine still replays its log at start; after one or more it does not.
TEST(ConsensusReactor, SwitchToConsensusTurnsOffLogCatchupOnlyAfterSyncedBlocks) {
  for (int synced : {0, 1}) {
    SCOPED_TRACE(synced);
    testing::Node n(1, 1);
    n.drainStats = false;
    auto& cs = n.NewMachine();
    auto reactor = NewReactor(n.cs, /*fastSync=*/true);
    reactor->SetEventBus(n.eventBus);
    ASSERT_TRUE(reactor->Start());
    reactor->SwitchToConsensus(cs.GetState(), synced);
    EXPECT_EQ(cs.DoWALCatchup(), synced == 0);
    EXPECT_TRUE(cs.IsRunning());
    ASSERT_TRUE(reactor->Stop());
  }
}

// The channels, in order, with their priorities and capacities; every one refuses more than 1 MiB.
TEST(ConsensusReactor, Channels) {
  testing::Node n(1, 1);
  n.NewMachine();
  auto reactor = NewReactor(n.cs, /*fastSync=*/true);
  struct Want {
    uint8_t id;
    int priority, sendQueue, recvBuffer;
  };
  const std::vector<Want> want = {{0x20, 5, 100, 0}, {0x21, 10, 100, 204800}, {0x22, 5, 100, 10000}, {0x23, 1, 2, 1024}};
  auto got = reactor->GetChannels();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].ID, want[i].id);
    EXPECT_EQ(got[i].Priority, want[i].priority);
    EXPECT_EQ(got[i].SendQueueCapacity, want[i].sendQueue);
    EXPECT_EQ(got[i].RecvBufferCapacity, want[i].recvBuffer);
    EXPECT_EQ(got[i].RecvMessageCapacity, 1048576);
  }
}

}  // namespace
}  // namespace engine::consensus

#include "engine/evidence/reactor.h"

#include <gtest/gtest.h>

#include "engine/evidence/store.h"
#include "engine/p2p/reactor_test_util.h"
#include "engine/state/test_util.h"
#include "platform/amino/amino.h"

namespace engine::evidence {
namespace {

using namespace std::chrono_literals;
using p2p::testing::Connect;
using p2p::testing::Eventually;
using platform::Bytes;

// A node with a real evidence pool over a chain of three validators (seeds 1-3) at height 3,
// the evidence reactor and a stand-in consensus reactor giving peers `peerHeight`.
struct EvNode {
  state::testing::TempDir dir;
  state::testing::Chain chain{state::testing::OpenDB(dir, "state"), state::testing::Genesis(3)};
  std::shared_ptr<Pool> pool;
  std::unique_ptr<Reactor> reactor;
  std::unique_ptr<p2p::testing::PeerStateReactor> cons;
  std::unique_ptr<p2p::testing::Node> node;

  explicit EvNode(int64_t peerHeight = 1'000) {
    InitCodec();
    for (int i = 0; i < 3; ++i) chain.ApplyNext();
    pool = std::make_shared<Pool>(chain.db, state::testing::OpenDB(dir, "evidence"));
    reactor = std::make_unique<Reactor>(pool);
    cons = std::make_unique<p2p::testing::PeerStateReactor>(peerHeight);
    node = std::make_unique<p2p::testing::Node>(
        "copyright", p2p::testing::TestP2PConfig(),
        p2p::NodeKey{std::make_shared<crypto::ed25519::PrivKeyEd25519>(crypto::ed25519::GenPrivKey())},
        std::vector<p2p::conn::ChannelDescriptor>{{0x41, 1, 10}}, std::vector<uint8_t>{EvidenceChannel});
    node->sw->AddReactor("EVIDENCE", reactor.get());
    node->sw->AddReactor("CONSENSUS", cons.get());
    EXPECT_TRUE(node->sw->Start());
  }
  ~EvNode() { node.reset(); }
  types::EvidencePtr Ev(uint8_t seed, int64_t height) {
    return state::testing::DuplicateVote(seed, height, chain.state.ChainID, chain.state.LastBlockTime);
  }
  std::vector<int64_t> PoolHeights() {
    std::vector<int64_t> out;
    for (auto e = pool->EvidenceFront(); e; e = e->Next()) {
      out.push_back(std::any_cast<const types::EvidencePtr&>(e->Value)->Height());
    }
    return out;
  }
};

std::unique_ptr<p2p::testing::Node> Listener() {
  auto n = std::make_unique<p2p::testing::Node>(
      "copyright", p2p::testing::TestP2PConfig(),
      p2p::NodeKey{std::make_shared<crypto::ed25519::PrivKeyEd25519>(crypto::ed25519::GenPrivKey())},
      std::vector<p2p::conn::ChannelDescriptor>{{EvidenceChannel, 5, 10}});
  EXPECT_TRUE(n->sw->Start());
  return n;
}

Bytes Wire(types::EvidenceList list) {
  ListMessage m;
  m.Evidence = std::move(list);
  return Cdc().MustMarshalBinaryBare(m);
}

// Heights of the evidence received by a listener, in arrival order.
std::vector<int64_t> Received(p2p::testing::Node& n) {
  platform::concurrency::ScopedLock l(n.reactor->mu);
  std::vector<int64_t> out;
  for (const auto& m : n.reactor->received) {
    auto d = decodeMsg(m.bytes);
    if (!d) continue;
    if (auto* lm = dynamic_cast<const ListMessage*>(d->get())) {
      for (const auto& e : lm->Evidence) out.push_back(e->Height());
    }
  }
  return out;
}

// The evidence with its two votes swapped: signed, but in the wrong order.
types::EvidencePtr Swapped(const types::EvidencePtr& ev) {
  auto d = std::dynamic_pointer_cast<const types::DuplicateVoteEvidence>(ev);
  auto s = std::make_shared<types::DuplicateVoteEvidence>();
  s->PubKey = d->PubKey;
  s->VoteA = d->VoteB;
  s->VoteB = d->VoteA;
  return s;
}

TEST(EvidenceReactor, MessageChecksAndLimits) {
  EvNode n;
  ListMessage empty;
  EXPECT_TRUE(empty.ValidateBasic());
  EXPECT_EQ(empty.String(), "[ListMessage []]");

  ListMessage bad;
  bad.Evidence = {Swapped(n.Ev(1, 2)), n.Ev(2, 2)};
  EXPECT_EQ(bad.ValidateBasic().error().Text(), "invalid evidence (#0): duplicate votes in invalid order");
  ListMessage withNil;
  withNil.Evidence = {n.Ev(1, 2), nullptr};
  EXPECT_EQ(withNil.ValidateBasic().error().Text(), "invalid evidence (#1): evidence is empty");

  auto back = decodeMsg(Wire({n.Ev(1, 2)}));
  ASSERT_TRUE(back && *back);
  EXPECT_TRUE((*back)->ValidateBasic());

  auto big = decodeMsg(Bytes(maxMsgSize + 1, 0));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "msg exceeds max size (1048577 > 1048576)");
  const Bytes w = Wire({n.Ev(1, 2)});
  EXPECT_FALSE(decodeMsg(Bytes(w.begin(), w.end() - 3)));
  EXPECT_FALSE(decodeMsg(Bytes{0xde, 0xad, 0xbe, 0xef, 0x0a, 0x00}));
}

TEST(EvidenceReactor, ReceivedEvidenceIsAddedAndBadSendersStopped) {
  struct Case {
    std::string name;
    types::EvidenceList (*list)(EvNode&);
    std::vector<int64_t> added;
    bool stopped;
  };
  std::vector<Case> cases = {
      {"all valid", [](EvNode& n) { return types::EvidenceList{n.Ev(1, 1), n.Ev(2, 2)}; }, {1, 2}, false},
      {"second does not verify",
       [](EvNode& n) { return types::EvidenceList{n.Ev(1, 1), n.Ev(9, 2), n.Ev(3, 3)}; }, {1, 3}, true},
      {"first fails its own checks",
       [](EvNode& n) { return types::EvidenceList{Swapped(n.Ev(1, 1)), n.Ev(2, 2)}; }, {}, true},
      {"empty list", [](EvNode&) { return types::EvidenceList{}; }, {}, false},
  };
  for (const auto& c : cases) {
    EvNode n;
    auto peerNode = Listener();
    Connect(*peerNode, *n.node);
    auto peer = peerNode->sw->Peers().Get(n.node->key.ID());
    ASSERT_TRUE(peer->Send(EvidenceChannel, Wire(c.list(n)))) << c.name;
    if (c.stopped) {
      EXPECT_TRUE(Eventually([&] { return !n.node->sw->Peers().Has(peerNode->key.ID()); })) << c.name;
      EXPECT_TRUE(Eventually([&] { return n.PoolHeights() == c.added; })) << c.name;
    } else {
      EXPECT_TRUE(Eventually([&] { return n.PoolHeights() == c.added; })) << c.name;
      // A marker message after it shows that the list was fully handled without a stop.
      ASSERT_TRUE(peer->Send(EvidenceChannel, Wire({n.Ev(3, 3)})));
      EXPECT_TRUE(Eventually([&] { return n.PoolHeights().size() == c.added.size() + 1; })) << c.name;
      EXPECT_TRUE(n.node->sw->Peers().Has(peerNode->key.ID())) << c.name;
    }
  }
}

TEST(EvidenceReactor, GossipWaitsForHeightAndSkipsOldEvidence) {
  EvNode n(/*peerHeight=*/1);
  const int64_t maxAge = n.pool->State().ConsensusParams.Evidence.MaxAgeNumBlocks;
  ASSERT_TRUE(n.pool->AddEvidence(n.Ev(1, 2)));

  // Peer heights: behind the evidence, at it, at the oldest allowed age, one past it.
  struct Case {
    int64_t peerHeight;
    bool gets;
  };
  std::vector<Case> cases = {{1, false}, {2, true}, {2 + maxAge, true}, {3 + maxAge, false}};
  std::vector<std::unique_ptr<p2p::testing::Node>> peers;
  for (const auto& c : cases) {
    n.cons->height = c.peerHeight;
    peers.push_back(Listener());
    Connect(*peers.back(), *n.node);
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].gets) {
      EXPECT_TRUE(Eventually([&] { return Received(*peers[i]) == std::vector<int64_t>{2}; })) << i;
    }
  }
  std::this_thread::sleep_for(300ms);  // several retries of the waiting threads
  for (size_t i = 0; i < cases.size(); ++i) {
    if (!cases[i].gets) { EXPECT_TRUE(Received(*peers[i]).empty()) << i; }
  }
  // The peer that was behind gets it once it reaches the evidence's height.
  n.cons->StateOf(peers[0]->key.ID())->Set(2);
  EXPECT_TRUE(Eventually([&] { return Received(*peers[0]) == std::vector<int64_t>{2}; }));
}

}  // namespace
}  // namespace engine::evidence

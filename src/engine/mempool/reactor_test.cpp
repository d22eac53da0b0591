#include "engine/mempool/reactor.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <thread>

#include "engine/abci/types/application.h"
#include "engine/p2p/reactor_test_util.h"
#include "engine/proxy/client_creator.h"
#include "platform/amino/amino.h"
#include "platform/testing/expect_panic.h"

namespace engine::mempool {
namespace {

using namespace std::chrono_literals;
using p2p::testing::Eventually;
using p2p::testing::Node;
using platform::Bytes;

Bytes TxBytes(const std::string& s) { return platform::ToBytes(s); }
Bytes Wire(const Bytes& tx) {
  TxMessage m;
  m.Tx = tx;
  return Cdc().MustMarshalBinaryBare(m);
}

// A node whose switch carries a real pool and mempool reactor, and a stand-in consensus
// reactor that gives each peer the consensus height `peerHeight`.
struct MempoolNode {
  std::shared_ptr<abci::types::Application> app = std::make_shared<abci::types::BaseApplication>();
  std::shared_ptr<config::MempoolConfig> cfg;
  std::shared_ptr<CListMempool> mem;
  std::shared_ptr<Reactor> reactor;
  std::unique_ptr<p2p::testing::PeerStateReactor> cons;
  std::unique_ptr<Node> node;

  explicit MempoolNode(int64_t poolHeight = 0, bool broadcast = true, int64_t peerHeight = 1'000'000,
                       bool givePeerState = true) {
    auto c = config::DefaultMempoolConfig();
    c.Broadcast = broadcast;
    c.MaxTxBytes = 1024;
    cfg = std::make_shared<config::MempoolConfig>(c);
    auto creator = proxy::NewLocalClientCreator(app);
    auto conn = std::make_shared<proxy::AppConnMempool>(*creator->NewABCIClient());
    mem = NewCListMempool(cfg, conn, poolHeight);
    reactor = NewReactor(cfg, mem);
    cons = std::make_unique<p2p::testing::PeerStateReactor>(peerHeight, givePeerState);
    node = std::make_unique<Node>("copyright", p2p::testing::TestP2PConfig(),
                                  p2p::NodeKey{std::make_shared<crypto::ed25519::PrivKeyEd25519>(
                                      crypto::ed25519::GenPrivKey())},
                                  std::vector<p2p::conn::ChannelDescriptor>{{0x41, 1, 10}},
                                  std::vector<uint8_t>{MempoolChannel});
    node->sw->AddReactor("MEMPOOL", reactor.get());
    node->sw->AddReactor("CONSENSUS", cons.get());
    EXPECT_TRUE(node->sw->Start());
  }
  ~MempoolNode() { node.reset(); }
  void Submit(const std::string& tx) { ASSERT_TRUE(mem->CheckTx(TxBytes(tx), nullptr, {})); }
};

// A plain node that records what arrives on the mempool channel.
std::unique_ptr<Node> Listener() {
  auto n = std::make_unique<Node>("copyright", p2p::testing::TestP2PConfig(),
                                  p2p::NodeKey{std::make_shared<crypto::ed25519::PrivKeyEd25519>(
                                      crypto::ed25519::GenPrivKey())},
                                  std::vector<p2p::conn::ChannelDescriptor>{{MempoolChannel, 5, 10}});
  EXPECT_TRUE(n->sw->Start());
  return n;
}

std::vector<std::string> ReceivedTxs(Node& n) {
  platform::concurrency::ScopedLock l(n.reactor->mu);
  std::vector<std::string> out;
  for (const auto& m : n.reactor->received) {
    std::shared_ptr<const Message> msg;
    if (!Cdc().UnmarshalBinaryBare(m.bytes, msg)) continue;
    if (auto* t = dynamic_cast<const TxMessage*>(msg.get())) out.emplace_back(t->Tx.begin(), t->Tx.end());
  }
  return out;
}

int ThreadCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  while (auto* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

TEST(MempoolReactor, DecodeLimitsAndGarbage) {
  MempoolNode n;  // MaxTxBytes 1024: the limit is 1032 bytes
  const Bytes prefix = Wire(TxBytes("x"));
  struct Case {
    std::string name;
    Bytes bytes;
    bool ok;
  };
  auto atLen = [&](size_t total) {
    TxMessage m;
    // 4 prefix bytes, 1 field key, the length varint (2 bytes above 127) and the payload.
    m.Tx = Bytes(total - 7, 'a');
    return Cdc().MustMarshalBinaryBare(m);
  };
  std::vector<Case> cases = {
      {"a transaction", prefix, true},
      {"exactly at the limit", atLen(1032), true},
      {"one above the limit", atLen(1033), false},
      {"truncated", Bytes(prefix.begin(), prefix.end() - 1), false},
      {"unknown prefix", Bytes{0xde, 0xad, 0xbe, 0xef, 0x0a, 0x01, 0x00}, false},
      {"garbage field", Bytes{prefix[0], prefix[1], prefix[2], prefix[3], 0xff, 0xff, 0xff}, false},
  };
  for (const auto& c : cases) {
    auto r = n.reactor->decodeMsg(c.bytes);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.name;
  }
  ASSERT_EQ(atLen(1033).size(), 1033u);
  auto big = n.reactor->decodeMsg(atLen(1033));
  ASSERT_FALSE(big);
  EXPECT_TRUE(IsErrTxTooLarge(big.error()));
  EXPECT_EQ(big.error().Text(), ErrTxTooLarge(1032, 1033).Text());
  EXPECT_EQ(TxMessage{}.String(), "[TxMessage Tx{}]");
}

TEST(MempoolReactor, ShortNumbersAreReusedAndCapped) {
  mempoolIDs ids;
  ids.ReserveForPeer("a");
  ids.ReserveForPeer("b");
  EXPECT_EQ(ids.GetForPeer("a"), 1);
  EXPECT_EQ(ids.GetForPeer("b"), 2);
  EXPECT_EQ(ids.GetForPeer("none"), UnknownPeerID);
  ids.Reclaim("a");
  EXPECT_EQ(ids.GetForPeer("a"), UnknownPeerID);
  ids.Reclaim("a");  // unknown: nothing
  ids.ReserveForPeer("c");
  EXPECT_EQ(ids.GetForPeer("c"), 3);  // the next number, not the freed one
  for (int i = 0; i < maxActiveIDs - 3; ++i) ids.ReserveForPeer("p" + std::to_string(i));
  // 65535 numbers in use with 0: the next reservation is fatal.
  EXPECT_PANIC(ids.ReserveForPeer("one more"), "node has maximum 65535 active IDs and wanted to get one more");
  ids.Reclaim("b");
  ids.ReserveForPeer("after wrap");
  // Wrapped past 65535 and 0 to the lowest free number (a's, freed earlier).
  EXPECT_EQ(ids.GetForPeer("after wrap"), 1);
}

TEST(MempoolReactor, GossipReachesEveryPeerButNeverTheSender) {
  MempoolNode hub;
  auto a = Listener();
  auto b = Listener();
  p2p::testing::Connect(*a, *hub.node);
  p2p::testing::Connect(*b, *hub.node);

  // Pooled before the peers sent anything: goes to both.
  hub.Submit("from-rpc");
  // Sent by a: reaches b, never a. Sent by b afterwards: reaches a.
  auto hubAtA = a->sw->Peers().Get(hub.node->key.ID());
  auto hubAtB = b->sw->Peers().Get(hub.node->key.ID());
  ASSERT_TRUE(hubAtA && hubAtB);
  ASSERT_TRUE(Eventually([&] { return hub.mem->Size() == 1; }));
  ASSERT_TRUE(hubAtA->Send(MempoolChannel, Wire(TxBytes("from-a"))));
  ASSERT_TRUE(Eventually([&] { return hub.mem->Size() == 2; }));
  ASSERT_TRUE(hubAtB->Send(MempoolChannel, Wire(TxBytes("from-b"))));

  ASSERT_TRUE(Eventually([&] { return ReceivedTxs(*b).size() == 2 && ReceivedTxs(*a).size() == 2; }));
  // Each gossip thread walks the pool in order, so once "from-b" reached a, "from-a" was
  // passed over for good.
  EXPECT_EQ(ReceivedTxs(*a), (std::vector<std::string>{"from-rpc", "from-b"}));
  EXPECT_EQ(ReceivedTxs(*b), (std::vector<std::string>{"from-rpc", "from-a"}));
  // A sender sending again is refused by the pool's cache and does not get it back.
  ASSERT_TRUE(hubAtA->Send(MempoolChannel, Wire(TxBytes("from-a"))));
  hub.Submit("last");
  ASSERT_TRUE(Eventually([&] { return ReceivedTxs(*a).size() == 3; }));
  EXPECT_EQ(ReceivedTxs(*a).back(), "last");
  EXPECT_TRUE(hub.node->sw->Peers().Has(a->key.ID()));  // refusals do not punish the sender
}

TEST(MempoolReactor, WaitsForPeersConsensusHeight) {
  // Admitted at height 5: sent to peers at consensus height 4 or more.
  MempoolNode hub(/*poolHeight=*/5, true, /*peerHeight=*/3);
  auto lagging = Listener();
  p2p::testing::Connect(*lagging, *hub.node);
  hub.cons->height = 1'000'000;
  auto current = Listener();
  p2p::testing::Connect(*current, *hub.node);

  hub.Submit("tx");
  ASSERT_TRUE(Eventually([&] { return ReceivedTxs(*current).size() == 1; }));
  std::this_thread::sleep_for(300ms);  // three retries of the lagging peer's thread
  EXPECT_TRUE(ReceivedTxs(*lagging).empty());
  hub.cons->StateOf(lagging->key.ID())->Set(4);
  ASSERT_TRUE(Eventually([&] { return ReceivedTxs(*lagging).size() == 1; }));
}

TEST(MempoolReactor, PeerWithoutConsensusStateGetsNothing) {
  MempoolNode hub(0, true, 0, /*givePeerState=*/false);
  auto peer = Listener();
  p2p::testing::Connect(*peer, *hub.node);
  hub.Submit("tx");
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(ReceivedTxs(*peer).empty());
}

TEST(MempoolReactor, BroadcastOffStillReceives) {
  MempoolNode hub(0, /*broadcast=*/false);
  auto a = Listener();
  p2p::testing::Connect(*a, *hub.node);
  hub.Submit("local");
  auto hubAtA = a->sw->Peers().Get(hub.node->key.ID());
  ASSERT_TRUE(hubAtA->Send(MempoolChannel, Wire(TxBytes("remote"))));
  ASSERT_TRUE(Eventually([&] { return hub.mem->Size() == 2; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(ReceivedTxs(*a).empty());
}

TEST(MempoolReactor, BadMessagesDisconnect) {
  struct Case {
    std::string name;
    Bytes bytes;
  };
  TxMessage big;
  big.Tx = Bytes(1033 - 7, 'a');
  std::vector<Case> cases = {
      {"too large", Cdc().MustMarshalBinaryBare(big)},
      {"garbage", Bytes{0x01, 0x02, 0x03, 0x04, 0x05}},
  };
  for (const auto& c : cases) {
    MempoolNode hub;
    auto a = Listener();
    p2p::testing::Connect(*a, *hub.node);
    auto hubAtA = a->sw->Peers().Get(hub.node->key.ID());
    ASSERT_TRUE(hubAtA->Send(MempoolChannel, c.bytes)) << c.name;
    EXPECT_TRUE(Eventually([&] { return !hub.node->sw->Peers().Has(a->key.ID()); })) << c.name;
    EXPECT_EQ(hub.mem->Size(), 0) << c.name;
  }
}

TEST(MempoolReactor, PeerThreadsEndWithThePeer) {
  MempoolNode hub;
  hub.Submit("pooled");  // gives every gossip thread something to send
  auto a = Listener();
  // Warm up once, so lazily started helpers are not counted.
  p2p::testing::Connect(*a, *hub.node);
  a->sw->StopPeerGracefully(a->sw->Peers().Get(hub.node->key.ID()));
  ASSERT_TRUE(Eventually([&] { return hub.node->sw->Peers().Size() == 0 && a->sw->Peers().Size() == 0; }));
  const int base = ThreadCount();
  for (int i = 0; i < 200; ++i) {
    p2p::testing::Connect(*a, *hub.node);
    auto p = a->sw->Peers().Get(hub.node->key.ID());
    ASSERT_TRUE(p);
    a->sw->StopPeerGracefully(p);
    ASSERT_TRUE(Eventually([&] { return hub.node->sw->Peers().Size() == 0 && a->sw->Peers().Size() == 0; }));
  }
  EXPECT_TRUE(Eventually([&] { return ThreadCount() <= base; })) << ThreadCount() << " threads, " << base << " at start";
}

}  // namespace
}  // namespace engine::mempool

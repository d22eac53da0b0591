#include "engine/blockchain/v0/reactor.h"

#include <gtest/gtest.h>

#include "engine/blockchain/test_util.h"

namespace engine::blockchain::v0 {
namespace {

using namespace std::chrono_literals;
using p2p::testing::Connect;
using p2p::testing::Eventually;
namespace bt = blockchain::testing;

using Node = bt::BcNode<BlockchainReactor>;

std::unique_ptr<Node> Serving(bt::SourceChain& src) {
  // A serving node never applies blocks: it needs no executor.
  return std::make_unique<Node>(std::make_unique<BlockchainReactor>(src.chain->state, nullptr, src.store, false));
}

struct Syncing {
  bt::Stores stores;
  std::unique_ptr<Node> node;
  explicit Syncing(std::chrono::milliseconds peerTimeout = 15000ms) {
    auto r = std::make_unique<BlockchainReactor>(stores.st, stores.exec, stores.store, true);
    r->Pool().SetPeerTimeout(peerTimeout);
    node = std::make_unique<Node>(std::move(r));
  }
};

TEST(FastSyncV0, CatchesUpAndHandsOverToConsensus) {
  bt::SourceChain src(300);
  auto server = Serving(src);
  Syncing s;
  Connect(*s.node->node, *server->node);

  // Caught up once every block up to two below the peer's height is applied.
  ASSERT_TRUE(Eventually([&] { return s.node->cons->Calls() == 1; }, 120000ms));
  auto st = s.node->cons->State();
  ASSERT_TRUE(st);
  // Block 300 waits for consensus (nothing proves it yet); 299 may or may not be applied by the
  // time the once-a-second check sees the pool caught up.
  const int64_t h = st->LastBlockHeight;
  EXPECT_TRUE(h == 298 || h == 299) << h;
  EXPECT_EQ(s.node->cons->Synced(), h);
  EXPECT_EQ(s.stores.store->Height(), h);
  EXPECT_EQ(s.stores.store->LoadBlock(h)->Hash(), src.store->LoadBlock(h)->Hash());
  EXPECT_EQ(st->AppHash, state::testing::AppHashAfter(h));
  EXPECT_EQ(s.stores.app->commits, h);
}

// Serves a block store on channel 0x40 like a fast-sync peer, but loses the first request for
// the height `lose` (as a full queue or a dropped connection write would).
class LossyServer final : public p2p::BaseReactor {
 public:
  LossyServer(std::shared_ptr<store::BlockStore> store, int64_t lose)
      : BaseReactor("LossyServer"), store_(std::move(store)), lose_(lose) {}
  std::vector<p2p::conn::ChannelDescriptor> GetChannels() override {
    return {{BlockchainChannel, 10, 1000, 50 * 4096, static_cast<int>(maxMsgSize)}};
  }
  void AddPeer(const p2p::PeerPtr& peer) override {
    peer->Send(BlockchainChannel, encodeMsg(bcStatusResponseMessage(store_->Height())));
  }
  void Receive(uint8_t, const p2p::PeerPtr& peer, platform::ByteView bytes) override {
    auto d = decodeMsg(bytes);
    if (!d || !*d) return;
    if (dynamic_cast<const bcStatusRequestMessage*>(d->get())) {
      peer->TrySend(BlockchainChannel, encodeMsg(bcStatusResponseMessage(store_->Height())));
    } else if (const auto* m = dynamic_cast<const bcBlockRequestMessage*>(d->get())) {
      if (m->Height == lose_ && !lost_.exchange(true)) return;
      bcBlockResponseMessage r;
      r.Block = store_->LoadBlock(m->Height);
      if (r.Block) peer->TrySend(BlockchainChannel, encodeMsg(r));
    }
  }
  bool Lost() const { return lost_.load(); }

 private:
  std::shared_ptr<store::BlockStore> store_;
  const int64_t lose_;
  std::atomic<bool> lost_{false};
};

TEST(FastSyncV0, LostRequestIsAskedAgainAndItsPeerKept) {
  // The peer answers every request but the one for block 1. Nothing else can deliver that
  // block: once the peer's other answers are in, the request is asked again, and the peer,
  // which never went silent, stays.
  bt::SourceChain src(40);
  bt::BcNode<LossyServer> server(std::make_unique<LossyServer>(src.store, 1));
  Syncing s(/*peerTimeout=*/2000ms);
  Connect(*s.node->node, *server.node);
  ASSERT_TRUE(Eventually([&] { return s.node->cons->Calls() == 1; }, 120000ms))
      << "store at " << s.stores.store->Height() << ", peers " << s.node->node->sw->Peers().Size();
  EXPECT_TRUE(server.reactor->Lost());
  EXPECT_GE(s.stores.store->Height(), 38);
  EXPECT_TRUE(s.node->node->sw->Peers().Has(server.node->key.ID()));
}

TEST(FastSyncV0, PeerAnnouncedBeforeTheSwitchListsItDoesNotHoldRequests) {
  // A status from a peer that the switch does not list (its status came while it was being
  // added, or it was never added): requests made on it cannot be sent, so they go to the
  // peers that can serve. The silence timer is far away, so only that hand-back can help.
  auto a = bt::Listener();
  auto b = bt::Listener();
  Connect(*a, *b);
  auto unlisted = a->sw->Peers().Get(b->key.ID());
  ASSERT_NE(unlisted, nullptr);
  Syncing s(/*peerTimeout=*/600000ms);
  s.node->reactor->Receive(BlockchainChannel, unlisted, encodeMsg(bcStatusResponseMessage(30)));

  bt::SourceChain src(30);
  auto server = Serving(src);
  Connect(*s.node->node, *server->node);
  ASSERT_TRUE(Eventually([&] { return s.node->cons->Calls() == 1; }, 120000ms))
      << "store at " << s.stores.store->Height();
  EXPECT_GE(s.stores.store->Height(), 28);
}

TEST(FastSyncV0, PeersWithBadCommitsAreDropped) {
  // Two peers serving a chain signed by another validator: every pair fails verification, so
  // whoever sent either block is dropped, and nothing is saved.
  bt::SourceChain bad(20, /*seed=*/9);
  auto a = Serving(bad);
  auto b = Serving(bad);
  Syncing s;
  // Dialled without waiting for both sides to list each other: a bad peer may already be gone
  // by the time anyone looks.
  ASSERT_TRUE(s.node->node->sw->DialPeerWithAddress(a->node->Addr()));
  ASSERT_TRUE(s.node->node->sw->DialPeerWithAddress(b->node->Addr()));
  EXPECT_TRUE(Eventually([&] { return s.node->node->sw->Peers().Size() == 0; }));
  EXPECT_EQ(s.stores.store->Height(), 0);
  EXPECT_EQ(s.node->cons->Calls(), 0);
}

TEST(FastSyncV0, SilentPeerIsDropped) {
  Syncing s(/*peerTimeout=*/300ms);
  auto quiet = bt::Listener();
  Connect(*s.node->node, *quiet);
  auto peer = quiet->sw->Peers().Get(s.node->node->key.ID());
  ASSERT_TRUE(peer->Send(BlockchainChannel, encodeMsg(bcStatusResponseMessage(50))));
  // It is asked for blocks, answers nothing, and is disconnected.
  ASSERT_TRUE(quiet->reactor->WaitFor([&] { return !quiet->reactor->removed.empty(); }));
  EXPECT_TRUE(Eventually([&] { return !s.node->node->sw->Peers().Has(quiet->key.ID()); }));
  bool asked = false;
  {
    platform::concurrency::ScopedLock l(quiet->reactor->mu);
    for (const auto& m : quiet->reactor->received) {
      auto d = decodeMsg(m.bytes);
      if (d && dynamic_cast<const bcBlockRequestMessage*>(d->get())) asked = true;
    }
  }
  EXPECT_TRUE(asked);
}

TEST(FastSyncV0, ServesStatusAndBlocks) {
  bt::SourceChain src(3);
  auto server = Serving(src);
  auto client = bt::Listener();
  Connect(*client, *server->node);
  auto peer = client->sw->Peers().Get(server->node->key.ID());
  // The status a new peer gets is sent once the server has added the peer, which may come
  // after the client sees the connection: wait for it, so the answers follow it.
  ASSERT_TRUE(client->reactor->WaitFor([&] { return !client->reactor->received.empty(); }));
  ASSERT_TRUE(peer->Send(BlockchainChannel, encodeMsg(bcStatusRequestMessage(0))));
  ASSERT_TRUE(peer->Send(BlockchainChannel, encodeMsg(bcBlockRequestMessage(2))));
  ASSERT_TRUE(peer->Send(BlockchainChannel, encodeMsg(bcBlockRequestMessage(9))));
  ASSERT_TRUE(client->reactor->WaitFor([&] { return client->reactor->received.size() >= 4; }));
  std::vector<std::string> texts;
  {
    platform::concurrency::ScopedLock l(client->reactor->mu);
    for (const auto& m : client->reactor->received) {
      auto d = decodeMsg(m.bytes);
      ASSERT_TRUE(d && *d);
      texts.push_back((*d)->String());
    }
  }
  // The status sent on connect, then the three answers in order.
  EXPECT_EQ(texts, (std::vector<std::string>{"[bcStatusResponseMessage 3]", "[bcStatusResponseMessage 3]",
                                             "[bcBlockResponseMessage 2]", "[bcNoBlockResponseMessage 9]"}));

  // A bad message disconnects its sender.
  ASSERT_TRUE(peer->Send(BlockchainChannel, encodeMsg(bcStatusRequestMessage(-1))));
  EXPECT_TRUE(Eventually([&] { return server->node->sw->Peers().Size() == 0; }));
}

TEST(FastSyncV0, MismatchedStoreIsFatal) {
  bt::SourceChain src(2);
  bt::Stores empty;
  EXPECT_THROW(BlockchainReactor(empty.st, empty.exec, src.store, true), platform::Panic);
}

}  // namespace
}  // namespace engine::blockchain::v0

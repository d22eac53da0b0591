#include "engine/blockchain/v1/reactor.h"

#include <gtest/gtest.h>

#include "engine/blockchain/test_util.h"

namespace engine::blockchain::v1 {
namespace {

using namespace std::chrono_literals;
using p2p::testing::Connect;
using p2p::testing::Eventually;
namespace bt = blockchain::testing;

using Node = bt::BcNode<BlockchainReactor>;

std::unique_ptr<Node> Serving(bt::SourceChain& src) {
  return std::make_unique<Node>(std::make_unique<BlockchainReactor>(src.chain->state, nullptr, src.store, false));
}

struct Syncing {
  bt::Stores stores;
  std::unique_ptr<Node> node;
  explicit Syncing(BpPeerParams params = BpPeerDefaultParams()) {
    auto r = std::make_unique<BlockchainReactor>(stores.st, stores.exec, stores.store, true);
    r->SetPeerParams(params);
    node = std::make_unique<Node>(std::move(r));
  }
};

TEST(FastSyncV1, CatchesUpAndHandsOverToConsensus) {
  bt::SourceChain src(300);
  auto server = Serving(src);
  Syncing s;
  Connect(*s.node->node, *server->node);
  ASSERT_TRUE(Eventually([&] { return s.node->cons->Calls() == 1; }, 120000ms));
  auto st = s.node->cons->State();
  ASSERT_TRUE(st);
  // Every block with a successor is applied; the last one is left to consensus.
  EXPECT_EQ(st->LastBlockHeight, 299);
  EXPECT_EQ(s.stores.store->Height(), 299);
  EXPECT_EQ(s.stores.store->LoadBlock(299)->Hash(), src.store->LoadBlock(299)->Hash());
  EXPECT_EQ(st->AppHash, state::testing::AppHashAfter(299));
  EXPECT_GE(s.node->cons->Synced(), 298);
  EXPECT_EQ(s.node->reactor->FSM().StateName(), "finished");
}

TEST(FastSyncV1, PeerWithBadCommitsIsDropped) {
  bt::SourceChain bad(20, /*seed=*/9);
  auto a = Serving(bad);
  Syncing s;
  // Dialled without waiting for both sides to list each other: the bad peer may already be
  // gone by the time anyone looks.
  ASSERT_TRUE(s.node->node->sw->DialPeerWithAddress(a->node->Addr()));
  EXPECT_TRUE(Eventually([&] { return s.node->node->sw->Peers().Size() == 0; }));
  EXPECT_EQ(s.stores.store->Height(), 0);
}

TEST(FastSyncV1, SilentPeerIsDropped) {
  BpPeerParams params;
  params.timeout = 300ms;
  Syncing s(params);
  auto quiet = bt::Listener();
  Connect(*s.node->node, *quiet);
  auto peer = quiet->sw->Peers().Get(s.node->node->key.ID());
  ASSERT_TRUE(peer->Send(BlockchainChannel, encodeMsg(bcStatusResponseMessage(50))));
  ASSERT_TRUE(quiet->reactor->WaitFor([&] { return !quiet->reactor->removed.empty(); }));
  EXPECT_TRUE(Eventually([&] { return !s.node->node->sw->Peers().Has(quiet->key.ID()); }));
}

TEST(FastSyncV1, NoTallerPeerHandsOverAfterTheWait) {
  Syncing s;
  ASSERT_TRUE(Eventually([&] { return s.node->cons->Calls() == 1; }));
  EXPECT_EQ(s.node->cons->Synced(), 0);
  EXPECT_EQ(s.node->cons->State()->LastBlockHeight, 0);
}

TEST(FastSyncV1, ServesBlocksWithoutSyncing) {
  bt::SourceChain src(3);
  auto server = Serving(src);
  auto client = bt::Listener();
  Connect(*client, *server->node);
  auto peer = client->sw->Peers().Get(server->node->key.ID());
  ASSERT_TRUE(peer->Send(BlockchainChannel, encodeMsg(bcBlockRequestMessage(3))));
  ASSERT_TRUE(peer->Send(BlockchainChannel, encodeMsg(bcBlockRequestMessage(4))));
  // Answers to a sync that never runs are dropped, never held up.
  ASSERT_TRUE(peer->Send(BlockchainChannel, encodeMsg(bcStatusResponseMessage(8))));
  ASSERT_TRUE(client->reactor->WaitFor([&] { return client->reactor->received.size() >= 3; }));
  std::vector<std::string> texts;
  {
    platform::concurrency::ScopedLock l(client->reactor->mu);
    for (const auto& m : client->reactor->received) texts.push_back((*decodeMsg(m.bytes))->String());
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"[bcStatusResponseMessage 3]", "[bcBlockResponseMessage 3]",
                                             "[bcNoBlockResponseMessage 4]"}));
  ASSERT_TRUE(peer->Send(BlockchainChannel, platform::Bytes{1, 2, 3}));
  EXPECT_TRUE(Eventually([&] { return server->node->sw->Peers().Size() == 0; }));
}

}  // namespace
}  // namespace engine::blockchain::v1

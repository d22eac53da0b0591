#include "engine/rpc/client/http.h"

#include <gtest/gtest.h>

#include "engine/node/test_util.h"

namespace engine::rpc::client {
namespace {

using engine::node::testing::Eventually;
using engine::node::testing::StartTestNode;
using engine::node::testing::TestGenesis;

class NodeClient : public ::testing::Test {
 protected:
  void SetUp() override {
    auto n = StartTestNode(TestGenesis(1), 1);
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    node = std::move(*n);
    auto c = HTTP::New("tcp://" + node->rpcAddr, "/websocket");
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    client = std::move(*c);
    ASSERT_TRUE(Eventually([&] {
      auto s = client->Status();
      return s && (*s)->SyncInfo.LatestBlockHeight >= 2;
    }));
  }
  std::unique_ptr<engine::node::testing::TestNode> node;
  std::unique_ptr<HTTP> client;
};

TEST_F(NodeClient, RouteOperations) {
  auto commit = client->BroadcastTxCommit(platform::ToBytes("who=me"));
  ASSERT_TRUE(commit.has_value()) << commit.error().Text();
  EXPECT_GT((*commit)->Height, 0);
  auto q = client->ABCIQuery("", libs::bytes::HexBytes(platform::ToBytes("who")));
  ASSERT_TRUE(q.has_value()) << q.error().Text();
  EXPECT_EQ((*q)->Response.Value, platform::ToBytes("me"));
  ASSERT_TRUE(Eventually([&] { return client->Tx((*commit)->Hash, false).has_value(); }));
  auto search = client->TxSearch("tx.height=" + std::to_string((*commit)->Height), true, 1, 30);
  ASSERT_TRUE(search.has_value()) << search.error().Text();
  ASSERT_EQ((*search)->Txs.size(), 1u);
  EXPECT_TRUE((*search)->Txs[0].Proof.has_value());
  auto block = client->Block((*commit)->Height);
  ASSERT_TRUE(block.has_value()) << block.error().Text();
  ASSERT_TRUE((*block)->Block != nullptr);
  EXPECT_EQ((*block)->Block->Data.Txs.size(), 1u);
  auto latest = client->Block(std::nullopt);
  ASSERT_TRUE(latest.has_value());
  EXPECT_GE((*latest)->Block->Header.Height, (*commit)->Height);
  auto vals = client->Validators(std::nullopt, 0, 0);
  ASSERT_TRUE(vals.has_value()) << vals.error().Text();
  EXPECT_EQ((*vals)->Validators.size(), 1u);
  auto gen = client->Genesis();
  ASSERT_TRUE(gen.has_value());
  EXPECT_EQ((*gen)->Genesis->ChainID, "test-chain");
  EXPECT_TRUE(client->Health().has_value());
  auto info = client->ABCIInfo();
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_GT((*info)->Response.LastBlockHeight, 0);
  EXPECT_TRUE(client->BlockResults(std::nullopt).has_value());
  EXPECT_TRUE(client->Commit(1).has_value());
  EXPECT_TRUE(client->ConsensusParams(std::nullopt).has_value());
  EXPECT_TRUE(client->ConsensusState().has_value());
  EXPECT_TRUE(client->DumpConsensusState().has_value());
  EXPECT_TRUE(client->NetInfo().has_value());
  EXPECT_TRUE(client->NumUnconfirmedTxs().has_value());
  EXPECT_TRUE(client->UnconfirmedTxs(5).has_value());
  EXPECT_TRUE(client->BlockchainInfo(0, 0).has_value());

  // Failures carry the operation's name and the server's error.
  struct Case {
    std::function<platform::Result<void>()> call;
    std::string want;
  } cases[] = {
      {[&]() -> platform::Result<void> {
         auto r = client->Block(0);
         if (!r) return std::unexpected(r.error());
         return {};
       },
       "Block: RPC error -32603 - Internal error: height must be greater than 0"},
      {[&]() -> platform::Result<void> {
         auto r = client->BlockResults(100000);
         if (!r) return std::unexpected(r.error());
         return {};
       },
       "Block Result: RPC error -32603 - Internal error: height must be less than or equal to the current blockchain "
       "height"},
      {[&]() -> platform::Result<void> {
         auto r = client->BroadcastTxSync(platform::ToBytes("who=me"));
         if (!r) return std::unexpected(r.error());
         return {};
       },
       "broadcast_tx_sync: RPC error -32603 - Internal error: tx already exists in cache"},
  };
  for (const auto& c : cases) {
    auto r = c.call();
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

TEST_F(NodeClient, Batch) {
  auto batch = client->NewBatch();
  auto s = batch->Status();
  auto h = batch->Health();
  auto g = batch->Genesis();
  ASSERT_TRUE(s.has_value() && h.has_value() && g.has_value());
  EXPECT_EQ((*s)->SyncInfo.LatestBlockHeight, 0);  // not sent yet
  EXPECT_EQ(batch->Count(), 3u);
  auto sent = batch->Send();
  ASSERT_TRUE(sent.has_value()) << sent.error().Text();
  ASSERT_EQ(sent->size(), 3u);
  EXPECT_EQ(sent->at(0).get(), s->get());
  EXPECT_GT((*s)->SyncInfo.LatestBlockHeight, 0);
  EXPECT_EQ((*g)->Genesis->ChainID, "test-chain");
  EXPECT_EQ(batch->Count(), 0u);
  (void)batch->Health();
  EXPECT_EQ(batch->Clear(), 1u);
  EXPECT_EQ(batch->Count(), 0u);
}

TEST_F(NodeClient, WaitForHeight) {
  auto s = client->Status();
  ASSERT_TRUE(s.has_value());
  int64_t now = (*s)->SyncInfo.LatestBlockHeight;
  std::vector<int64_t> deltas;
  auto waiter = [&](int64_t delta) -> platform::Result<void> {
    deltas.push_back(delta);
    return {};
  };
  ASSERT_TRUE(WaitForHeight(*client, now, waiter).has_value());
  ASSERT_EQ(deltas.size(), 1u);
  EXPECT_LE(deltas[0], 0);
  deltas.clear();
  ASSERT_TRUE(WaitForHeight(*client, now + 2, waiter).has_value());
  EXPECT_GE(deltas.front(), 1);
  EXPECT_LE(deltas.back(), 0);

  auto far = WaitForHeight(*client, now + 1000);
  ASSERT_FALSE(far.has_value());
  EXPECT_EQ(far.error().Text().rfind("waiting for ", 0), 0u);
  EXPECT_NE(far.error().Text().find(" blocks... aborting"), std::string::npos);
  EXPECT_EQ(DefaultWaitStrategy(11).error().Text(), "waiting for 11 blocks... aborting");
  EXPECT_TRUE(DefaultWaitStrategy(0).has_value());
}

}  // namespace
}  // namespace engine::rpc::client

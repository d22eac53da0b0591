// Four validators, each a whole node with its own stores and RPC server, connected over
// loopback: their routes answer as one network.
#include <gtest/gtest.h>

#include "engine/node/node.h"
#include "engine/node/test_util.h"
#include "engine/rpc/client/http.h"
#include "engine/types/tx.h"
#include "platform/concurrency/select.h"
#include "platform/encoding/base64.h"

namespace engine::node {
namespace {

using namespace testing;
using nlohmann::json;

class FourValidators : public ::testing::Test {
 protected:
  void SetUp() override {
    auto genesis = TestGenesis(4);
    std::string peers;
    for (uint8_t i = 0; i < 4; ++i) {
      // Each node dials the ones already listening.
      auto n = StartTestNode(genesis, i + 1, [&](config::Config& c) {
        c.FastSyncMode = false;
        c.P2P->PersistentPeers = peers;
      });
      ASSERT_TRUE(n.has_value()) << n.error().Text();
      if (!peers.empty()) peers += ",";
      peers += (*n)->node->NodeInfo().ID() + "@" + (*n)->node->P2PListenAddress();
      nodes.push_back(std::move(*n));
    }
    for (auto& n : nodes) rpcs.push_back(std::make_unique<RPC>(n->rpcAddr));
  }

  std::vector<std::unique_ptr<TestNode>> nodes;
  std::vector<std::unique_ptr<RPC>> rpcs;
};

TEST_F(FourValidators, RoutesAcrossTheNetwork) {
  for (auto& rpc : rpcs) {
    ASSERT_TRUE(Eventually([&] { return rpc->Result("net_info")["n_peers"] == "3"; })) << rpc->Call("net_info").dump();
  }
  for (auto& rpc : rpcs) ASSERT_TRUE(Eventually([&] { return rpc->Height() >= 3; }));

  // status: each node is a validator of power 10 on the test chain, not catching up.
  for (auto& rpc : rpcs) {
    auto st = rpc->Result("status");
    EXPECT_EQ(st["node_info"]["network"], "test-chain");
    EXPECT_EQ(st["validator_info"]["voting_power"], "10");
    EXPECT_EQ(st["sync_info"]["catching_up"], false);
  }
  auto ni = rpcs[0]->Result("net_info");
  EXPECT_EQ(ni["listening"], true);
  ASSERT_EQ(ni["peers"].size(), 3u);
  EXPECT_EQ(ni["peers"][0]["remote_ip"], "127.0.0.1");
  EXPECT_TRUE(ni["peers"][0]["connection_status"].contains("SendMonitor"));

  // Every peer's consensus state, one entry per connected peer.
  auto dump = rpcs[0]->Result("dump_consensus_state");
  ASSERT_EQ(dump["peers"].size(), 3u);
  for (const auto& p : dump["peers"]) {
    EXPECT_FALSE(p["node_address"].get<std::string>().empty());
    EXPECT_TRUE(p["peer_state"].is_object());
  }

  // blockchain paging.
  auto all = rpcs[0]->Result("blockchain", {{"minHeight", "0"}, {"maxHeight", "0"}});
  int64_t last = std::stoll(all["last_height"].get<std::string>());
  ASSERT_GE(last, 3);
  EXPECT_EQ(all["block_metas"].size(), static_cast<size_t>(std::min<int64_t>(last, 20)));
  auto two = rpcs[0]->Result("blockchain", {{"minHeight", "1"}, {"maxHeight", "2"}});
  ASSERT_EQ(two["block_metas"].size(), 2u);
  EXPECT_EQ(two["block_metas"][0]["header"]["height"], "2");
  EXPECT_EQ(two["block_metas"][1]["header"]["height"], "1");
  EXPECT_EQ(rpcs[0]->ErrorData("blockchain", {{"minHeight", "100000"}, {"maxHeight", "0"}}).rfind("min height 100000 can't be greater than max height ", 0), 0u);

  // validators paging: four members sorted by address.
  struct Page {
    std::string page, perPage;
    size_t want;
    std::string err;
  } pages[] = {
      {"1", "2", 2, ""}, {"2", "2", 2, ""}, {"0", "2", 2, ""}, {"2", "3", 1, ""}, {"1", "0", 4, ""},
      {"3", "2", 0, "page should be within [0, 2] range, given 3"},
      {"-1", "2", 0, "page should be within [0, 2] range, given -1"},
  };
  std::vector<std::string> addresses;
  for (const auto& p : pages) {
    json params{{"height", "1"}, {"page", p.page}, {"per_page", p.perPage}};
    if (!p.err.empty()) {
      EXPECT_EQ(rpcs[1]->ErrorData("validators", params), p.err);
      continue;
    }
    auto v = rpcs[1]->Result("validators", params);
    EXPECT_EQ(v["block_height"], "1");
    EXPECT_EQ(v["validators"].size(), p.want) << p.page << "/" << p.perPage;
    if (p.perPage == "0") {
      for (const auto& m : v["validators"]) addresses.push_back(m["address"]);
    }
  }
  EXPECT_TRUE(std::is_sorted(addresses.begin(), addresses.end()));

  // A transaction sent to one node is committed by the network and found on another.
  auto tx = platform::ToBytes("net=work");
  auto commit = rpcs[1]->Result("broadcast_tx_commit", {{"tx", platform::encoding::Base64Encode(tx)}});
  EXPECT_GT(std::stoll(commit["height"].get<std::string>()), 0);
  auto hash = platform::encoding::Base64Encode(engine::types::TxHash(tx));
  EXPECT_TRUE(Eventually([&] { return rpcs[3]->Call("tx", {{"hash", hash}, {"prove", false}}).contains("result"); }));

  // unconfirmed_txs describes the whole mempool.
  for (int i = 0; i < 5; ++i) {
    (void)rpcs[2]->Result("broadcast_tx_async", {{"tx", platform::encoding::Base64Encode(platform::ToBytes("u" + std::to_string(i)))}});
  }
  auto u = rpcs[2]->Result("unconfirmed_txs", {{"limit", "2"}});
  int64_t n = std::stoll(u["n_txs"].get<std::string>());
  int64_t total = std::stoll(u["total"].get<std::string>());
  EXPECT_LE(n, 2);
  EXPECT_GE(total, n);
  EXPECT_EQ(u["txs"].is_null() ? 0u : u["txs"].size(), static_cast<size_t>(n));
}

TEST_F(FourValidators, WebsocketNewBlockEvents) {
  auto client = rpc::client::HTTP::New("tcp://" + nodes[2]->rpcAddr, "/websocket");
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  ASSERT_TRUE((*client)->Start().has_value());
  const std::string query = "tm.event='NewBlock'";
  auto ch = (*client)->Events().Subscribe(platform::concurrency::Background(), "test", query, 10);
  ASSERT_TRUE(ch.has_value()) << ch.error().Text();
  int64_t prev = 0;
  for (int i = 0; i < 3; ++i) {
    std::optional<rpc::core::types::ResultEvent> ev;
    platform::concurrency::Select()
        .Recv(*ch, [&](rpc::core::types::ResultEvent e, bool ok) {
          if (ok) ev = std::move(e);
        })
        .Timeout(std::chrono::seconds(60), [] {})
        .Run();
    ASSERT_TRUE(ev.has_value()) << "no NewBlock event";
    EXPECT_EQ(ev->Query, query);
    auto block = std::dynamic_pointer_cast<const engine::types::EventDataNewBlock>(ev->Data);
    ASSERT_TRUE(block != nullptr);
    EXPECT_GT(block->Block->Header.Height, prev);
    prev = block->Block->Header.Height;
  }
  ASSERT_TRUE((*client)->Stop().has_value());
  // The node drops the subscriptions of a closed connection.
  EXPECT_TRUE(Eventually([&] { return nodes[2]->node->EventBus()->NumClients() <= 1; }));
}

}  // namespace
}  // namespace engine::node

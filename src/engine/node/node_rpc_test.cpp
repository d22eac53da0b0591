#include <gtest/gtest.h>

#include <filesystem>

#include "engine/node/node.h"
#include "engine/node/test_util.h"
#include "engine/types/tx.h"
#include "platform/encoding/base64.h"
#include "platform/encoding/hex.h"

namespace engine::node {
namespace {

using namespace testing;
using nlohmann::json;

std::string B64(std::string_view s) { return platform::encoding::Base64Encode(platform::ToBytes(s)); }
std::string B64(platform::ByteView b) { return platform::encoding::Base64Encode(b); }

// A single validator with the key-value application: transactions go in over RPC, are
// committed, found by hash and by search; every route answers on the running node and bad
// requests get JSON-RPC errors while the node keeps serving.
TEST(NodeSingleValidator, TransactionsAndRoutes) {
  auto genesis = TestGenesis(1);
  auto started = StartTestNode(genesis, 1);
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  auto& tn = **started;
  ASSERT_FALSE(tn.rpcAddr.empty());
  RPC rpc(tn.rpcAddr);
  ASSERT_TRUE(Eventually([&] { return rpc.Height() >= 2; }));

  // Commit a transaction and look it up.
  auto commit = rpc.Result("broadcast_tx_commit", {{"tx", B64("name=satoshi")}});
  int64_t height = std::stoll(commit["height"].get<std::string>());
  EXPECT_GT(height, 0);
  EXPECT_EQ(commit["check_tx"]["code"], 0);
  auto txHash = engine::types::TxHash(platform::ToBytes("name=satoshi"));
  EXPECT_EQ(commit["hash"], platform::encoding::HexEncodeUpper(txHash));

  // The index catches up with the block a moment after it was committed.
  ASSERT_TRUE(Eventually([&] { return rpc.Call("tx", {{"hash", B64(txHash)}, {"prove", false}}).contains("result"); }));
  auto tx = rpc.Result("tx", {{"hash", B64(txHash)}, {"prove", true}});
  EXPECT_EQ(tx["height"], std::to_string(height));
  EXPECT_EQ(tx["tx"], B64("name=satoshi"));
  EXPECT_FALSE(tx["proof"]["root_hash"].get<std::string>().empty());
  auto noProof = rpc.Result("tx", {{"hash", B64(txHash)}, {"prove", false}});
  EXPECT_FALSE(noProof.contains("proof"));

  auto search = rpc.Result("tx_search", {{"query", "tx.height=" + std::to_string(height)},
                                         {"prove", false}, {"page", "1"}, {"per_page", "30"}});
  EXPECT_EQ(search["total_count"], "1");
  ASSERT_EQ(search["txs"].size(), 1u);
  EXPECT_EQ(search["txs"][0]["hash"], platform::encoding::HexEncodeUpper(txHash));
  EXPECT_EQ(rpc.ErrorData("tx_search", {{"query", "tx.height=1"}, {"prove", false}, {"page", "3"}, {"per_page", "30"}}),
            "page should be within [0, 1] range, given 3");

  // The application's state.
  auto q = rpc.Result("abci_query", {{"path", ""}, {"data", platform::encoding::HexEncodeUpper(platform::ToBytes("name"))},
                                     {"height", "0"}, {"prove", false}});
  EXPECT_EQ(q["response"]["value"], B64("satoshi"));
  EXPECT_TRUE(rpc.Result("abci_info").contains("response"));

  // Sync and async broadcasts; the cache refuses a repeat.
  auto sync = rpc.Result("broadcast_tx_sync", {{"tx", B64("k2=v2")}});
  EXPECT_EQ(sync["code"], 0);
  EXPECT_EQ(rpc.ErrorData("broadcast_tx_sync", {{"tx", B64("k2=v2")}}), "tx already exists in cache");
  auto async = rpc.Result("broadcast_tx_async", {{"tx", B64("k3=v3")}});
  EXPECT_EQ(async["hash"], platform::encoding::HexEncodeUpper(engine::types::TxHash(platform::ToBytes("k3=v3"))));
  auto num = rpc.Result("num_unconfirmed_txs");
  EXPECT_EQ(num["txs"], nullptr);
  auto unconfirmed = rpc.Result("unconfirmed_txs", {{"limit", "0"}});
  EXPECT_EQ(unconfirmed["n_txs"].get<std::string>(), std::to_string(unconfirmed["txs"].is_null() ? 0 : unconfirmed["txs"].size()));

  // Chain data.
  auto status = rpc.Result("status");
  EXPECT_EQ(status["node_info"]["network"], "test-chain");
  EXPECT_EQ(status["node_info"]["other"]["tx_index"], "on");
  EXPECT_EQ(status["validator_info"]["voting_power"], "10");
  EXPECT_EQ(status["sync_info"]["catching_up"], false);
  auto block = rpc.Result("block", {{"height", std::to_string(height)}});
  EXPECT_EQ(block["block"]["header"]["height"], std::to_string(height));
  EXPECT_EQ(block["block"]["data"]["txs"][0], B64("name=satoshi"));
  auto byHash = rpc.Result("block_by_hash", {{"hash", B64(platform::encoding::HexDecode(block["block_id"]["hash"].get<std::string>()).value())}});
  EXPECT_EQ(byHash["block_id"], block["block_id"]);
  auto unknown = rpc.Result("block_by_hash", {{"hash", B64(std::string(32, 'x'))}});
  EXPECT_EQ(unknown["block"], nullptr);
  auto older = rpc.Result("commit", {{"height", "1"}});
  EXPECT_EQ(older["canonical"], true);
  auto latest = rpc.Result("commit");
  EXPECT_EQ(latest["signed_header"]["header"]["chain_id"], "test-chain");
  auto results = rpc.Result("block_results", {{"height", std::to_string(height)}});
  EXPECT_EQ(results["txs_results"].size(), 1u);
  auto chain = rpc.Result("blockchain", {{"minHeight", "1"}, {"maxHeight", "2"}});
  ASSERT_EQ(chain["block_metas"].size(), 2u);
  EXPECT_EQ(chain["block_metas"][0]["header"]["height"], "2");
  auto vals = rpc.Result("validators");
  ASSERT_EQ(vals["validators"].size(), 1u);
  EXPECT_EQ(vals["validators"][0]["voting_power"], "10");
  EXPECT_EQ(rpc.Result("genesis")["genesis"]["chain_id"], "test-chain");
  EXPECT_TRUE(rpc.Result("consensus_params")["consensus_params"].contains("block"));
  EXPECT_TRUE(rpc.Result("consensus_state")["round_state"].contains("height/round/step"));
  EXPECT_TRUE(rpc.Result("dump_consensus_state")["round_state"].contains("height"));
  EXPECT_EQ(rpc.Result("net_info")["n_peers"], "0");
  EXPECT_EQ(rpc.Result("health"), json::object());

  // Errors of the routes and of the requests.
  EXPECT_EQ(rpc.ErrorData("block", {{"height", "0"}}), "height must be greater than 0");
  EXPECT_EQ(rpc.ErrorData("block", {{"height", "100000"}}),
            "height must be less than or equal to the current blockchain height");
  EXPECT_EQ(rpc.ErrorData("blockchain", {{"minHeight", "-1"}, {"maxHeight", "0"}}), "heights must be non-negative");
  EXPECT_EQ(rpc.ErrorData("tx", {{"hash", B64(std::string(32, 'y'))}, {"prove", false}}),
            "tx (" + platform::encoding::HexEncodeUpper(platform::ToBytes(std::string(32, 'y'))) + ") not found");
  EXPECT_EQ(rpc.ErrorData("validators", {{"page", "5"}}), "page should be within [0, 1] range, given 5");
  EXPECT_NE(rpc.ErrorData("block", {{"height", 5}}).find("expects quoted values"), std::string::npos);
  EXPECT_FALSE(rpc.ErrorData("tx_search", {{"query", "tx.height=="}}).empty());
  EXPECT_EQ(rpc.Call("no_such_method")["error"]["code"], -32601);
  EXPECT_EQ(rpc.Call("subscribe", {{"query", "tm.event='NewBlock'"}})["error"]["code"], -32601);
  // Operator routes are not served under the default configuration.
  for (const char* route : {"dial_seeds", "dial_peers", "unsafe_flush_mempool", "unsafe_start_cpu_profiler",
                            "unsafe_stop_cpu_profiler", "unsafe_write_heap_profile"}) {
    EXPECT_EQ(rpc.Call(route)["error"]["code"], -32601) << route;
    EXPECT_EQ(rpc.Get(std::string("/") + route).status, 404) << route;
  }
  auto bad = rpc.Post("{not json");
  EXPECT_EQ(json::parse(bad.body)["error"]["code"], -32700);
  EXPECT_EQ(rpc.Get("/block?height=0x1Z").status, 200);
  EXPECT_EQ(rpc.Get("/nowhere/at/all").status, 404);
  // A body over the limit is refused as an invalid request.
  auto huge = rpc.Post(std::string(2'000'000, '['));
  EXPECT_EQ(json::parse(huge.body, nullptr, false)["error"]["code"], -32600) << huge.status << " " << huge.body.substr(0, 200);

  // Still serving, still making blocks.
  EXPECT_EQ(rpc.Result("health"), json::object());
  int64_t h = rpc.Height();
  EXPECT_TRUE(Eventually([&] { return rpc.Height() > h; }));

  ASSERT_TRUE(tn.node->Stop().has_value());
  EXPECT_FALSE(tn.node->Stop().has_value());  // a second stop is refused and harmless
  EXPECT_FALSE(tn.node->IsListening());
}

// A commit broadcast whose block does not come in time answers the time-out; the transaction
// stays in the mempool and is committed later.
// With unsafe routes allowed, the operator routes reach the node's switch, mempool and data
// folder.
TEST(NodeSingleValidator, UnsafeRoutesWhenAllowed) {
  auto genesis = TestGenesis(1);
  auto started = StartTestNode(genesis, 1, [](config::Config& c) { c.RPC->Unsafe = true; });
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  auto& tn = **started;
  RPC rpc(tn.rpcAddr);
  EXPECT_TRUE(rpc.Call("unsafe_flush_mempool").contains("result"));
  EXPECT_EQ(rpc.ErrorData("dial_seeds", {{"seeds", json::array()}}), "no seeds provided");
  // The switch refuses a malformed address before it dials any of the list.
  auto bad = rpc.ErrorData("dial_peers", {{"peers", {"not-an-address"}}, {"persistent", true}});
  EXPECT_FALSE(bad.empty());
  EXPECT_EQ(rpc.Result("net_info")["n_peers"], "0");
  auto ok = rpc.Result("dial_peers", {{"peers", {"0123456789abcdef0123456789abcdef01234567@127.0.0.1:1"}},
                                      {"persistent", false}});
  EXPECT_EQ(ok["log"], "Dialing peers in progress. See /net_info for details");
  EXPECT_NE(rpc.ErrorData("unsafe_start_cpu_profiler", {{"filename", "../cpu.prof"}}).find("invalid profile file name"),
            std::string::npos);
  ASSERT_TRUE(rpc.Call("unsafe_start_cpu_profiler", {{"filename", "cpu.prof"}}).contains("result"));
  ASSERT_TRUE(rpc.Call("unsafe_stop_cpu_profiler").contains("result"));
  EXPECT_TRUE(std::filesystem::exists(tn.config->DBDir() + "/cpu.prof"));
}

TEST(NodeSingleValidator, BroadcastCommitTimeout) {
  auto genesis = TestGenesis(1);
  auto started = StartTestNode(genesis, 1, [](config::Config& c) {
    c.RPC->TimeoutBroadcastTxCommit = std::chrono::milliseconds(1);
    // Blocks only when transactions wait, and slowly.
    c.Consensus->TimeoutCommit = std::chrono::milliseconds(1500);
  });
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  RPC rpc((*started)->rpcAddr);
  EXPECT_EQ(rpc.ErrorData("broadcast_tx_commit", {{"tx", B64("late=1")}}),
            "timed out waiting for tx to be included in a block");
  auto hash = engine::types::TxHash(platform::ToBytes("late=1"));
  EXPECT_TRUE(Eventually([&] { return rpc.Call("tx", {{"hash", B64(hash)}, {"prove", false}}).contains("result"); }));
}

// Evidence of a double vote by the validator reaches the pool through the route; evidence that
// does not verify and arguments that do not decode are refused with errors.
TEST(NodeSingleValidator, BroadcastEvidence) {
  auto genesis = TestGenesis(1);
  auto started = StartTestNode(genesis, 1);
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  auto& tn = **started;
  RPC rpc(tn.rpcAddr);
  ASSERT_TRUE(Eventually([&] { return rpc.Height() >= 2; }));
  // Recent evidence: at the latest height, with that block's time.
  int64_t h = tn.node->BlockStore()->Height();
  auto meta = tn.node->BlockStore()->LoadBlockMeta(h);
  ASSERT_TRUE(meta != nullptr);
  auto ev = state::testing::DuplicateVote(1, h, "test-chain", meta->Header.Time);
  auto evJSON = json::parse(engine::types::Cdc().MarshalJSON(ev).value());
  auto res = rpc.Result("broadcast_evidence", {{"evidence", evJSON}});
  EXPECT_EQ(res["hash"], B64(ev->Hash()));

  // A validator that is not in the set.
  auto stranger = state::testing::DuplicateVote(9, h, "test-chain", meta->Header.Time);
  EXPECT_FALSE(rpc.ErrorData("broadcast_evidence", {{"evidence", json::parse(engine::types::Cdc().MarshalJSON(stranger).value())}}).empty());
  // A kind that is not registered.
  auto unknown = rpc.Call("broadcast_evidence", {{"evidence", {{"type", "no/Such"}, {"value", json::object()}}}});
  EXPECT_TRUE(unknown.contains("error")) << unknown.dump();
  EXPECT_EQ(rpc.Result("health"), json::object());
}

// Every listen address gets its own listener, in the given order; an address without a protocol
// stops the start before the peer-to-peer listener opens.
TEST(NodeRPCListeners, AddressesAndRefusals) {
  auto genesis = TestGenesis(1);
  auto two = StartTestNode(genesis, 1, [](config::Config& c) {
    c.RPC->ListenAddress = "tcp://127.0.0.1:0 , tcp://127.0.0.1:0";
  });
  ASSERT_TRUE(two.has_value()) << two.error().Text();
  auto addrs = (*two)->node->RPCListenAddresses();
  ASSERT_EQ(addrs.size(), 2u);
  EXPECT_NE(addrs[0], addrs[1]);
  for (const auto& a : addrs) EXPECT_EQ(RPC(a).Result("health"), json::object());
  ASSERT_TRUE((*two)->node->Stop().has_value());

  auto bad = NewTestNode(genesis, 1, [](config::Config& c) { c.RPC->ListenAddress = "127.0.0.1:0"; });
  ASSERT_TRUE(bad.has_value()) << bad.error().Text();
  auto started = (*bad)->node->Start();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().Text().rfind("invalid listening address 127.0.0.1:0", 0), 0u) << started.error().Text();
  EXPECT_FALSE((*bad)->node->IsListening());
  EXPECT_TRUE((*bad)->node->P2PListenAddress().empty() || !(*bad)->node->IsListening());
}

}  // namespace
}  // namespace engine::node

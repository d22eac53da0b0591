// Helpers of the node tests: a node of the test chain with the key-value test application,
// listening on loopback ports chosen at run time, short consensus time-outs, and a JSON-RPC
// caller over a real HTTP connection. Included by tests only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "engine/abci/example/kvstore.h"
#include "engine/consensus/test_util.h"
#include "engine/crypto/ed25519/ed25519.h"
#include "engine/node/node.h"
#include "engine/proxy/client_creator.h"
#include "engine/state/test_util.h"
#include "platform/http/client.h"
#include "platform/testing/temp_dir.h"

namespace engine::node::testing {

using platform::testing::TempDir;
using consensus::testing::Eventually;

// The test chain of `validators` members (seeds 1..n). Its application hash is that of the
// empty key-value application (the number of keys, 8 bytes big-endian).
inline engine::types::GenesisDoc TestGenesis(int validators) {
  auto g = state::testing::Genesis(validators);
  g.AppHash = libs::bytes::HexBytes(platform::Bytes(8, 0));
  return g;
}

inline std::shared_ptr<config::Config> TestConfig(const std::string& root) {
  auto c = std::make_shared<config::Config>(config::DefaultConfig());
  c->SetRoot(root);
  c->Moniker = "test-node";
  c->RPC->ListenAddress = "tcp://127.0.0.1:0";
  c->RPC->MaxSubscriptionClients = 100;
  c->RPC->MaxSubscriptionsPerClient = 5;
  c->P2P->ListenAddress = "tcp://127.0.0.1:0";
  c->P2P->PexReactor = false;
  c->P2P->AddrBookStrict = false;
  c->P2P->AllowDuplicateIP = true;
  c->Instrumentation->Prometheus = false;
  c->TxIndex->Indexer = "kv";
  c->TxIndex->IndexAllKeys = true;
  using namespace std::chrono_literals;
  auto& cs = *c->Consensus;
  // Failed rounds grow the time-outs quickly, so that a starved machine soon reaches ones its
  // rounds can meet (see NetOptions in consensus/net_test_util.h).
  cs.TimeoutPropose = 600ms;
  cs.TimeoutProposeDelta = 300ms;
  cs.TimeoutPrevote = 200ms;
  cs.TimeoutPrevoteDelta = 200ms;
  cs.TimeoutPrecommit = 200ms;
  cs.TimeoutPrecommitDelta = 200ms;
  cs.TimeoutCommit = 100ms;
  cs.PeerGossipSleepDuration = 20ms;
  cs.PeerQueryMaj23SleepDuration = 200ms;
  return c;
}

// One node of the test chain: validator `seed` of a genesis with `validators` members.
struct TestNode {
  TempDir dir;
  std::shared_ptr<config::Config> config;
  std::shared_ptr<abci::example::KVStoreApplication> app = std::make_shared<abci::example::KVStoreApplication>();
  std::shared_ptr<Node> node;
  std::string rpcAddr;  // host:port of the RPC listener

  ~TestNode() {
    if (node) (void)node->Stop();
  }
};

inline platform::Result<std::unique_ptr<TestNode>> NewTestNode(
    const engine::types::GenesisDoc& genesis, uint8_t seed,
    const std::function<void(config::Config&)>& tweak = nullptr) {
  auto n = std::make_unique<TestNode>();
  n->config = TestConfig(n->dir.path.string());
  if (tweak) tweak(*n->config);
  auto pv = consensus::testing::TestPV(n->dir.path.string(), seed);
  uint8_t nodeSeed[32] = {};
  nodeSeed[0] = seed;
  nodeSeed[1] = 0x5a;
  p2p::NodeKey key{std::make_shared<crypto::ed25519::PrivKeyEd25519>(crypto::ed25519::GenPrivKeyFromSeed(nodeSeed))};
  auto node = NewNode(n->config, pv, key, proxy::NewLocalClientCreator(n->app),
                      [genesis]() -> platform::Result<engine::types::GenesisDoc> { return genesis; },
                      DefaultDBProvider, DefaultMetricsProvider(n->config->Instrumentation), nullptr);
  if (!node) return std::unexpected(node.error());
  n->node = *node;
  return n;
}

inline platform::Result<std::unique_ptr<TestNode>> StartTestNode(
    const engine::types::GenesisDoc& genesis, uint8_t seed,
    const std::function<void(config::Config&)>& tweak = nullptr) {
  auto n = NewTestNode(genesis, seed, tweak);
  if (!n) return n;
  if (auto s = (*n)->node->Start(); !s) return std::unexpected(s.error());
  auto addrs = (*n)->node->RPCListenAddresses();
  if (!addrs.empty()) (*n)->rpcAddr = addrs.front();
  return n;
}

// A JSON-RPC caller over HTTP.
class RPC {
 public:
  explicit RPC(std::string addr) : addr_(std::move(addr)) {}

  // POSTs `body` to "/" and returns status and body.
  platform::http::ClientResponse Post(const std::string& body, const std::string& path = "/") {
    auto r = client_.Post("http://" + addr_ + path, "application/json", body);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
    return r ? *r : platform::http::ClientResponse{};
  }
  platform::http::ClientResponse Get(const std::string& pathAndQuery) {
    auto r = client_.Get("http://" + addr_ + pathAndQuery);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
    return r ? *r : platform::http::ClientResponse{};
  }
  // The whole reply of one call.
  nlohmann::json Call(const std::string& method, const nlohmann::json& params = nlohmann::json::object()) {
    nlohmann::json req{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
    auto res = Post(req.dump());
    auto j = nlohmann::json::parse(res.body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << res.body;
    return j;
  }
  // The result of a call that must succeed.
  nlohmann::json Result(const std::string& method, const nlohmann::json& params = nlohmann::json::object()) {
    auto j = Call(method, params);
    EXPECT_TRUE(j.contains("result")) << method << ": " << j.dump();
    return j.contains("result") ? j["result"] : nlohmann::json();
  }
  // The error data of a call that must fail.
  std::string ErrorData(const std::string& method, const nlohmann::json& params = nlohmann::json::object()) {
    auto j = Call(method, params);
    EXPECT_TRUE(j.contains("error")) << method << ": " << j.dump();
    if (!j.contains("error") || !j["error"].contains("data")) return "";
    return j["error"]["data"].get<std::string>();
  }
  int64_t Height() {
    auto r = Call("status");
    if (!r.contains("result")) return -1;
    return std::stoll(r["result"]["sync_info"]["latest_block_height"].get<std::string>());
  }

 private:
  std::string addr_;
  platform::http::Client client_;
};

}  // namespace engine::node::testing

// Test helpers of the light client and broadcast tests: an application over the key-value test
// application that takes validator changes as transactions and refuses some in its check, and a
// whole node (stores, RPC, peer layer on loopback ports chosen at run time) running it.
// Included by tests only.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/abci/example/kvstore.h"
#include "engine/node/test_util.h"
#include "engine/types/protobuf.h"
#include "engine/types/test_util.h"

namespace engine::lite::testing {

// "val:<seed>!<power>" gives the test validator of key seed <seed> the power <power> (0
// removes it) at the end of the block; a transaction that begins with "bad" is refused by the
// check with code 7. Everything else is the key-value application's.
class ValidatorUpdateApp final : public abci::example::KVStoreApplication {
 public:
  abci::types::ResponseCheckTx CheckTx(const abci::types::RequestCheckTx& req) override {
    std::string_view tx(reinterpret_cast<const char*>(req.Tx.data()), req.Tx.size());
    if (tx.starts_with("bad")) {
      abci::types::ResponseCheckTx res;
      res.Code = 7;
      res.Log = "refused by the test application";
      return res;
    }
    return KVStoreApplication::CheckTx(req);
  }

  abci::types::ResponseDeliverTx DeliverTx(const abci::types::RequestDeliverTx& req) override {
    std::string tx(req.Tx.begin(), req.Tx.end());
    if (tx.starts_with("val:")) {
      auto bang = tx.find('!');
      int seed = std::stoi(tx.substr(4, bang - 4));
      int64_t power = std::stoll(tx.substr(bang + 1));
      auto key = engine::types::testing::Key(static_cast<uint8_t>(seed));
      abci::types::ValidatorUpdate u;
      u.PubKey = engine::types::tm2pb::PubKey(*key.PubKey());
      u.Power = power;
      std::lock_guard lock(mu_);
      pending_.push_back(u);
    }
    return KVStoreApplication::DeliverTx(req);
  }

  abci::types::ResponseEndBlock EndBlock(const abci::types::RequestEndBlock& req) override {
    auto res = KVStoreApplication::EndBlock(req);
    std::lock_guard lock(mu_);
    res.ValidatorUpdates = std::move(pending_);
    pending_.clear();
    return res;
  }

 private:
  std::mutex mu_;
  std::vector<abci::types::ValidatorUpdate> pending_;
};

// A node of `genesis` as validator `seed` running `app`, started; its RPC and peer layer on
// 127.0.0.1 at ports chosen now, short consensus time-outs (node/test_util.h).
inline platform::Result<std::unique_ptr<node::testing::TestNode>> StartAppNode(
    const engine::types::GenesisDoc& genesis, uint8_t seed, std::shared_ptr<abci::types::Application> app,
    const std::function<void(config::Config&)>& tweak = nullptr) {
  auto n = std::make_unique<node::testing::TestNode>();
  n->config = node::testing::TestConfig(n->dir.path.string());
  if (tweak) tweak(*n->config);
  auto pv = consensus::testing::TestPV(n->dir.path.string(), seed);
  uint8_t nodeSeed[32] = {};
  nodeSeed[0] = seed;
  nodeSeed[1] = 0x6b;
  p2p::NodeKey key{std::make_shared<crypto::ed25519::PrivKeyEd25519>(crypto::ed25519::GenPrivKeyFromSeed(nodeSeed))};
  auto nd = node::NewNode(n->config, pv, key, engine::proxy::NewLocalClientCreator(std::move(app)),
                          [genesis]() -> platform::Result<engine::types::GenesisDoc> { return genesis; },
                          node::DefaultDBProvider, node::DefaultMetricsProvider(n->config->Instrumentation), nullptr);
  if (!nd) return std::unexpected(nd.error());
  n->node = *nd;
  if (auto s = n->node->Start(); !s) return std::unexpected(s.error());
  auto addrs = n->node->RPCListenAddresses();
  if (!addrs.empty()) n->rpcAddr = addrs.front();
  return n;
}

}  // namespace engine::lite::testing

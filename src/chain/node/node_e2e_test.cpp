// The chain application under a real single-validator engine node: loopback ports chosen at run
// time, short consensus time-outs, the application on a real LevelDB folder and its index in a
// real SQLite file. Signed copyright transactions go in over the node's JSON-RPC
// "broadcast_tx_sync"; the index shows the block rows and the store holds the record.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "chain/node/app.h"
#include "chain/node/handler.h"
#include "chain/node/keeper/keys.h"
#include "chain/testutil/app_fixture.h"
#include "chain/testutil/block_events.h"
#include "engine/node/test_util.h"
#include "engine/state/test_util.h"
#include "platform/encoding/base64.h"
#include "platform/encoding/hex.h"

namespace chain::node {
namespace {

namespace ft = framework::types;
namespace fx = framework::x;
using engine::node::testing::Eventually;
using engine::node::testing::RPC;
using testutil::Kqz;
using testutil::TestKey;

constexpr int64_t kUnit = 1'000'000;

TEST(ChainNode, CopyrightTransactionsReachTheIndexAndTheStore) {
  InitApp();
  platform::testing::TempDir dir("zuln-chain-node");
  TestKey val{1}, a{2}, poor{3};

  auto pv = engine::consensus::testing::TestPV(dir.path.string(), 1);
  auto db = platform::kv::LevelDB::Open(dir.File("application"));
  ASSERT_TRUE(db);
  auto bl = platform::sql::Database::Open(dir.File(".bl"));
  ASSERT_TRUE(bl);
  testutil::CreateIndexTables(**bl);
  auto app = NewcopyrightApp(engine::libs::log::NewNopLogger(), *db, bl->get(), {}, {});
  ASSERT_TRUE(app) << app.error().Text();

  auto genesis = engine::state::testing::Genesis(1, {500});
  genesis.ChainID = "copyright";
  genesis.AppState.text = testutil::AppState((*app)->Codec(), {{&val, 1000 * kUnit}, {&a, 100 * kUnit}, {&poor, 10}}, &val,
                                        500 * kUnit, pv->GetPubKey());

  auto config = engine::node::testing::TestConfig(dir.path.string());
  engine::p2p::NodeKey key{std::make_shared<engine::crypto::ed25519::PrivKeyEd25519>(
      engine::crypto::ed25519::GenPrivKeyFromSeed(platform::Bytes(32, 0x5a)))};
  auto node = engine::node::NewNode(
      config, pv, key, engine::proxy::NewLocalClientCreator(*app),
      [genesis]() -> platform::Result<engine::types::GenesisDoc> { return genesis; },
      engine::node::DefaultDBProvider, engine::node::DefaultMetricsProvider(config->Instrumentation), nullptr);
  ASSERT_TRUE(node) << node.error().Text();
  ASSERT_TRUE((*node)->Start());
  struct Stop {
    std::shared_ptr<engine::node::Node> n;
    ~Stop() { (void)n->Stop(); }
  } stop{*node};
  RPC rpc((*node)->RPCListenAddresses().front());
  ASSERT_TRUE(Eventually([&] { return rpc.Height() >= 2; }, std::chrono::seconds(60)));

  // An application query through the node's RPC: the answer's value bytes.
  auto Query = [&](const std::string& path, const platform::Bytes& data) {
    auto r = rpc.Result("abci_query", {{"path", path}, {"data", platform::encoding::HexEncodeUpper(data)},
                                       {"height", "0"}, {"prove", false}});
    if (!r.contains("response") || !r["response"].contains("value")) return std::string();
    auto v = platform::encoding::Base64Decode(r["response"]["value"].get<std::string>());
    return v ? std::string(v->begin(), v->end()) : std::string();
  };
  auto tx = [&](const TestKey& key, const std::string& hash) {
    auto m = std::make_shared<t::MsgCreateCopyright>();
    m->DataHash = hash;
    m->Price = Kqz(kUnit);
    m->Creator = key.addr;
    m->UploadPrice = Kqz(kUnit);
    m->ChargeRate = "0";
    m->Name = "title";
    // The account number the chain gave, asked through the node (the application is the
    // engine's to call while it runs).
    auto q = Query("custom/acc/account", platform::ToBytes(R"({"Address":")" + key.addr.String() + R"("})"));
    auto account = nlohmann::json::parse(q, nullptr, false);
    uint64_t number = 0;
    if (!account.is_discarded() && account.contains("value") && account["value"].contains("account_number")) {
      const auto& n = account["value"]["account_number"];
      number = n.is_string() ? std::stoull(n.get<std::string>()) : n.get<uint64_t>();
    }
    auto signedTx = testutil::SignedTx({m}, fx::auth::types::NewStdFee(200000, {}), {{&key, number, 0}});
    auto bz = fx::auth::types::DefaultTxEncoder((*app)->Codec())(std::make_shared<fx::auth::types::StdTx>(signedTx));
    return *bz;
  };
  const auto tx1 = tx(a, "QmNodeOne");
  const auto tx2 = tx(poor, "QmNodeTwo");  // the publish price is more than the account holds
  const std::string hash1 = formatTxHash(tx1), hash2 = formatTxHash(tx2);
  auto r1 = rpc.Result("broadcast_tx_sync", {{"tx", platform::encoding::Base64Encode(tx1)}});
  EXPECT_EQ(r1["code"], 0) << r1.dump();
  EXPECT_EQ(r1["hash"], hash1);
  auto r2 = rpc.Result("broadcast_tx_sync", {{"tx", platform::encoding::Base64Encode(tx2)}});
  EXPECT_EQ(r2["code"], 0) << r2.dump();

  // The rows of both transactions are in the index (one block or two).
  std::string statuses;
  ASSERT_TRUE(Eventually(
      [&] {
        auto rows = (*bl)->Query("SELECT status FROM block_events ORDER BY blocknum");
        statuses.clear();
        if (rows) for (const auto& r : rows->rows) statuses += platform::sql::ValueText(r[0]);
        return statuses.find(hash1) != std::string::npos && statuses.find(hash2) != std::string::npos;
      },
      std::chrono::seconds(60)));
  EXPECT_NE(statuses.find("\"" + hash1 + "\":1"), std::string::npos) << statuses;
  EXPECT_NE(statuses.find("\"" + hash2 + "\":0"), std::string::npos) << statuses;

  // The sqlite3 tool reads the same rows from the file.
  const std::string cmd = "sqlite3 " + dir.File(".bl") + " 'SELECT status FROM block_events'";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  EXPECT_NE(out.find("\"" + hash1 + "\":1"), std::string::npos) << out;

  // The committed store holds the record under its prefix; the failed one left nothing.
  ASSERT_TRUE(Eventually([&] {
    return !Query("/store/copyright/key", keeper::keys::Key(keeper::keys::kCopyright, "QmNodeOne")).empty();
  }));
  EXPECT_TRUE(Query("/store/copyright/key", keeper::keys::Key(keeper::keys::kCopyright, "QmNodeTwo")).empty());
}

}  // namespace
}  // namespace chain::node

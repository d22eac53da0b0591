// A purchase with the revenue split under a real single-validator engine node: loopback ports
// chosen at run time, short consensus time-outs, the chain application on a real LevelDB folder,
// the three index files opened as the node opens them and the event replay wired as the node
// wires it. A copyright is registered and bought with a contribution list over the node's
// JSON-RPC; at the next block every receiver holds exactly its part (asked over RPC), the index
// shows one "copyright-share" row for the creator and "bonus" rows for the others, each with the
// receiver's balance; and a node restarted on the same stores without its `.bl` keeps going with
// the same balances, since payments come from chain state and never from the index.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "chain/db/db.h"
#include "chain/db/index_dbs.h"
#include "chain/db/blockchain/replay.h"
#include "chain/node/app.h"
#include "chain/node/handler.h"
#include "chain/node/keeper/keys.h"
#include "chain/node/value_common.h"
#include "chain/testutil/app_fixture.h"
#include "engine/node/test_util.h"
#include "engine/state/test_util.h"
#include "framework/x/distribution/types/types.h"
#include "platform/encoding/base64.h"
#include "platform/encoding/hex.h"

namespace chain::node {
namespace {

namespace fs = std::filesystem;
namespace ft = framework::types;
namespace fx = framework::x;
using engine::node::testing::Eventually;
using engine::node::testing::RPC;
using testutil::Kqz;
using testutil::TestKey;

constexpr int64_t kUnit = 1'000'000;

// The output of a shell command.
std::string Shell(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Six-digit standard-unit text ("12.500000") as base units.
int64_t BaseUnits(const std::string& text) {
  const auto dot = text.find('.');
  if (dot == std::string::npos) return std::stoll(text) * kUnit;
  std::string frac = text.substr(dot + 1);
  frac.resize(6, '0');
  return std::stoll(text.substr(0, dot)) * kUnit + std::stoll(frac);
}

// One run of the node over the folder: the application store, the index files, the application
// with the replay wired, and the engine node. Members are declared so that they go in reverse:
// the node first, then the application, then the index and the store.
struct Running {
  std::shared_ptr<platform::kv::LevelDB> db;
  chain::db::IndexDbs index;
  std::shared_ptr<copyrightApp> app;
  std::shared_ptr<engine::node::Node> node;
  std::unique_ptr<RPC> rpc;

  ~Running() { Stop(); }
  void Stop() {
    if (node) (void)node->Stop();
    rpc.reset();
    node.reset();
    app.reset();
    index = chain::db::IndexDbs();
    if (db) (void)db->Close();
    db.reset();
  }
};

class PurchaseE2E : public ::testing::Test {
 protected:
  PurchaseE2E() {
    InitApp();
    genesis_ = engine::state::testing::Genesis(1, {500});
    genesis_.ChainID = "copyright";
  }

  // Starts the node on the folder's stores; the genesis application state is set on the first
  // start.
  void Start(Running& r) {
    auto pv = engine::consensus::testing::TestPV(dir.path.string(), 1);
    auto db = platform::kv::LevelDB::Open(dir.File("application"));
    ASSERT_TRUE(db) << db.error().Text();
    r.db = *db;
    r.index = chain::db::IndexDbs::initDb(chain::db::MakePaths(dir.path), false);
    ASSERT_TRUE(r.index.bl());
    auto app = NewcopyrightApp(engine::libs::log::NewNopLogger(), r.db, r.index.bl().get(), {}, {});
    ASSERT_TRUE(app) << app.error().Text();
    r.app = *app;
    r.app->SetBlock2Db(chain::db::blockchain::MakeBlock2Db(r.index, &r.app->AccountKeeper(), {},
                                                           chain::db::blockchain::SensitiveUnloaded));
    if (genesis_.AppState.text.empty()) {
      genesis_.AppState.text = testutil::AppState(r.app->Codec(),
                                                  {{&val, 1000 * kUnit}, {&creator, 100 * kUnit}, {&buyer, 100 * kUnit}},
                                                  &val, 500 * kUnit, pv->GetPubKey());
      // The network names an account of its own as the community account.
      const std::string dflt = fx::distribution::types::DefaultParams().CommunityAccount;
      const size_t at = genesis_.AppState.text.find("\"" + dflt + "\"");
      ASSERT_NE(at, std::string::npos) << genesis_.AppState.text;
      genesis_.AppState.text.replace(at + 1, dflt.size(), community.addr.String());
    }
    auto config = engine::node::testing::TestConfig(dir.path.string());
    engine::p2p::NodeKey key{std::make_shared<engine::crypto::ed25519::PrivKeyEd25519>(
        engine::crypto::ed25519::GenPrivKeyFromSeed(platform::Bytes(32, 0x5b)))};
    auto genesis = genesis_;
    auto node = engine::node::NewNode(
        config, pv, key, engine::proxy::NewLocalClientCreator(r.app),
        [genesis]() -> platform::Result<engine::types::GenesisDoc> { return genesis; },
        engine::node::DefaultDBProvider, engine::node::DefaultMetricsProvider(config->Instrumentation), nullptr);
    ASSERT_TRUE(node) << node.error().Text();
    r.node = *node;
    ASSERT_TRUE(r.node->Start());
    r.rpc = std::make_unique<RPC>(r.node->RPCListenAddresses().front());
  }

  // The value bytes of an application query over the node's RPC at `height` (0: the latest).
  static std::string Query(RPC& rpc, const std::string& path, const platform::Bytes& data, int64_t height = 0) {
    auto r = rpc.Result("abci_query", {{"path", path},
                                       {"data", platform::encoding::HexEncodeUpper(data)},
                                       {"height", std::to_string(height)},
                                       {"prove", false}});
    if (!r.contains("response") || !r["response"].contains("value") || r["response"]["value"].is_null()) {
      return std::string();
    }
    auto v = platform::encoding::Base64Decode(r["response"]["value"].get<std::string>());
    return v ? std::string(v->begin(), v->end()) : std::string();
  }
  static nlohmann::json Account(RPC& rpc, const std::string& addr, int64_t height = 0) {
    auto q = Query(rpc, "custom/acc/account", platform::ToBytes(R"({"Address":")" + addr + R"("})"), height);
    auto j = nlohmann::json::parse(q, nullptr, false);
    return j.is_discarded() ? nlohmann::json() : j;
  }
  // The account's "kqz" over RPC as the chain shows it: standard units with six fraction digits
  // ("0.000000" for an account without a record).
  static std::string BalanceText(RPC& rpc, const std::string& addr, int64_t height = 0) {
    auto j = Account(rpc, addr, height);
    if (!j.contains("value") || !j["value"].contains("coins") || !j["value"]["coins"].is_array()) return "0.000000";
    for (const auto& c : j["value"]["coins"]) {
      if (c.value("denom", "") == "kqz") {
        const auto& a = c["amount"];
        return a.is_string() ? a.get<std::string>() : a.dump();
      }
    }
    return "0.000000";
  }
  static int64_t Balance(RPC& rpc, const std::string& addr, int64_t height = 0) {
    return BaseUnits(BalanceText(rpc, addr, height));
  }
  static uint64_t Number(RPC& rpc, const std::string& addr) {
    auto j = Account(rpc, addr);
    if (!j.contains("value") || !j["value"].contains("account_number")) return 0;
    const auto& n = j["value"]["account_number"];
    return n.is_string() ? std::stoull(n.get<std::string>()) : n.get<uint64_t>();
  }

  platform::Bytes Sign(Running& r, const std::shared_ptr<ft::Msg>& m, const TestKey& key) {
    auto tx = testutil::SignedTx({m}, fx::auth::types::NewStdFee(200000, {}), {{&key, Number(*r.rpc, key.addr.String()), 0}});
    auto bz = fx::auth::types::DefaultTxEncoder(r.app->Codec())(std::make_shared<fx::auth::types::StdTx>(tx));
    EXPECT_TRUE(bz);
    return bz ? *bz : platform::Bytes{};
  }

  // Sends `tx` over broadcast_tx_sync and answers the height of the block that holds it, once
  // committed (0 when it never got in).
  int64_t Commit(Running& r, const platform::Bytes& tx) {
    auto res = r.rpc->Result("broadcast_tx_sync", {{"tx", platform::encoding::Base64Encode(tx)}});
    EXPECT_EQ(res["code"], 0) << res.dump();
    const std::string hash = formatTxHash(tx);
    int64_t height = 0;
    EXPECT_TRUE(Eventually(
        [&] {
          auto j = r.rpc->Call("tx", {{"hash", platform::encoding::Base64Encode(*platform::encoding::HexDecode(hash))},
                                      {"prove", false}});
          if (!j.contains("result") || !j["result"].contains("height")) return false;
          const auto& h = j["result"]["height"];
          height = h.is_string() ? std::stoll(h.get<std::string>()) : h.get<int64_t>();
          EXPECT_EQ(j["result"]["tx_result"].value("code", 0), 0) << j.dump();
          return height > 0;
        },
        std::chrono::seconds(90)));
    return height;
  }

  platform::testing::TempDir dir{"zuln-purchase-e2e"};
  engine::types::GenesisDoc genesis_;
  TestKey val{1}, creator{2}, buyer{3}, helperA{4}, helperB{5}, community{6};
  const std::string dataHash = "QmPurchaseSplitE2E";
};

TEST_F(PurchaseE2E, SplitIsPaidAtTheNextBlockIndexedAndSurvivesLosingTheIndex) {
  // The community part goes to the account the genesis parameters name.
  const std::string communityAddr = community.addr.String();
  const std::string creatorAddr = creator.addr.String(), aAddr = helperA.addr.String(),
                    bAddr = helperB.addr.String(), buyerAddr = buyer.addr.String();
  // The parts of a price of 10 at a charge rate of 0.2 for two ordinary contributors 600:400:
  // 8 to the creator, 1 to the community, 0.6 and 0.4 to the contributors.
  const std::map<std::string, int64_t> parts = {
      {creatorAddr, 8 * kUnit}, {communityAddr, 1 * kUnit}, {aAddr, 600'000}, {bAddr, 400'000}};

  std::map<std::string, int64_t> before, after;
  int64_t purchaseHeight = 0, stoppedAt = 0;
  std::string purchaseHash;
  {
    Running r;
    ASSERT_NO_FATAL_FAILURE(Start(r));
    RPC& rpc = *r.rpc;
    ASSERT_TRUE(Eventually([&] { return rpc.Height() >= 2; }, std::chrono::seconds(60)));

    auto create = std::make_shared<t::MsgCreateCopyright>();
    create->DataHash = dataHash;
    create->Price = Kqz(10 * kUnit);
    create->Creator = creator.addr;
    create->UploadPrice = Kqz(kUnit);
    create->ChargeRate = "0.2";
    create->Size = 1'000'000;
    create->Name = "title";
    ASSERT_GT(Commit(r, Sign(r, create, creator)), 0);
    ASSERT_TRUE(Eventually([&] {
      return !Query(rpc, "/store/copyright/key", keeper::keys::Key(keeper::keys::kCopyright, dataHash)).empty();
    }));

    for (const auto& [addr, part] : parts) before[addr] = Balance(rpc, addr);
    const int64_t buyerBefore = Balance(rpc, buyerAddr);
    EXPECT_EQ(buyerBefore, 100 * kUnit);

    auto buy = std::make_shared<t::MsgCopyrightDownAndBonus>();
    buy->DataHash = dataHash;
    buy->Downer = buyer.addr;
    buy->HashAccount = *ft::AccAddressFromBech32(*detail::PurchaseEscrow(dataHash));
    buy->OfferAccountShare = aAddr + ":600-" + bAddr + ":400";
    const auto buyTx = Sign(r, buy, buyer);
    purchaseHash = formatTxHash(buyTx);
    purchaseHeight = Commit(r, buyTx);
    ASSERT_GT(purchaseHeight, 0);

    // The purchase's own block moved the price to the escrow; the parts move when the next
    // block begins.
    EXPECT_EQ(Balance(rpc, buyerAddr, purchaseHeight), buyerBefore - 10 * kUnit);
    EXPECT_EQ(Balance(rpc, *detail::PurchaseEscrow(dataHash), purchaseHeight), 10 * kUnit);
    for (const auto& [addr, part] : parts) EXPECT_EQ(Balance(rpc, addr, purchaseHeight), before[addr]) << addr;

    ASSERT_TRUE(Eventually([&] { return rpc.Height() >= purchaseHeight + 2; }, std::chrono::seconds(60)));
    for (const auto& [addr, part] : parts) {
      after[addr] = Balance(rpc, addr, purchaseHeight + 1);
      EXPECT_EQ(after[addr] - before[addr], part) << addr;
      // Nothing else moves them afterwards.
      EXPECT_EQ(Balance(rpc, addr), after[addr]) << addr;
    }
    EXPECT_EQ(Balance(rpc, *detail::PurchaseEscrow(dataHash)), 0);
    EXPECT_EQ(Balance(rpc, buyerAddr), buyerBefore - 10 * kUnit);

    // The index: the replay of the purchase's block wrote one row per receiver.
    struct Row {
      std::string type, amount, toBalance;
      int64_t status;
    };
    std::map<std::string, Row> rows;
    ASSERT_TRUE(Eventually([&] {
      auto q = r.index.bl()->Query(
          "SELECT tacc, tradeType, amount, toBalance, status FROM trade_infor WHERE txhash = ? AND "
          "tradeType IN ('copyright-share','bonus')",
          purchaseHash);
      if (!q) return false;
      rows.clear();
      for (const auto& row : q->rows) {
        rows[platform::sql::ValueText(row[0])] =
            Row{platform::sql::ValueText(row[1]), platform::sql::ValueText(row[2]), platform::sql::ValueText(row[3]),
                std::stoll(platform::sql::ValueText(row[4]))};
      }
      return rows.size() >= parts.size();
    }));
    ASSERT_EQ(rows.size(), parts.size());
    int shares = 0;
    for (const auto& [addr, part] : parts) {
      ASSERT_TRUE(rows.count(addr)) << addr;
      const auto& row = rows[addr];
      EXPECT_EQ(row.type, addr == creatorAddr ? "copyright-share" : "bonus") << addr;
      shares += row.type == "copyright-share";
      EXPECT_EQ(BaseUnits(row.amount), part) << addr;
      EXPECT_EQ(row.status, 1) << addr;
      EXPECT_EQ(row.toBalance, BalanceText(rpc, addr)) << addr;
      EXPECT_EQ(BaseUnits(row.toBalance), after[addr]) << addr;
    }
    EXPECT_EQ(shares, 1);

    // The sqlite3 tool reads the same rows from the file.
    const auto out = Shell("sqlite3 -separator '|' " + dir.File(".bl") +
                           " \"SELECT tradeType, tacc, toBalance FROM trade_infor WHERE txhash = '" + purchaseHash +
                           "' AND tradeType IN ('copyright-share','bonus') ORDER BY tacc\"");
    for (const auto& [addr, part] : parts) {
      const std::string line =
          (addr == creatorAddr ? "copyright-share|" : "bonus|") + addr + "|" + BalanceText(rpc, addr) + "\n";
      EXPECT_NE(out.find(line), std::string::npos) << line << "in\n" << out;
    }
    int lines = 0;
    for (char c : out) lines += c == '\n';
    EXPECT_EQ(lines, static_cast<int>(parts.size())) << out;

    r.Stop();
    stoppedAt = purchaseHeight + 2;
  }

  // The index goes; the chain stores stay.
  for (const char* name : {".bl", ".bl-wal", ".bl-shm"}) fs::remove(dir.path / name);
  ASSERT_FALSE(fs::exists(dir.path / ".bl"));
  {
    Running r;
    ASSERT_NO_FATAL_FAILURE(Start(r));
    RPC& rpc = *r.rpc;
    ASSERT_TRUE(Eventually([&] { return rpc.Height() > stoppedAt + 1; }, std::chrono::seconds(90)));
    for (const auto& [addr, part] : parts) {
      EXPECT_EQ(Balance(rpc, addr), after[addr]) << addr;
      EXPECT_EQ(Balance(rpc, addr), before[addr] + part) << addr;
    }
    EXPECT_EQ(Balance(rpc, *detail::PurchaseEscrow(dataHash)), 0);
    EXPECT_EQ(Balance(rpc, buyerAddr), 90 * kUnit);
    // The new index starts empty of the old purchase: nothing was paid or written again.
    auto q = r.index.bl()->Query("SELECT count(*) FROM trade_infor WHERE txhash = ?", purchaseHash);
    ASSERT_TRUE(q);
    EXPECT_EQ(platform::sql::ValueText(q->rows.at(0).at(0)), "0");
  }
}

}  // namespace
}  // namespace chain::node

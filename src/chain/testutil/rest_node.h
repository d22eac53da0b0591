// A running single-validator chain node for end-to-end tests of the REST routes: the node the
// program starts (real chain application, the three index files, the REST server), on a first
// start in a temporary folder, on loopback ports chosen at run time, with short consensus
// time-outs. It reads the genesis wallet the first start wrote, makes more wallets in the node's
// key folder and funds them, and talks to the REST server and the engine's RPC.
//
// One `RestNode` per test (`Start` in SetUp) or per suite (a static one in SetUpTestSuite): a
// start takes a few seconds.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "chain/node/chain_node.h"
#include "chain/node/client/rest/rest.h"
#include "chain/sensitive/sensitive.h"
#include "engine/consensus/test_util.h"
#include "engine/node/test_util.h"
#include "framework/client/flags/flags.h"
#include "framework/crypto/keys/account_manage.h"
#include "framework/types/address.h"
#include "framework/x/testutil/init.h"
#include "platform/crypto/bip39.h"
#include "platform/crypto/hash.h"
#include "platform/encoding/base64.h"
#include "platform/encoding/hex.h"
#include "platform/http/client.h"
#include "platform/http/server.h"
#include "platform/sql/database.h"
#include "platform/sql/value.h"
#include "platform/testing/temp_dir.h"

namespace chain::testutil {

// A REST reply: status and body (status 0 and the error text when the request failed).
struct Http {
  int code = 0;
  std::string body;
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// A wallet in the node's key folder.
struct Wallet {
  std::string name, password, address;
};

// Every setting a test may change before the start.
struct RestNodeOptions {
  std::chrono::milliseconds commit{300};
  // The system and personal sensitive-word lists written beside the node (one line each).
  std::string systemWords = "forbidden";
  std::string personWords = "1|-|personal";
  // The network's trade accounts (config/trade_accounts.json); when set, the node makes its
  // network on a first start, stops, gets the file and starts again, since the file is read at
  // start.
  std::string tradeAccounts;
  // The network's certificate list ({"authorize_map": {...}}) placed in the configuration
  // folder before the first start; none when empty.
  std::string certMap;
  // Changes the genesis the first start writes (its JSON) before the node starts on it.
  std::function<void(nlohmann::json&)> editGenesis;
  // Runs before the first start with the node and its data folder, for example to place another
  // network's genesis and peers there (the node then joins that network and has no genesis
  // wallet of its own).
  std::function<void(chain::node::Node&, const std::filesystem::path&)> prepare;
};

class RestNode {
 public:
  using Options = RestNodeOptions;

  RestNode() = default;
  RestNode(const RestNode&) = delete;
  RestNode& operator=(const RestNode&) = delete;
  ~RestNode() { Stop(); }

  // Starts the node and waits until it has made two blocks and its REST server listens. Fails
  // the running test (fatally) when it cannot.
  void Start(Options opts = {}) {
    using namespace std::chrono_literals;
    namespace fs = std::filesystem;
    if (!opts.tradeAccounts.empty() && !fs::exists(data / "config" / "trade_accounts.json")) {
      Options first = opts;
      first.tradeAccounts.clear();
      Start(first);
      if (::testing::Test::HasFatalFailure()) return;
      Stop();
      std::ofstream(data / "config" / "trade_accounts.json") << opts.tradeAccounts;
    }
    framework::x::testutil::InitModules();
    chain::sensitive::ResetForTest();
    // The public-address echo service is a local one.
    echo_ = std::make_unique<platform::http::Server>(
        [](platform::http::Request&, platform::http::ResponseWriter& w) { (void)w.Write("203.0.113.9"); });
    ASSERT_TRUE(echo_->Listen("127.0.0.1", 0));
    words = dir.path / "words";
    fs::create_directories(words);
    std::ofstream(words / "sensitive_system.txt") << opts.systemWords;
    std::ofstream(words / "sensitive_person.txt") << opts.personWords;

    auto logger = chain::node::CreateLogger(data.string(), "main:debug,*:error", false);
    ASSERT_TRUE(logger.has_value());
    auto n = chain::node::NewNode("vuravi1", "copyright", data.string(), "", "0", "0", "tcp://127.0.0.1:0",
                                  "127.0.0.1:0", *logger);
    ASSERT_TRUE(n.has_value());
    node = std::move(*n);
    auto& cs = *node->config->Consensus;
    cs.TimeoutPropose = 1s;
    cs.TimeoutPrevote = 200ms;
    cs.TimeoutPrecommit = 200ms;
    cs.TimeoutCommit = opts.commit;
    node->config->P2P->ListenAddress = "tcp://127.0.0.1:0";
    node->InitLog(false, 2);
    if (opts.prepare) opts.prepare(*node, data);
    if (opts.editGenesis) {
      ASSERT_TRUE(node->init().has_value());
      const std::string file = node->config->GenesisFile();
      std::ifstream in(file);
      auto genesisJson = nlohmann::json::parse(in, nullptr, false);
      ASSERT_TRUE(genesisJson.is_object());
      opts.editGenesis(genesisJson);
      std::ofstream(file, std::ios::trunc) << genesisJson.dump(2);
    }
    node->SetSensitiveDir(words);
    if (!opts.certMap.empty()) {
      fs::create_directories(data / "config");
      std::ofstream(data / "config" / "cert_map.json") << opts.certMap;
    }
    framework::client::flags::Settings().Set(chain::node::client::rest::kOuterIpEndpointsKey,
                                             "http://127.0.0.1:" + std::to_string(echo_->Port()) + "/ip");
    ASSERT_TRUE(node->DoStart(false, false).has_value());
    ASSERT_TRUE(node->WaitRestListening());
    rest = "http://" + node->RestAddr();
    ASSERT_TRUE(engine::consensus::testing::Eventually([&] { return node->GetBlockHeight() >= 2; }, 90s));

    std::ifstream secret(data / "config" / "genesis_account.txt");
    std::string line;
    while (std::getline(secret, line)) {
      if (line.rfind("name: ", 0) == 0) genesis.name = line.substr(6);
      if (line.rfind("address: ", 0) == 0) genesis.address = line.substr(9);
      if (line.rfind("password: ", 0) == 0) genesis.password = line.substr(10);
    }
    if (!opts.prepare) {
      ASSERT_FALSE(genesis.address.empty());
    }
  }

  void Stop() {
    using namespace std::chrono_literals;
    if (node) node->Stop();
    node.reset();
    if (echo_) echo_->Shutdown(100ms);
    echo_.reset();
    framework::client::flags::Settings().Set(chain::node::client::rest::kOuterIpEndpointsKey, "");
    chain::sensitive::ResetForTest();
  }

  // A request to the REST server; `path` starts with "/".
  Http Call(const std::string& method, const std::string& path, const std::string& body = "") const {
    platform::http::Client c;
    auto r = method == "GET" ? c.Get(rest + path) : c.Post(rest + path, "application/json", body);
    if (!r) return {0, r.error().Text()};
    return {r->status, r->body};
  }

  // The value bytes of an application query over the engine's RPC (empty when there is none).
  std::string Query(const std::string& path, const std::string& data, int64_t height = 0) const {
    engine::node::testing::RPC rpc(node->node->RPCListenAddresses().front());
    auto r = rpc.Result("abci_query", {{"path", path},
                                       {"data", platform::encoding::HexEncodeUpper(platform::ToBytes(data))},
                                       {"height", std::to_string(height)},
                                       {"prove", false}});
    if (!r.contains("response") || !r["response"].contains("value") || !r["response"]["value"].is_string()) {
      return "";
    }
    auto v = platform::encoding::Base64Decode(r["response"]["value"].get<std::string>());
    return v ? std::string(v->begin(), v->end()) : std::string();
  }

  // The account's record as the chain holds it (its JSON "value"; null for an unknown account).
  nlohmann::json AccountRecord(const std::string& address) const {
    const auto v = Query("custom/acc/account", R"({"Address":")" + address + R"("})");
    auto j = nlohmann::json::parse(v, nullptr, false);
    return j.is_object() ? j["value"] : nlohmann::json();
  }
  // The account's "kqz" in standard units ("" without any).
  std::string Kqz(const std::string& address) const {
    const auto record = AccountRecord(address);
    if (!record.is_object()) return "";
    for (const auto& c : record["coins"]) {
      if (c["denom"] == "kqz") return c["amount"].get<std::string>();
    }
    return "";
  }
  // The account's number and sequence ({0, 0} for an unknown account).
  std::pair<uint64_t, uint64_t> Account(const std::string& address) const {
    auto j = AccountRecord(address);
    if (!j.is_object()) return {0, 0};
    auto num = [](const nlohmann::json& n) -> uint64_t {
      if (n.is_string()) return std::stoull(n.get<std::string>());
      return n.is_number() ? n.get<uint64_t>() : 0;
    };
    return {num(j["account_number"]), num(j["sequence"])};
  }

  // The "base_req" and "wallet" members of a copyright route's body (no braces around them),
  // with the account's current number and sequence and a fee of 1 kqz.
  std::string BaseReq(const Wallet& w, const std::string& fee = "1") const {
    auto [number, sequence] = Account(w.address);
    return BaseReq(w, number, sequence, fee);
  }
  static std::string BaseReq(const Wallet& w, uint64_t number, uint64_t sequence, const std::string& fee = "1") {
    return R"("base_req":{"from":")" + w.address + R"(","chain_id":"copyright","account_number":")" +
           std::to_string(number) + R"(","sequence":")" + std::to_string(sequence) +
           R"(","fees":[{"denom":"kqz","amount":")" + fee + R"("}]},"wallet":{"from_name":")" + w.name +
           R"(","passphrase":")" + w.password + R"("})";
  }

  // A new wallet in the node's key folder.
  Wallet NewWallet(const std::string& name, const std::string& password = "password-1") const {
    auto wallets = framework::crypto::keys::NewAccountManage("zuln", data.string());
    EXPECT_TRUE(wallets.has_value());
    if (!wallets) return {};
    // A mnemonic of its own from the name, so that every wallet has its own address.
    const auto digest = platform::crypto::Sha256(platform::ToBytes(name));
    auto mnemonic = platform::crypto::bip39::NewMnemonic(platform::ByteView(digest.data(), 32));
    EXPECT_TRUE(mnemonic.has_value());
    if (!mnemonic) return {};
    auto account = (*wallets)->CreateAccount(name, *mnemonic, password);
    EXPECT_TRUE(account.has_value()) << (account ? "" : account.error().Text());
    if (!account) return {};
    return {name, password, framework::types::AccAddress((*account)->GetPubKey()->Address()).String()};
  }

  // Sends `amount` standard units of kqz from `from` to `to` (signed on the server, committed in
  // block mode) and waits until the account sequence moved. Returns the transaction hash.
  std::string Fund(const Wallet& from, const std::string& to, const std::string& amount) const {
    using namespace std::chrono_literals;
    auto [number, sequence] = Account(from.address);
    nlohmann::json body{
        {"base_req",
         {{"from", from.address},
          {"chain_id", "copyright"},
          {"account_number", std::to_string(number)},
          {"sequence", std::to_string(sequence)}}},
        {"amount", nlohmann::json::array({{{"denom", "kqz"}, {"amount", amount}}})},
        {"wallet", {{"from_name", from.name}, {"passphrase", from.password}}}};
    auto signedTx = Call("POST", "/bank/accounts/" + to + "/transfers_sign", body.dump());
    EXPECT_EQ(signedTx.code, 200) << signedTx.body;
    if (signedTx.code != 200) return "";
    auto sent = Call("POST", "/txs", nlohmann::json{{"tx", signedTx.json()["value"]}, {"mode", "block"}}.dump());
    EXPECT_EQ(sent.code, 200) << sent.body;
    auto j = sent.json();
    EXPECT_FALSE(j.contains("code")) << sent.body;
    EXPECT_TRUE(engine::consensus::testing::Eventually(
        [&] { return Account(from.address).second > sequence; }, 60s));
    return j.value("txhash", "");
  }

  // A new wallet holding `amount` kqz from the genesis wallet.
  Wallet FundedWallet(const std::string& name, const std::string& amount = "1000") const {
    auto w = NewWallet(name);
    Fund(genesis, w.address, amount);
    return w;
  }

  // The single value of a query on an index file, as text ("" without a row).
  static std::string One(platform::sql::Database& db, const platform::sql::SqlText& q) {
    auto r = db.Query(q);
    if (!r || r->rows.empty()) return "";
    return platform::sql::ValueText(r->rows[0][0]);
  }

  platform::testing::TempDir dir{"zuln-rest-node"};
  std::filesystem::path data = dir.path / ".data";
  std::filesystem::path words;
  std::unique_ptr<chain::node::Node> node;
  std::string rest;  // "http://127.0.0.1:port"
  Wallet genesis;

 private:
  std::unique_ptr<platform::http::Server> echo_;
};

}  // namespace chain::testutil

// The framework modules' REST routes on a running single-validator chain node (the node the
// program starts: real chain application, loopback ports chosen at run time, short consensus
// time-outs): accounts, balances, transfers built, simulated and signed with the genesis wallet,
// the transaction routes (encode, decode, broadcast in block mode, look-up and search) and the
// staking, slashing, distribution and supply reads the client's chain bridge makes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "chain/node/app.h"
#include "chain/node/chain_node.h"
#include "engine/consensus/test_util.h"
#include "framework/client/flags/flags.h"
#include "framework/crypto/keys/account_manage.h"
#include "framework/types/address.h"
#include "framework/x/auth/types/stdtx.h"
#include "framework/x/testutil/init.h"
#include "platform/http/client.h"
#include "platform/testing/temp_dir.h"

namespace chain::node {
namespace {

namespace fs = std::filesystem;
using engine::consensus::testing::Eventually;
using nlohmann::json;
using namespace std::chrono_literals;

struct Reply {
  int status = 0;
  std::string body;
  json j() const { return json::parse(body, nullptr, false); }
};

class RestFrameworkE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    framework::x::testutil::InitModules();
    dir_ = new platform::testing::TempDir("zuln-restfw");
    const fs::path data = dir_->path / ".data";
    auto logger = CreateLogger(data.string(), "main:debug,*:error", false);
    ASSERT_TRUE(logger.has_value());
    auto n = NewNode("vuravi1", "copyright", data.string(), "", "0", "0", "tcp://127.0.0.1:0", "127.0.0.1:0", *logger);
    ASSERT_TRUE(n.has_value());
    auto& cs = *(*n)->config->Consensus;
    cs.TimeoutPropose = 1s;
    cs.TimeoutPrevote = 200ms;
    cs.TimeoutPrecommit = 200ms;
    cs.TimeoutCommit = 200ms;
    (*n)->config->P2P->ListenAddress = "tcp://127.0.0.1:0";
    (*n)->InitLog(false, 2);
    node_ = n->release();
    ASSERT_TRUE(node_->DoStart(false, false).has_value());
    ASSERT_TRUE(Eventually([] { return node_->GetBlockHeight() >= 2; }, 60s));
    ASSERT_TRUE(node_->WaitRestListening());
    base_ = "http://" + node_->RestAddr();

    std::ifstream in(data / "config" / "genesis_account.txt");
    std::string line;
    while (std::getline(in, line)) {
      auto colon = line.find(": ");
      if (colon == std::string::npos) continue;
      const std::string key = line.substr(0, colon), value = line.substr(colon + 2);
      if (key == "name") walletName_ = value;
      if (key == "address") genesisAddr_ = value;
      if (key == "password") walletPass_ = value;
    }
  }

  static void TearDownTestSuite() {
    if (node_) node_->Stop();
    delete node_;
    node_ = nullptr;
    delete dir_;
    dir_ = nullptr;
    framework::client::flags::Settings().Reset();
  }

  static Reply Get(const std::string& path) {
    platform::http::Client http;
    auto r = http.Get(base_ + path);
    EXPECT_TRUE(r.has_value()) << path;
    return r ? Reply{r->status, r->body} : Reply{};
  }
  static Reply Post(const std::string& path, const std::string& body) {
    platform::http::Client http;
    auto r = http.Post(base_ + path, "application/json", body);
    EXPECT_TRUE(r.has_value()) << path;
    return r ? Reply{r->status, r->body} : Reply{};
  }

  static std::string FreshAddr(uint8_t seed) {
    return framework::types::AccAddress(platform::Bytes(20, seed)).String();
  }

  // The genesis account's number and sequence now.
  static std::pair<std::string, std::string> NumSeq() {
    auto acc = Get("/auth/accounts/" + genesisAddr_).j();
    // The account form writes its numbers as JSON numbers; a request carries them as text.
    auto text = [](const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); };
    return {text(acc["result"]["value"]["account_number"]), text(acc["result"]["value"]["sequence"])};
  }

  static json BaseReq(const std::string& gas = "", bool simulate = false) {
    auto [num, seq] = NumSeq();
    return json{{"from", genesisAddr_}, {"chain_id", "copyright"}, {"account_number", num}, {"sequence", seq},
                {"gas", gas},          {"simulate", simulate}};
  }

  // A transfer of `amount` standard units signed on the server with the genesis wallet.
  static Reply SignedTransfer(const std::string& to, const std::string& amount) {
    json body{{"base_req", BaseReq()},
              {"amount", json::array({{{"denom", "kqz"}, {"amount", amount}}})},
              {"wallet", {{"from_name", walletName_}, {"passphrase", walletPass_}}}};
    return Post("/bank/accounts/" + to + "/transfers_sign", body.dump());
  }

  // Broadcasts the wrapped transaction in block mode and waits for the next block.
  static json CommitTx(const json& wrapped) {
    auto res = Post("/txs", json{{"tx", wrapped["value"]}, {"mode", "block"}}.dump());
    EXPECT_EQ(res.status, 200) << res.body;
    return res.j();
  }

  // Signs an unsigned wrapped transaction with the genesis wallet, the way a client would.
  static json SignWithGenesisWallet(const json& unsignedTx) {
    static const auto cdc = MakeCodec();
    framework::x::auth::types::StdTx tx;
    auto d = cdc->UnmarshalJSON(unsignedTx.dump(), tx);
    EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().Text());
    auto [num, seq] = NumSeq();
    const auto signBytes = framework::x::auth::types::StdSignBytes("copyright", std::stoull(num), std::stoull(seq),
                                                                   tx.Fee, tx.Msgs, tx.Memo);
    auto wallets = framework::crypto::keys::NewAccountManage("zuln", (dir_->path / ".data").string());
    EXPECT_TRUE(wallets.has_value());
    auto account = (*wallets)->GetAccount(walletName_);
    EXPECT_TRUE(account.has_value());
    auto sig = (*account)->Sign(signBytes, walletPass_);
    EXPECT_TRUE(sig.has_value());
    tx.Signatures = {framework::x::auth::types::StdSignature{(*account)->PubKey, *sig}};
    auto out = cdc->MarshalJSON(tx);
    EXPECT_TRUE(out.has_value());
    return json::parse(*out);
  }

  static inline platform::testing::TempDir* dir_ = nullptr;
  static inline Node* node_ = nullptr;
  static inline std::string base_, walletName_, walletPass_, genesisAddr_;
};

TEST_F(RestFrameworkE2E, AccountsOfNeverUsedAndGenesisAddresses) {
  ASSERT_FALSE(genesisAddr_.empty());
  const std::string fresh = FreshAddr(0x31);
  auto first = Get("/auth/accounts/" + fresh);
  ASSERT_EQ(first.status, 200) << first.body;
  auto a = first.j();
  EXPECT_EQ(a["result"]["type"], "framework/Account");
  EXPECT_EQ(a["result"]["value"]["address"], fresh);
  EXPECT_EQ(a["result"]["value"]["sequence"], 0);
  EXPECT_NE(a["height"], "0");
  // Asking takes no account number from the chain: answers read at one height agree, whichever
  // address and however often.
  const std::string h = a["height"];
  auto atH = [&](uint8_t seed) { return Get("/auth/accounts/" + FreshAddr(seed) + "?height=" + h).j(); };
  auto x = atH(0x33), y = atH(0x34), z = atH(0x33);
  EXPECT_EQ(x["height"], h);
  EXPECT_EQ(x["result"]["value"]["account_number"], y["result"]["value"]["account_number"]);
  EXPECT_EQ(x["result"]["value"]["account_number"], z["result"]["value"]["account_number"]);
  for (int i = 0; i < 5; ++i) {
    auto p = Get("/auth/accounts/" + FreshAddr(0x35)).j(), q = Get("/auth/accounts/" + FreshAddr(0x36)).j();
    if (p["height"] != q["height"]) continue;  // a block came between the two
    EXPECT_EQ(p["result"]["value"]["account_number"], q["result"]["value"]["account_number"]);
  }

  auto gen = Get("/auth/accounts/" + genesisAddr_);
  ASSERT_EQ(gen.status, 200) << gen.body;
  EXPECT_EQ(gen.j()["result"]["value"]["address"], genesisAddr_);
  EXPECT_FALSE(gen.j()["result"]["value"]["coins"].empty());

  // Another prefix (a validator operator address) is not an account address: 500.
  auto valoper = node_->AccAddress2ValoperAddr(genesisAddr_);
  ASSERT_TRUE(valoper.has_value());
  EXPECT_EQ(Get("/auth/accounts/" + *valoper).status, 400);  // an address of another prefix
  EXPECT_EQ(Get("/auth/accounts/" + fresh + "?height=-1").j()["error"], "height must be equal or greater than zero");
  // A look-up the chain cannot answer (a height it has not reached) is a failure, not an empty
  // account.
  auto future = Get("/auth/accounts/" + fresh + "?height=99999999");
  EXPECT_EQ(future.status, 500) << future.body;
  EXPECT_TRUE(future.j().contains("error"));
}

TEST_F(RestFrameworkE2E, UnsignedAndSimulatedTransfers) {
  const std::string to = FreshAddr(0x41);
  json body{{"base_req", BaseReq()}, {"amount", json::array({{{"denom", "kqz"}, {"amount", "1.5"}}})}};
  auto res = Post("/bank/accounts/" + to + "/transfers", body.dump());
  ASSERT_EQ(res.status, 200) << res.body;
  auto tx = res.j();
  EXPECT_EQ(tx["type"], "framework/StdTx");
  EXPECT_EQ(tx["value"]["msg"][0]["value"]["amount"][0]["amount"], "1500000");
  EXPECT_EQ(tx["value"]["msg"][0]["value"]["to_address"], to);
  EXPECT_EQ(tx["value"]["fee"]["gas"], "200000");
  EXPECT_TRUE(tx["value"]["signatures"].is_null());

  // Gas estimation runs the transfer in simulation on the chain.
  body["base_req"] = BaseReq("", true);
  auto sim = Post("/bank/accounts/" + to + "/transfers", body.dump());
  ASSERT_EQ(sim.status, 200) << sim.body;
  const uint64_t estimate = std::stoull(sim.j()["gas_estimate"].get<std::string>());
  EXPECT_GT(estimate, 1000u);
  body["base_req"] = BaseReq("auto");
  body["base_req"]["gas_adjustment"] = "2";
  auto autoGas = Post("/bank/accounts/" + to + "/transfers", body.dump());
  ASSERT_EQ(autoGas.status, 200) << autoGas.body;
  const uint64_t adjusted = std::stoull(autoGas.j()["value"]["fee"]["gas"].get<std::string>());
  // The estimate depends a little on the transaction's size, which changes with its gas field.
  EXPECT_GE(adjusted, 2 * estimate * 95 / 100);
  EXPECT_LE(adjusted, 2 * estimate * 105 / 100);

  EXPECT_EQ(Post("/bank/accounts/not-an-address/transfers", body.dump()).status, 400);
  EXPECT_EQ(Post("/bank/accounts/" + to + "/transfers", "{not json").status, 400);
  EXPECT_EQ(Post("/bank/accounts/" + to + "/transfers_sign", "{not json").status, 400);
}

TEST_F(RestFrameworkE2E, SignedTransferRoundTripsAndCommits) {
  const std::string to = FreshAddr(0x51);
  auto empty = Get("/bank/balances/" + to);
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.j()["result"], json::array());
  EXPECT_EQ(Get("/bank/balances/zulnbad").status, 400);

  auto signedRes = SignedTransfer(to, "0.000001");
  ASSERT_EQ(signedRes.status, 200) << signedRes.body;
  auto wrapped = signedRes.j();
  ASSERT_EQ(wrapped["value"]["signatures"].size(), 1u);

  // The JSON form and the encoded form convert both ways.
  auto enc = Post("/txs/encode", signedRes.body);
  ASSERT_EQ(enc.status, 200) << enc.body;
  auto dec = Post("/txs/decode", enc.body);
  ASSERT_EQ(dec.status, 200) << dec.body;
  EXPECT_EQ(dec.j()["height"], "0");
  EXPECT_EQ(dec.j()["result"], wrapped["value"]);
  EXPECT_EQ(Post("/txs/encode", wrapped["value"].dump()).status, 400);
  EXPECT_EQ(Post("/txs/decode", R"({"tx":"%%%"})").status, 400);

  auto unsupported = Post("/txs", json{{"tx", wrapped["value"]}, {"mode", "Sync"}}.dump());
  EXPECT_EQ(unsupported.status, 500);
  EXPECT_EQ(unsupported.j()["error"], "unsupported return type Sync; supported types: sync, async, block");

  auto committed = CommitTx(wrapped);
  ASSERT_TRUE(committed.contains("txhash")) << committed.dump();
  EXPECT_FALSE(committed.contains("code")) << committed.dump();
  EXPECT_NE(committed["height"], "0");
  const std::string hash = committed["txhash"];

  auto bal = Get("/bank/balances/" + to).j();
  EXPECT_EQ(bal["result"], json::parse(R"([{"denom":"kqz","amount":"0.000001"}])"));

  // Look-up by hash in either case; a missing transaction is 404 in either case. The node
  // indexes a block's transactions after announcing the block, so a commit-mode broadcast can
  // return before its transaction is found by hash: wait for the index.
  Reply byHash;
  ASSERT_TRUE(Eventually([&] { return (byHash = Get("/txs/" + hash)).status == 200; }, 30s)) << byHash.body;
  EXPECT_EQ(byHash.j()["txhash"], hash);
  EXPECT_EQ(byHash.j()["tx"]["type"], "framework/StdTx");
  EXPECT_EQ(byHash.j()["timestamp"].get<std::string>().back(), 'Z');
  std::string lower = hash;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(Get("/txs/" + lower).status, 200);
  const std::string missing(64, 'a');
  EXPECT_EQ(Get("/txs/" + missing).status, 404);
  EXPECT_EQ(Get("/txs/" + std::string(64, 'A')).status, 404);
  EXPECT_EQ(Get("/txs/abc").status, 400);

  // Search by events.
  auto found = Get("/txs?message.action=send&transfer.recipient=" + to);
  ASSERT_EQ(found.status, 200) << found.body;
  EXPECT_EQ(found.j()["total_count"], "1");
  EXPECT_EQ(found.j()["page_total"], "1");
  EXPECT_EQ(found.j()["limit"], "30");
  EXPECT_EQ(found.j()["txs"][0]["txhash"], hash);
  auto none = Get("/txs?transfer.recipient=" + FreshAddr(0x52)).j();
  EXPECT_EQ(none["total_count"], "0");
  EXPECT_EQ(none["page_total"], "0");
  EXPECT_EQ(none["txs"], json::array());
  // A quote would let the request write its own conditions.
  auto quoted = Get("/txs?message.sender=x%27%20OR%20%27a");
  EXPECT_EQ(quoted.status, 400) << quoted.body;
  EXPECT_EQ(Get("/txs?message.action=send&limit=0").j()["error"], "limit must greater than 0");
  EXPECT_EQ(Get("/txs").body, "null");
  auto genesisTxs = Get("/txs?height=0");
  ASSERT_EQ(genesisTxs.status, 200) << genesisTxs.body;
  ASSERT_EQ(genesisTxs.j().size(), 1u);
  EXPECT_EQ(genesisTxs.j()[0]["type"], "framework/StdTx");
}

TEST_F(RestFrameworkE2E, SigningTransferRefusesBadWallets) {
  const std::string to = FreshAddr(0x61);
  auto body = [&](json wallet) {
    return json{{"base_req", BaseReq()}, {"amount", json::array({{{"denom", "kqz"}, {"amount", "1"}}})},
                {"wallet", std::move(wallet)}}
        .dump();
  };
  auto wrong = Post("/bank/accounts/" + to + "/transfers_sign", body({{"from_name", walletName_}, {"passphrase", "nope-nope"}}));
  EXPECT_EQ(wrong.status, 400) << wrong.body;
  EXPECT_EQ(wrong.j()["error"], "password verification failed");
  auto unknown = Post("/bank/accounts/" + to + "/transfers_sign", body({{"from_name", "nobody"}, {"passphrase", "x"}}));
  EXPECT_EQ(unknown.status, 400) << unknown.body;
  for (const char* bad : {"../escape", "a/b", ""}) {
    auto r = Post("/bank/accounts/" + to + "/transfers_sign", body({{"from_name", bad}, {"passphrase", "x"}}));
    EXPECT_EQ(r.status, 400) << bad << ": " << r.body;
  }
  EXPECT_EQ(Post("/bank/accounts/" + to + "/transfers_sign", body("text")).status, 400);
  // A simulation signs nothing and needs no passphrase.
  json sim{{"base_req", BaseReq("", true)}, {"amount", json::array({{{"denom", "kqz"}, {"amount", "1"}}})}};
  auto est = Post("/bank/accounts/" + to + "/transfers_sign", sim.dump());
  ASSERT_EQ(est.status, 200) << est.body;
  EXPECT_TRUE(est.j().contains("gas_estimate"));
}

TEST_F(RestFrameworkE2E, SupplyInStandardAndBaseUnits) {
  auto total = Get("/supply/total");
  ASSERT_EQ(total.status, 200) << total.body;
  ASSERT_FALSE(total.j()["result"].empty());
  EXPECT_EQ(total.j()["result"][0]["denom"], "kqz");
  EXPECT_NE(total.j()["result"][0]["amount"].get<std::string>().find('.'), std::string::npos);
  auto of = Get("/supply/total/kqz");
  ASSERT_EQ(of.status, 200) << of.body;
  EXPECT_EQ(of.j()["result"].get<std::string>().find('.'), std::string::npos);
  EXPECT_EQ(Get("/supply/total?page=0").j()["error"], "page must greater than 0");
  EXPECT_EQ(Get("/supply/total?limit=0").status, 400);
  EXPECT_EQ(Get("/supply/total/nothere").j()["result"], "0");
}

TEST_F(RestFrameworkE2E, StakingSlashingAndDistributionOfTheLocalValidator) {
  auto op = node_->AccAddress2ValoperAddr(genesisAddr_);
  ASSERT_TRUE(op.has_value());
  auto val = Get("/staking/validators/" + *op);
  ASSERT_EQ(val.status, 200) << val.body;
  EXPECT_EQ(val.j()["result"]["operator_address"], *op);
  EXPECT_EQ(Get("/staking/validators/" + genesisAddr_).status, 400);
  auto bonded = Get("/staking/validators/status/bonded");
  ASSERT_EQ(bonded.status, 200) << bonded.body;
  EXPECT_EQ(bonded.j()["result"].size(), 1u);
  EXPECT_EQ(Get("/staking/validators/status/nothing").j()["result"], json::array());
  auto byCons = Get("/staking/validator/" + node_->GetConsAddr() + "?height=-1");
  EXPECT_EQ(byCons.status, 200) << byCons.body;  // this route does not read "height"
  EXPECT_EQ(byCons.j()["result"], *op);
  auto hist = Get("/staking/historical_info/-1");
  EXPECT_EQ(hist.status, 400);
  EXPECT_EQ(hist.j()["error"], "Must provide non-negative integer for height: <nil>");
  EXPECT_EQ(Get("/staking/pool").status, 200);
  EXPECT_EQ(Get("/staking/parameters").status, 200);

  auto info = Get("/slashing/validators/" + node_->GetConsPublicAddr() + "/signing_info");
  ASSERT_EQ(info.status, 200) << info.body;
  EXPECT_EQ(info.j()["result"]["address"], node_->GetConsAddr());
  EXPECT_EQ(Get("/slashing/validators/" + node_->GetConsAddr() + "/signing_info").status, 400);
  EXPECT_EQ(Get("/slashing/parameters").status, 200);
  EXPECT_EQ(Get("/slashing/signing_infos").status, 200);
  json unjail{{"base_req", BaseReq()}};
  auto notOwn = Post("/slashing/validators/" + *node_->AccAddress2ValoperAddr(FreshAddr(0x71)) + "/unjail", unjail.dump());
  EXPECT_EQ(notOwn.status, 401);
  EXPECT_EQ(notOwn.j()["error"], "must use own validator address");
  auto ownUnjail = Post("/slashing/validators/" + *op + "/unjail", unjail.dump());
  ASSERT_EQ(ownUnjail.status, 200) << ownUnjail.body;
  EXPECT_EQ(ownUnjail.j()["value"]["msg"][0]["type"], "framework/MsgUnjail");

  // A delegation (paying a fee, so the validator earns something), then an undelegation.
  json base = BaseReq();
  base["fees"] = json::array({{{"denom", "kqz"}, {"amount", "1"}}});
  json delegate{{"base_req", base},
                {"delegator_address", genesisAddr_},
                {"validator_address", *op},
                {"amount", {{"denom", "kqz"}, {"amount", "2000000"}}}};
  json other = delegate;
  other["delegator_address"] = FreshAddr(0x72);
  auto notOwnDelegator = Post("/staking/delegators/any/delegations", other.dump());
  EXPECT_EQ(notOwnDelegator.status, 401);
  EXPECT_EQ(notOwnDelegator.j()["error"], "must use own delegator address");
  auto unsignedDelegate = Post("/staking/delegators/any/delegations", delegate.dump());
  ASSERT_EQ(unsignedDelegate.status, 200) << unsignedDelegate.body;
  EXPECT_EQ(unsignedDelegate.j()["value"]["fee"]["amount"][0]["amount"], "1000000");
  auto d1 = CommitTx(SignWithGenesisWallet(unsignedDelegate.j()));
  EXPECT_FALSE(d1.contains("code")) << d1.dump();

  json undelegate{{"base_req", BaseReq()},
                  {"delegator_address", genesisAddr_},
                  {"validator_address", *op},
                  {"amount", {{"denom", "kqz"}, {"amount", "500000"}}}};
  auto unsignedUndelegate = Post("/staking/delegators/" + genesisAddr_ + "/unbonding_delegations", undelegate.dump());
  ASSERT_EQ(unsignedUndelegate.status, 200) << unsignedUndelegate.body;
  auto d2 = CommitTx(SignWithGenesisWallet(unsignedUndelegate.j()));
  EXPECT_FALSE(d2.contains("code")) << d2.dump();

  auto forVote = Get("/staking/delegators/" + genesisAddr_ + "/delegationsForVote");
  ASSERT_EQ(forVote.status, 200) << forVote.body;
  EXPECT_FALSE(forVote.j()["result"].empty()) << forVote.body;
  auto unbonding = Get("/staking/delegators/" + genesisAddr_ + "/unbonding_delegations");
  ASSERT_EQ(unbonding.status, 200) << unbonding.body;
  ASSERT_EQ(unbonding.j()["result"].size(), 1u) << unbonding.body;
  EXPECT_EQ(unbonding.j()["result"][0]["validator_address"], *op);
  // Integer amounts are base units, never whole standard units that drop the fraction.
  EXPECT_EQ(unbonding.j()["result"][0]["entries"][0]["initial_balance"], "500000") << unbonding.body;
  EXPECT_EQ(unbonding.j()["result"][0]["entries"][0]["balance"], "500000") << unbonding.body;

  // The node indexes a block's transactions after it announces the block: wait for both.
  auto txs = Get("/staking/delegators/" + genesisAddr_ + "/txs");
  EXPECT_TRUE(Eventually([&] {
    txs = Get("/staking/delegators/" + genesisAddr_ + "/txs");
    return txs.status == 200 && txs.j().size() == 3u && txs.j()[0]["total_count"] == "1" &&
           txs.j()[1]["total_count"] == "1";
  }, 30s)) << txs.body;
  ASSERT_EQ(txs.status, 200) << txs.body;
  ASSERT_EQ(txs.j().size(), 3u);
  EXPECT_EQ(txs.j()[0]["total_count"], "1");
  EXPECT_EQ(txs.j()[1]["total_count"], "1");
  EXPECT_EQ(Get("/staking/delegators/" + genesisAddr_ + "/txs?type=bond%20unbond").j().size(), 1u);
  auto vote = Get("/staking/delegators/" + genesisAddr_ + "/txs?type=vote");
  EXPECT_EQ(vote.status, 204);
  EXPECT_TRUE(vote.body.empty());

  // The fee became rewards and commission; the validator route writes them with 18 digits.
  ASSERT_TRUE(Eventually([&] { return !Get("/distribution/validators/" + *op).j()["result"]["val_commission"].empty(); },
                         30s));
  auto dist = Get("/distribution/validators/" + *op).j();
  EXPECT_EQ(dist["result"]["operator_address"], genesisAddr_);
  const std::string amount = dist["result"]["val_commission"][0]["amount"];
  EXPECT_EQ(amount.size() - amount.find('.') - 1, 18u) << amount;
  EXPECT_EQ(Get("/distribution/delegators/zulnbad/rewards").status, 400);
  EXPECT_EQ(Get("/distribution/delegators/zulnbad/rewards/" + *op).status, 400);
  EXPECT_EQ(Get("/distribution/delegators/" + genesisAddr_ + "/rewards").status, 200);
  EXPECT_EQ(Get("/distribution/delegators/" + genesisAddr_ + "/withdraw_address").j()["result"], genesisAddr_);
  EXPECT_EQ(Get("/distribution/parameters").status, 200);
  EXPECT_EQ(Get("/distribution/community_pool").status, 200);
  auto withdrawAll = Post("/distribution/delegators/" + genesisAddr_ + "/rewards", json{{"base_req", BaseReq()}}.dump());
  ASSERT_EQ(withdrawAll.status, 200) << withdrawAll.body;
  EXPECT_EQ(withdrawAll.j()["value"]["msg"].size(), 1u);
  auto valRewards = Post("/distribution/validators/" + *op + "/rewards", json{{"base_req", BaseReq()}}.dump());
  ASSERT_EQ(valRewards.status, 200) << valRewards.body;
  EXPECT_EQ(valRewards.j()["value"]["msg"][0]["type"], "framework/MsgWithdrawValidatorCommission");
  EXPECT_EQ(valRewards.j()["value"]["msg"][1]["value"]["delegator_address"], genesisAddr_);
  // The funding message has no Amino name: the transaction cannot be encoded.
  json fund{{"base_req", BaseReq()}, {"amount", json::array({{{"denom", "kqz"}, {"amount", "5"}}})}};
  EXPECT_EQ(Post("/distribution/community_pool", fund.dump()).status, 500);
}

// The API description under /swagger-ui/ names only routes this server has: each of its paths
// and methods reaches a handler (with a stand-in for every path variable and an empty body),
// never the router's own "404 page not found" or a refused method.
TEST_F(RestFrameworkE2E, ApiDescriptionNamesOnlyServedRoutes) {
  auto doc = Get("/swagger-ui/swagger.yaml");
  ASSERT_EQ(doc.status, 200);
  std::vector<std::pair<std::string, std::string>> ops;  // method, path
  std::istringstream lines(doc.body);
  std::string line, path;
  bool inPaths = false;
  while (std::getline(lines, line)) {
    if (line == "paths:") inPaths = true;
    else if (!line.empty() && line[0] != ' ') inPaths = false;
    if (!inPaths) continue;
    if (line.size() > 3 && line.rfind("  /", 0) == 0 && line.back() == ':') path = line.substr(2, line.size() - 3);
    if (line == "    get:" || line == "    post:") ops.emplace_back(line.substr(4, line.size() - 5), path);
  }
  // The node and transaction routes and every mounted framework module are described.
  for (const char* want : {"/node_info", "/txs", "/auth/accounts/{address}", "/bank/balances/{address}",
                           "/supply/total", "/staking/pool", "/slashing/parameters", "/distribution/parameters"}) {
    EXPECT_TRUE(std::any_of(ops.begin(), ops.end(), [&](const auto& op) { return op.second == want; })) << want;
  }
  for (const auto& [method, tmpl] : ops) {
    std::string target;
    for (size_t i = 0; i < tmpl.size();) {
      if (tmpl[i] == '{') {
        target += "x";
        i = tmpl.find('}', i) + 1;
      } else {
        target += tmpl[i++];
      }
    }
    const Reply r = method == "get" ? Get(target) : Post(target, "{}");
    EXPECT_NE(r.status, 405) << method << " " << tmpl;
    EXPECT_NE(r.body.rfind("404 page not found", 0), 0u) << method << " " << tmpl << ": " << r.status;
  }
}

}  // namespace
}  // namespace chain::node

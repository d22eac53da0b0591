// The staking routes of the copyright REST interface on a running single-validator node (first
// start, loopback ports chosen at run time, short consensus time-outs, a signed-blocks window of
// ten blocks): the node's own validator and zero answers for a pair that never delegated, a
// delegation round from a second wallet through the index lists, previews, undelegation (up to
// seven unbonding entries) and reward withdrawal, and a second validator that never signs, is jailed, and whose operator's
// unjail passes the REST checks on that validator and is refused by the chain.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "chain/node/client/rest/staking.h"
#include "chain/testutil/rest_node.h"
#include "engine/consensus/test_util.h"
#include "engine/crypto/ed25519/ed25519.h"
#include "framework/types/address.h"
#include "platform/encoding/base64.h"

namespace chain::node {
namespace {

using engine::consensus::testing::Eventually;
using namespace std::chrono_literals;
using nlohmann::json;
using testutil::Http;
using testutil::Wallet;

// The Response envelope's data, decoded.
json Data(const Http& r) {
  auto j = r.json();
  if (!j.is_object() || !j["data"].is_string()) return {};
  auto d = platform::encoding::Base64Decode(j["data"].get<std::string>());
  return d ? json::parse(std::string(d->begin(), d->end()), nullptr, false) : json();
}

std::string Valoper(const std::string& account) {
  auto acc = framework::types::AccAddressFromBech32(account);
  return framework::types::ValAddress(platform::Bytes(acc->Bytes().begin(), acc->Bytes().end())).String();
}

class StakingE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    node_ = new testutil::RestNode();
    testutil::RestNodeOptions opts;
    opts.editGenesis = [](json& g) {
      g["app_state"]["slashing"]["params"]["signed_blocks_window"] = "10";
    };
    node_->Start(opts);
  }
  static void TearDownTestSuite() {
    delete node_;
    node_ = nullptr;
  }
  void SetUp() override {
    if (node_->rest.empty()) GTEST_SKIP() << "the node did not start";
  }

  static Http Post(const std::string& path, const json& body, const testutil::RestNode* n = nullptr) {
    return (n ? n : node_)->Call("POST", path, body.dump());
  }
  static Http PostParams(const std::string& path, const json& data) { return Post(path, json{{"Data", data}}); }
  // A transaction body of `w` with its current number and sequence.
  static json TxBody(const Wallet& w, const testutil::RestNode* n = nullptr) {
    return json::parse("{" + (n ? n : node_)->BaseReq(w) + "}");
  }
  // Waits until the account's sequence passed `sequence`.
  static bool SequencePassed(const Wallet& w, uint64_t sequence) {
    return Eventually([&] { return node_->Account(w.address).second > sequence; }, 60s);
  }
  // The committed result of a transaction ({"code", "raw_log"}), once it is in a block.
  static json TxResult(const std::string& hash, const testutil::RestNode* n = nullptr) {
    json out;
    Eventually(
        [&] {
          auto r = (n ? n : node_)->Call("GET", "/txs/" + hash);
          if (r.code != 200) return false;
          out = r.json();
          return out.is_object() && out.contains("height");
        },
        60s);
    return out;
  }

  // A validator creation body: `body` (base_req and wallet) with 50 kqz self-bond of `delegator`
  // for the consensus key `conspub`.
  static json CreateBody(json body, const std::string& delegator, const std::string& conspub,
                         const std::string& moniker) {
    body["delegator_address"] = delegator;
    body["validator_pub_address"] = conspub;
    body["amount"] = "50kqz";
    body["Description"] = {{"moniker", moniker}};
    body["Commission"] = {{"rate", "0.100000000000000000"},
                          {"max_rate", "0.200000000000000000"},
                          {"max_change_rate", "0.010000000000000000"}};
    body["MinSelfDelegation"] = "1";
    return body;
  }
  // Waits until the chain holds the validator jailed.
  static bool Jailed(const std::string& val, const testutil::RestNode* n = nullptr) {
    return Eventually(
        [&] {
          auto v = json::parse((n ? n : node_)->Query("custom/staking/validator", R"({"ValidatorAddr":")" + val + R"("})"),
                               nullptr, false);
          return v.is_object() && v.value("jailed", false);
        },
        120s);
  }
  // Asks this node to unjail `val` for its operator `op` and expects the chain's refusal within
  // the jail period.
  static void ExpectUnjailRefusedByChain(const std::string& val, const Wallet& op,
                                         const testutil::RestNode* n = nullptr) {
    auto unjail = Post("/copyright/validator/" + val + "/unjail", TxBody(op, n), n);
    ASSERT_EQ(unjail.code, 200) << unjail.body;
    auto result = TxResult(unjail.json()["txhash"].get<std::string>(), n);
    EXPECT_NE(result.value("raw_log", "").find("validator still jailed; cannot be unjailed"), std::string::npos)
        << result.dump();
  }

  static inline testutil::RestNode* node_ = nullptr;
};

TEST_F(StakingE2E, NodeValidatorMortgageAndZeroAnswersForAPairThatNeverDelegated) {
  const std::string val = Valoper(node_->genesis.address);
  // The node is the validator of its local network: the chain knows its consensus key.
  auto info = node_->Call("POST", "/copyright/validator/info");
  ASSERT_EQ(info.code, 200) << info.body;
  auto i = info.json();
  EXPECT_EQ(i["status"], "1");
  EXPECT_EQ(i["validator_consaddr"].get<std::string>().rfind("zulnvalcons1", 0), 0u) << info.body;
  EXPECT_EQ(i["validator_pubaddr"].get<std::string>().rfind("zulnvalconspub1", 0), 0u) << info.body;
  EXPECT_EQ(i["validator_status"], "");
  EXPECT_EQ(i["validator_operaddr"], val);

  auto mort = node_->Call("POST", "/copyright/validator/mortgMin");
  ASSERT_EQ(mort.code, 200);
  EXPECT_EQ(mort.json()["status"], "1");
  EXPECT_FALSE(mort.json()["mortg_amount"].get<std::string>().empty());

  const auto stranger = node_->NewWallet("never-delegated");
  auto detail = PostParams("/copyright/delegators/detail", {{"delAddr", stranger.address}, {"valAddr", val}});
  ASSERT_EQ(detail.code, 200);
  EXPECT_EQ(detail.json()["status"], "1") << detail.body;
  EXPECT_EQ(Data(detail), json::parse(R"({"delegation_addr":")" + stranger.address + R"(","validator_addr":")" + val +
                                      R"(","amount":"0.000000","shares":"0.000000"})"));
  auto rewards = node_->Call("GET", "/copyright/distribution/" + stranger.address + "/rewards/" + val);
  EXPECT_EQ(rewards.code, 200);
  EXPECT_EQ(rewards.body, R"([{"denom":"kqz","amount":"0"},{"denom":"kqz","amount":"0"}])");
  // The withdrawal of the same pair is refused by the distribution module's own words.
  auto withdraw = Post("/copyright/distribution/" + stranger.address + "/rewards/" + val, TxBody(node_->genesis));
  EXPECT_EQ(withdraw.code, 400);
  EXPECT_EQ(withdraw.json()["error"], "delegation does not exist");
  auto preview = Post("/copyright/delegators/delegationPreview",
                      {{"DelegatorAddr", stranger.address}, {"ValidatorAddr", val}, {"Amount", "1000000"}});
  EXPECT_EQ(preview.json()["status"], "1") << preview.body;
  EXPECT_EQ(Data(preview)["source_amount"], "0.000000");
  EXPECT_EQ(Data(preview)["source_shares"], "0.000000");
  EXPECT_EQ(Data(preview)["shares"], "1.000000");
  auto badPreview = node_->Call("POST", "/copyright/delegators/unbondingDelegationPreview", "plain text");
  EXPECT_EQ(badPreview.json()["status"], "0");
  EXPECT_FALSE(badPreview.json()["info"].get<std::string>().empty());

  // The report of a validator that does not exist is the fallback payload.
  auto fallback = PostParams("/copyright/validator/posMinerReportForm",
                             {{"delAddr", stranger.address}, {"valAddr", Valoper(stranger.address)}});
  EXPECT_EQ(fallback.json()["status"], "1") << fallback.body;
  auto f = Data(fallback);
  EXPECT_EQ(f["unbond_amount"], "0kqz");
  EXPECT_EQ(f["pos_reward_received"], "");
  EXPECT_EQ(f["pos_reward_unreceived"], "0");
  EXPECT_EQ(f["shares"], "0");
  EXPECT_FALSE(f["total_shares"].get<std::string>().empty());
  // The validator's operator: its own delegation and its commission.
  auto own = PostParams("/copyright/validator/posMinerReportForm", {{"delAddr", node_->genesis.address}, {"valAddr", val}});
  EXPECT_EQ(own.json()["status"], "1") << own.body;
  EXPECT_EQ(Data(own)["mortg_amount"], "1000000.000000kqz");
  EXPECT_EQ(Data(own)["pos_reward_received"], "0.000000kqz");
}

TEST_F(StakingE2E, DelegationRoundFromASecondWallet) {
  const std::string val = Valoper(node_->genesis.address);
  // Rewards come from fees, shared by stake: the delegation is a good part of the validator's.
  const auto w = node_->FundedWallet("delegator", "1000100");
  json body = TxBody(w);
  body["delegator_address"] = w.address;
  body["validator_address"] = val;
  body["amount"] = "1000000000000";  // 1,000,000 kqz in base units

  // Another sender than the delegator is refused after the balance check.
  json other = body;
  other["base_req"]["from"] = node_->genesis.address;
  auto refused = Post("/copyright/delegators/" + w.address + "/delegations", other);
  EXPECT_EQ(refused.code, 401);
  EXPECT_EQ(refused.json()["error"], "must use own delegator address");
  json tooMuch = body;
  tooMuch["amount"] = "2000000000000";  // 2,000,000 kqz
  auto poor = Post("/copyright/delegators/" + w.address + "/delegations", tooMuch);
  EXPECT_EQ(poor.code, 400);
  EXPECT_EQ(poor.json()["error"], "Insufficient account balance");

  auto [number, sequence] = node_->Account(w.address);
  auto delegated = Post("/copyright/delegators/" + w.address + "/delegations", body);
  ASSERT_EQ(delegated.code, 200) << delegated.body;
  ASSERT_TRUE(SequencePassed(w, sequence));

  // The replay writes the index rows.
  Http list;
  ASSERT_TRUE(Eventually(
      [&] {
        list = PostParams("/copyright/delegators/delegationList", {{"delAddr", w.address}});
        return list.json()["total"] == "1";
      },
      60s))
      << list.body;
  auto row = Data(list)[0];
  EXPECT_EQ(row["ValidatorAddress"], val);
  EXPECT_EQ(row["Account"], w.address);
  EXPECT_EQ(row["Status"], 1);
  auto validators = PostParams("/copyright/delegators/queryValidatorsByDelAddr", {{"delAddr", w.address}});
  EXPECT_EQ(Data(validators), json::array({val}));

  auto detail = PostParams("/copyright/delegators/detail", {{"delAddr", w.address}, {"valAddr", val}});
  EXPECT_EQ(Data(detail)["amount"], "1000000.000000") << detail.body;
  auto preview = Post("/copyright/delegators/unbondingDelegationPreview",
                      {{"DelegatorAddr", w.address}, {"ValidatorAddr", val}, {"Shares", "400000000000"}});
  EXPECT_EQ(preview.json()["status"], "1") << preview.body;
  EXPECT_EQ(Data(preview)["amount"], "400000.000000");
  EXPECT_EQ(Data(preview)["source_amount"], "1000000.000000");
  EXPECT_EQ(Data(preview)["balance_amount"], "600000.000000");

  json undelegate = TxBody(w);
  undelegate["delegator_address"] = w.address;
  undelegate["validator_address"] = val;
  undelegate["shares"] = "400000000000";
  sequence = node_->Account(w.address).second;
  auto undelegated = Post("/copyright/delegators/" + w.address + "/unbonding_delegations", undelegate);
  ASSERT_EQ(undelegated.code, 200) << undelegated.body;
  ASSERT_TRUE(SequencePassed(w, sequence));
  ASSERT_TRUE(Eventually(
      [&] {
        auto d = PostParams("/copyright/delegators/detail", {{"delAddr", w.address}, {"valAddr", val}});
        return Data(d)["amount"] == "600000.000000";
      },
      60s));
  auto report = PostParams("/copyright/validator/posMinerReportForm", {{"delAddr", w.address}, {"valAddr", val}});
  EXPECT_EQ(Data(report)["unbond_amount"], "400000.000000kqz") << report.body;
  EXPECT_EQ(Data(report)["mortg_amount"], "600000.000000kqz");

  // A pair holds at most seven unbonding entries: the sixth and seventh may start, an eighth is
  // refused before anything is signed.
  undelegate["shares"] = "1000000";
  for (int entry = 2; entry <= 7; ++entry) {
    undelegate["base_req"] = TxBody(w)["base_req"];
    sequence = node_->Account(w.address).second;
    auto more = Post("/copyright/delegators/" + w.address + "/unbonding_delegations", undelegate);
    ASSERT_EQ(more.code, 200) << entry << " " << more.body;
    ASSERT_TRUE(SequencePassed(w, sequence));
  }
  undelegate["base_req"] = TxBody(w)["base_req"];
  sequence = node_->Account(w.address).second;
  auto eighth = Post("/copyright/delegators/" + w.address + "/unbonding_delegations", undelegate);
  EXPECT_EQ(eighth.code, 500) << eighth.body;
  EXPECT_EQ(eighth.json()["error"], "too many unbonding delegation entries for (delegator, validator) tuple");
  EXPECT_EQ(node_->Account(w.address).second, sequence);

  // Rewards accrue block by block; the withdrawal sends one message for a delegator that is no
  // validator's operator.
  std::string pending;
  ASSERT_TRUE(Eventually(
      [&] {
        auto r = node_->Call("GET", "/copyright/distribution/" + w.address + "/rewards/" + val);
        if (r.code != 200 || !r.json().is_array()) return false;
        pending = r.json()[1]["amount"].get<std::string>();
        EXPECT_EQ(r.json()[0]["amount"], "0");
        return pending != "0";
      },
      60s));
  sequence = node_->Account(w.address).second;
  auto withdrawn = Post("/copyright/distribution/" + w.address + "/rewards/" + val, TxBody(w));
  ASSERT_EQ(withdrawn.code, 200) << withdrawn.body;
  auto result = TxResult(withdrawn.json()["txhash"].get<std::string>());
  EXPECT_FALSE(result.contains("code")) << result.dump();
  ASSERT_TRUE(SequencePassed(w, sequence));
  Http rewardList;
  ASSERT_TRUE(Eventually(
      [&] {
        rewardList = PostParams("/copyright/delegators/rewardList", {{"delAddr", w.address}});
        return rewardList.json()["total"] == "1";
      },
      60s))
      << rewardList.body;
  auto total = node_->Call("POST", "/copyright/delegators/rewardTotal/" + val + "/" + w.address);
  EXPECT_EQ(total.code, 200);
  EXPECT_EQ(total.json()["status"], "1");
  EXPECT_EQ(total.json()["total"], client::rest::SumText6(Data(rewardList)[0]["Amount"].get<std::string>()).value_or("")) << total.body;
}

TEST_F(StakingE2E, ValidatorThatNeverSignsIsJailedAndItsOperatorsUnjailReachesTheChain) {
  const std::string genesisVal = Valoper(node_->genesis.address);
  // The validator of the genesis is not jailed.
  auto notJailed = Post("/copyright/validator/" + genesisVal + "/unjail", TxBody(node_->genesis));
  EXPECT_EQ(notJailed.code, 400);
  EXPECT_EQ(notJailed.json()["error"], "current validator not jail");

  // A second validator with a consensus key that no running node holds.
  const auto op = node_->FundedWallet("operator", "200");
  auto key = engine::crypto::ed25519::GenPrivKeyFromSeed(platform::Bytes(32, 0x45)).PubKey();
  auto conspub = framework::types::Bech32ifyPubKey(framework::types::Bech32PubKeyTypeConsPub, *key);
  ASSERT_TRUE(conspub.has_value());
  json create = CreateBody(TxBody(op), op.address, *conspub, "silent");
  const uint64_t sequence = node_->Account(op.address).second;
  auto created = Post("/copyright/validator/create", create);
  ASSERT_EQ(created.code, 200) << created.body;
  auto createdResult = TxResult(created.json()["txhash"].get<std::string>());
  ASSERT_FALSE(createdResult.contains("code")) << createdResult.dump();
  ASSERT_TRUE(SequencePassed(op, sequence));
  // The same operator or the same key again.
  auto again = Post("/copyright/validator/create", [&] {
    json b = create;
    b["base_req"] = TxBody(op)["base_req"];
    return b;
  }());
  EXPECT_EQ(again.code, 404);
  EXPECT_EQ(again.json()["error"], "operator address exist");

  // Missing its blocks, it is jailed within a few windows.
  const std::string val = Valoper(op.address);
  ASSERT_TRUE(Jailed(val));

  // Another wallet than the operator may not ask.
  auto notOwn = Post("/copyright/validator/" + val + "/unjail", TxBody(node_->genesis));
  EXPECT_EQ(notOwn.code, 401);
  EXPECT_EQ(notOwn.json()["error"], "must use own validator address");
  // The operator asks this node, whose own validator is another one: the checks look at the
  // jailed validator and pass, and the chain refuses within the jail period.
  ExpectUnjailRefusedByChain(val, op);
}

// A second node joins the network (the first node's genesis and the first node as its peer): it
// is no validator until its operator creates one with its consensus key through its own REST
// server; stopped, that validator is jailed, and its operator asks the first node to unjail it.
// Both nodes are new, so the second catches up in moments. Kept last: a node start sets the
// process's node values that the info route reads.
TEST_F(StakingE2E, JoiningNodeBecomesAValidatorIsJailedWhenStoppedAndItsUnjailReachesTheChain) {
  testutil::RestNode first;
  testutil::RestNodeOptions firstOpts;
  firstOpts.editGenesis = [](json& g) { g["app_state"]["slashing"]["params"]["signed_blocks_window"] = "10"; };
  first.Start(firstOpts);
  if (HasFatalFailure()) return;
  testutil::RestNode second;
  testutil::RestNodeOptions opts;
  opts.prepare = [&first](chain::node::Node& n, const std::filesystem::path& data) {
    std::filesystem::create_directories(data / "config");
    std::filesystem::copy_file(first.node->config->GenesisFile(), data / "config" / "genesis.json");
    n.config->P2P->PersistentPeers =
        std::string(first.node->node->NodeInfo().ID()) + "@" + first.node->node->P2PListenAddress();
  };
  second.Start(opts);
  if (HasFatalFailure()) return;

  auto before = second.Call("POST", "/copyright/validator/info");
  ASSERT_EQ(before.code, 200) << before.body;
  auto b = before.json();
  EXPECT_EQ(b["validator_status"], "4");
  EXPECT_EQ(b["validator_operaddr"], "");
  EXPECT_EQ(b["status"], "1");
  EXPECT_EQ(b["validator_consaddr"], second.node->GetConsAddr());
  EXPECT_EQ(b["validator_pubaddr"], second.node->GetConsPublicAddr());

  // The operator's wallet, the same key in both nodes' key folders.
  const auto op = second.NewWallet("second-operator");
  ASSERT_EQ(first.NewWallet("second-operator").address, op.address);
  first.Fund(first.genesis, op.address, "200");
  // The second node has caught up once it sees the funding.
  ASSERT_TRUE(Eventually([&] { return second.Kqz(op.address) == "200.000000"; }, 120s))
      << second.node->GetBlockHeight() << " " << first.node->GetBlockHeight();
  json create = CreateBody(json::parse("{" + second.BaseReq(op) + "}"), op.address,
                           b["validator_pubaddr"].get<std::string>(), "second");
  auto created = second.Call("POST", "/copyright/validator/create", create.dump());
  ASSERT_EQ(created.code, 200) << created.body;
  const std::string val = Valoper(op.address);
  json after;
  ASSERT_TRUE(Eventually(
      [&] {
        after = second.Call("POST", "/copyright/validator/info").json();
        return after.is_object() && after["validator_operaddr"] == val;
      },
      60s))
      << after.dump();
  EXPECT_EQ(after["validator_status"], "");

  second.Stop();
  ASSERT_TRUE(Jailed(val, &first));
  ExpectUnjailRefusedByChain(val, op, &first);
}

}  // namespace
}  // namespace chain::node

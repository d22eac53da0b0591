// Purchases, deletion and complaints through the REST server of a running single-validator node
// (first start, loopback ports chosen at run time, short consensus time-outs): the genesis
// account publishes, a second wallet buys and complains, the owner refuses and votes with its
// delegation to the node's validator; the index shows pending rows and then the replayed ones.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <regex>

#include "chain/node/chain_node.h"
#include "chain/testutil/rest_node.h"
#include "engine/consensus/test_util.h"
#include "framework/types/address.h"

namespace chain::node {
namespace {

using engine::consensus::testing::Eventually;
using platform::sql::SqlText;
using testutil::Http;
using testutil::Wallet;
using namespace std::chrono_literals;

const std::string& TradeAccount() {
  static const std::string a = framework::types::AccAddress(platform::Bytes(20, 0x33)).String();
  return a;
}

class TradeComplainE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    node_ = new testutil::RestNode();
    testutil::RestNode::Options opts;
    opts.tradeAccounts = R"({"SystemTradeAccount":")" + TradeAccount() + R"("})";
    node_->Start(opts);
  }
  static void TearDownTestSuite() {
    delete node_;
    node_ = nullptr;
  }
  void SetUp() override {
    if (!node_ || !node_->node) GTEST_SKIP() << "the node did not start";
  }

  static testutil::RestNode& N() { return *node_; }
  static std::string Bl(const SqlText& q) { return testutil::RestNode::One(*IndexFiles().bl(), q); }
  static std::string Cl(const SqlText& q) { return testutil::RestNode::One(*IndexFiles().cl(), q); }

  // Posts `members` with the wallet's base request, runs `onReply` on the reply at once (while a
  // row the request wrote is still pending: its block is replayed only when the next one begins)
  // and waits until the wallet's sequence moved when the request was accepted.
  static Http Send(const Wallet& w, const std::string& path, const nlohmann::json& members,
                   const std::function<void(const Http&)>& onReply = {}) {
    const auto before = N().Account(w.address).second;
    auto body = nlohmann::json::parse("{" + N().BaseReq(w) + "}");
    body.update(members);
    auto r = N().Call("POST", path, body.dump());
    if (onReply) onReply(r);
    if (r.code == 200) {
      EXPECT_TRUE(Eventually([&] { return N().Account(w.address).second > before; }, 60s)) << path;
    }
    return r;
  }
  static std::string TxHash(const Http& r) { return r.json().value("txhash", ""); }

  static Http Register(const Wallet& w, const std::string& hash) {
    return Send(w, "/copyright/createCopyright",
                {{"data_hash", hash},
                 {"pre_hash", "QmPre"},
                 {"resource_type", "1"},
                 {"coin", "2kqz"},
                 {"creator", w.address},
                 {"name", "title of " + hash},
                 {"files", {{"is_dir", false}, {"size", "10"}, {"name", "a.mp4"}, {"content", nullptr}}},
                 {"size", "10"},
                 {"create_time", "1"},
                 {"password", std::string(64, 'p')},
                 {"charge_rate", "0.1"},
                 {"finish_time", "2"},
                 {"publish_time", "3"},
                 {"author", "me"},
                 {"origin_data_hash", "O-" + hash},
                 {"classify_uid", "0"},
                 {"ext", "mp4"},
                 {"publish_price", "1kqz"}});
  }
  static void Bind(const Wallet& w, const std::string& id) {
    auto r = Send(w, "/copyright/bindAccount", {{"id", id}, {"intro", "a publisher"}, {"creator", w.address}});
    ASSERT_EQ(r.code, 200) << r.body;
    ASSERT_TRUE(Eventually(
        [&] { return Bl(SqlText("select count(*) from bindinfo where creator = ? and status = 1", w.address)) == "1"; },
        60s));
  }
  // Polls until the index row of the transaction in `table` has status `want`.
  static bool Replayed(std::string_view table, const std::string& txhash, const std::string& want = "1") {
    const SqlText q = table == "copyright"            ? SqlText("select status from copyright where txhash = ?", txhash)
                      : table == "copyright_complain" ? SqlText("select status from copyright_complain where txhash = ?", txhash)
                                                      : SqlText("select status from complain_vote where txhash = ?", txhash);
    return Eventually([&] { return Bl(q) == want; }, 60s);
  }
  // `j` with `key` set to `value`.
  static nlohmann::json With(nlohmann::json j, const std::string& key, const std::string& value) {
    j[key] = value;
    return j;
  }

  static testutil::RestNode* node_;
};
testutil::RestNode* TradeComplainE2E::node_ = nullptr;

TEST_F(TradeComplainE2E, BuyComplainAnswerVoteAndDelete) {
  const Wallet g = N().genesis;
  const Wallet buyer = N().FundedWallet("buyer", "1000");
  const Wallet bidder = N().FundedWallet("bidder", "1000");
  ASSERT_NO_FATAL_FAILURE(Bind(g, "pub-g"));
  const std::string hash = "QmTradeE2E";
  auto reg = Register(g, hash);
  ASSERT_EQ(reg.code, 200) << reg.body;
  ASSERT_TRUE(Replayed("copyright", TxHash(reg)));

  // The split request is refused before anything is signed, claimed or sent.
  {
    const auto [number, sequence] = N().Account(buyer.address);
    const std::string balance = N().Kqz(buyer.address);
    auto bonus = Send(buyer, "/copyright/bonusCopyright",
                      {{"data_hash", hash},
                       {"coin", "2kqz"},
                       {"creator", g.address},
                       {"downer", buyer.address},
                       {"data_account", g.address + ":1000"},
                       {"wallet", {{"from_name", buyer.name}, {"passphrase", buyer.password}}}});
    EXPECT_EQ(bonus.code, 400);
    EXPECT_EQ(bonus.body, R"({"error":"Unrecognized copyright Msg type: copyright_bonus"})");
    EXPECT_EQ(N().Account(buyer.address), std::make_pair(number, sequence));
    EXPECT_EQ(N().Kqz(buyer.address), balance);
    EXPECT_EQ(Cl(SqlText("select count(*) from user_sequence where account_address = ?", buyer.address)), "0");
    EXPECT_EQ(Bl(SqlText("select count(*) from trade_infor where tradeType = 'bonus'")), "0");
  }

  // A purchase with the share list: no row before the block, the replay's rows after it; a
  // second purchase is refused once the first is in the index.
  EXPECT_EQ(N().Call("POST", "/copyright/copyrightBonusExtrainfor/" + hash + "/" + buyer.address).body,
            R"({"status":"1","message":"","data":"none"})");
  const nlohmann::json purchase = {{"data_hash", hash},
                                   {"downer", buyer.address},
                                   {"data_account", g.address + ":1000"},
                                   {"wallet", {{"from_name", buyer.name}, {"passphrase", buyer.password}}}};
  auto badShares = Send(buyer, "/copyright/downAndBonusCopyright", With(purchase, "data_account", g.address + ":999"));
  EXPECT_EQ(badShares.code, 400);
  EXPECT_EQ(badShares.json()["error"], "Illegal share account");
  auto buy = Send(buyer, "/copyright/downAndBonusCopyright", purchase, [&](const Http& r) {
    EXPECT_EQ(Bl(SqlText("select count(*) from trade_infor where txhash = ?", TxHash(r))), "0");
  });
  ASSERT_EQ(buy.code, 200) << buy.body;
  ASSERT_TRUE(Eventually(
      [&] { return Bl(SqlText("select count(*) from trade_infor where txhash = ? and status = 1", TxHash(buy))) != "0"; },
      60s));
  ASSERT_TRUE(Eventually(
      [&] {
        return Bl(SqlText("select count(*) from data_buy_list where datahash = ? and purchaser = ?", hash,
                          buyer.address)) == "1";
      },
      60s));
  auto again = Send(buyer, "/copyright/downAndBonusCopyright", purchase);
  EXPECT_EQ(again.code, 400);
  EXPECT_EQ(again.json()["error"], "current account has payed for datahash");
  auto unknown = Send(buyer, "/copyright/downAndBonusCopyright", With(purchase, "data_hash", "QmNone"));
  EXPECT_EQ(unknown.code, 404);
  EXPECT_EQ(unknown.json()["error"], "current datahash has deleted");

  // A purchase with a bid: a pending "down" row into the escrow account, then the open split.
  auto bid = Send(bidder, "/copyright/downCopyright", {{"data_hash", hash}, {"coin", "2kqz"}, {"downer", bidder.address}},
                  [&](const Http& r) {
                    EXPECT_EQ(Bl(SqlText("select facc || '|' || token || '|' || amount || '|' || tradeType || '|' || "
                                         "status from trade_infor where txhash = ? order by uid limit 1",
                                         TxHash(r))),
                              bidder.address + "|kqz|2.000000|down|0");
                  });
  ASSERT_EQ(bid.code, 200) << bid.body;
  ASSERT_TRUE(Eventually(
      [&] {
        return N().Call("POST", "/copyright/copyrightBonusExtrainfor/" + hash + "/" + bidder.address).body ==
               R"({"status":"1","message":"","data":"unfinish"})";
      },
      60s));

  // The buyer complains about the resource; its binding is required.
  auto complaint = [&](const std::string& dataHash) {
    return nlohmann::json{{"datahash", dataHash},        {"author", "the real author"}, {"productor", "studio"},
                          {"legalNumber", "L-1"},        {"legalTime", "2020-01-01"},   {"complainInfor", "mine"},
                          {"complainAccount", buyer.address}, {"accuseAccount", g.address}};
  };
  auto unbound = Send(buyer, "/copyright/complain", complaint(hash));
  EXPECT_EQ(unbound.code, 400);
  EXPECT_EQ(unbound.json()["error"], "current account has not bind relationship");
  ASSERT_NO_FATAL_FAILURE(Bind(buyer, "pub-buyer"));
  const std::string depositBefore = N().Kqz(buyer.address);
  auto filed = Send(buyer, "/copyright/complain", complaint(hash), [&](const Http& r) {
    EXPECT_EQ(Bl(SqlText("select status || '|' || complainStatus || '|' || accusedStatus || '|' || copyright_address "
                         "from copyright_complain where txhash = ?",
                         TxHash(r))),
              "0|0|0|" + g.address);
  });
  ASSERT_EQ(filed.code, 200) << filed.body;
  const std::string id = Bl(SqlText("select complainId from copyright_complain where txhash = ?", TxHash(filed)));
  ASSERT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
  ASSERT_TRUE(Replayed("copyright_complain", TxHash(filed)));
  // Deposit (the publish price, 1) and fee (1).
  EXPECT_NEAR(std::stod(depositBefore) - std::stod(N().Kqz(buyer.address)), 2.0, 1e-6);
  auto byTx = N().Call("POST", "/copyright/queryComplainInforByTxhash/" + TxHash(filed)).json();
  EXPECT_EQ(nlohmann::json::parse(byTx["data"].get<std::string>())[0]["complainId"], id);
  auto onChain = N().Call("GET", "/copyright/complainInfor/" + id);
  ASSERT_EQ(onChain.code, 200) << onChain.body;
  EXPECT_EQ(onChain.json()["height"], "0");
  EXPECT_EQ(onChain.json()["result"]["complainStatus"], "0");
  auto second = Send(buyer, "/copyright/complain", complaint(hash));
  EXPECT_EQ(second.code, 400);
  EXPECT_EQ(nlohmann::json::parse(second.json()["error"].get<std::string>())["message"], "current datahash is appealing");

  // Unanswered counts and the lists.
  auto counts = N().Call("POST", "/copyright/queryComplain/unresponse",
                         nlohmann::json{{"accounts", {g.address, buyer.address}}}.dump());
  auto countData = nlohmann::json::parse(counts.json()["data"].get<std::string>());
  EXPECT_EQ(countData[g.address], "1") << counts.body;
  EXPECT_EQ(countData[buyer.address], 0) << counts.body;
  auto mine = N().Call("POST", "/copyright/queryComplainList/" + buyer.address + "/1").json();
  EXPECT_EQ(mine["total"], "1");
  EXPECT_EQ(nlohmann::json::parse(mine["data"].get<std::string>())[0]["name"], "title of " + hash);
  auto against = N().Call("POST", "/copyright/queryComplainListByAccount/" + g.address + "/1/1/-1").json();
  EXPECT_EQ(against["total"], "1");

  // Only the complainant may ask for the address, and only once decided in its favour.
  auto ipBody = [&](const Wallet& w) {
    return nlohmann::json{{"complain_account", w.address}, {"complainId", id}, {"datahash", hash},
                          {"wallet", {{"from_name", w.name}, {"passphrase", w.password}}}};
  };
  EXPECT_EQ(Send(g, "/copyright/complain/copyrightIp", ipBody(g)).json()["error"], "complain account is invalid");
  EXPECT_EQ(Send(buyer, "/copyright/complain/copyrightIp", ipBody(buyer)).json()["error"],
            "complain status does not allow query for ip");

  // The owner refuses; the vote opens.
  auto answer = [&](const Wallet& w) {
    return nlohmann::json{{"datahash", hash}, {"status", "2"}, {"accuseInfor", "it is mine"},
                          {"accuseAccount", w.address}, {"complainId", id}};
  };
  auto stranger = Send(buyer, "/copyright/complainResponse", answer(buyer));
  EXPECT_EQ(nlohmann::json::parse(stranger.json()["error"].get<std::string>())["message"],
            "current account  has no right to response");
  auto refused = Send(g, "/copyright/complainResponse", answer(g));
  ASSERT_EQ(refused.code, 200) << refused.body;
  ASSERT_TRUE(Eventually(
      [&] { return N().Call("GET", "/copyright/complainInfor/" + id).json()["result"]["complainStatus"] == "4"; }, 60s));
  ASSERT_TRUE(Eventually(
      [&] { return Bl(SqlText("select accusedStatus from copyright_complain where complainId = ?", id)) == "2"; }, 60s));
  auto answeredAgain = Send(g, "/copyright/complainResponse", answer(g));
  EXPECT_EQ(nlohmann::json::parse(answeredAgain.json()["error"].get<std::string>())["message"],
            "current complain has response");

  // The owner votes with its delegation to this node's validator; the buyer has none.
  const nlohmann::json vote = {{"voteStatus", "1"}, {"voteAccount", g.address}, {"complainId", id}};
  auto voted = Send(g, "/copyright/complainVote", vote, [&](const Http& r) {
    EXPECT_EQ(Bl(SqlText("select status || '|' || voteStatus from complain_vote where txhash = ?", TxHash(r))), "0|1");
  });
  ASSERT_EQ(voted.code, 200) << voted.body;
  auto repeat = Send(g, "/copyright/complainVote", vote);
  EXPECT_EQ(repeat.code, 400);
  EXPECT_TRUE(repeat.json()["error"] == "complain vote can not repeat" ||
              repeat.json()["error"] == "current account has vote for this complain")
      << repeat.body;
  auto noRight = Send(buyer, "/copyright/complainVote",
                      {{"voteStatus", "0"}, {"voteAccount", buyer.address}, {"complainId", id}});
  EXPECT_EQ(noRight.json()["error"], "current account has no vote right ");
  EXPECT_EQ(Send(g, "/copyright/complainVote", {{"voteStatus", "1"}, {"voteAccount", g.address}, {"complainId", "nope"}})
                .json()["error"],
            "complain not exist");
  ASSERT_TRUE(Replayed("complain_vote", TxHash(voted)));
  auto votes = N().Call("POST", "/copyright/complainVoteListByComplainId/" + id).json();
  EXPECT_EQ(votes["total"], "1");
  EXPECT_EQ(nlohmann::json::parse(votes["data"].get<std::string>())[0]["voteAccount"], g.address);
  auto chainVotes = N().Call("GET", "/copyright/complainVoteInfor/" + id);
  ASSERT_EQ(chainVotes.code, 200);
  EXPECT_EQ(chainVotes.json()["result"]["accounts_vote"][0]["account"], g.address) << chainVotes.body;
  EXPECT_EQ(Send(g, "/copyright/complainVote", vote).json()["error"], "current account has vote for this complain");

  // Deletion: a fixed fee of 10 whatever the request names; the pending row names the network's
  // trade account; after the replay the resource's rows are deleted (status 3).
  const std::string gone = "QmDeleteE2E";
  auto reg2 = Register(g, gone);
  ASSERT_EQ(reg2.code, 200) << reg2.body;
  ASSERT_TRUE(Replayed("copyright", TxHash(reg2)));
  const nlohmann::json deletion = {{"data_hash", gone}, {"coin", "10kqz"}, {"creator", g.address}};
  EXPECT_EQ(Send(buyer, "/copyright/deleteCopyright", With(deletion, "creator", buyer.address))
                .json()["error"],
            "current account does not have right to delete datahash ");
  EXPECT_EQ(Send(g, "/copyright/deleteCopyright", With(deletion, "coin", "9.999999kqz"))
                .json()["error"],
            "delete fee amount is not invalid");
  const std::string before = N().Kqz(g.address);
  auto del = Send(g, "/copyright/deleteCopyright", deletion, [&](const Http& r) {
    EXPECT_EQ(Bl(SqlText("select tacc || '|' || amount || '|' || token || '|' || fee || '|' || status from trade_infor "
                         "where txhash = ? and tradeType = 'delete'",
                         TxHash(r))),
              TradeAccount() + "|0|kqz|10.000000|0");
  });
  ASSERT_EQ(del.code, 200) << del.body;
  ASSERT_TRUE(Eventually(
      [&] {
        return Bl(SqlText("select count(*) from copyright where datahash = ? and status != 3", gone)) == "0";
      },
      60s));
  // The transaction fee of 10 (the request named 1), less the publish price of 1 that the
  // deletion gives back from the escrow account.
  EXPECT_NEAR(std::stod(before) - std::stod(N().Kqz(g.address)), 9.0, 1e-6);
  auto twice = Send(g, "/copyright/deleteCopyright", deletion);
  EXPECT_EQ(twice.json()["error"], "current account does not have right to delete datahash ");
  // The server serves on.
  EXPECT_EQ(N().Call("POST", "/copyright/queryComplainList/" + g.address + "/2").code, 200);
}

}  // namespace
}  // namespace chain::node

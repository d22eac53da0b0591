// The wallet, status, mining, transfer, income and certificate routes of a running
// single-validator node (first start with a certificate list of one key, loopback ports chosen
// at run time, short consensus time-outs): a transfer goes from its refusal for a low fee to its
// replayed row, and the sequence guard holds a second one until the first is replayed.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "chain/node/chain_node.h"
#include "chain/testutil/cert_sign.h"
#include "chain/testutil/rest_node.h"
#include "engine/consensus/test_util.h"

namespace chain::node {
namespace {

using engine::consensus::testing::Eventually;
using namespace std::chrono_literals;
using nlohmann::json;

// A base request whose wallet names its key with a number, which the plain decoder refuses.
std::string BadWalletBaseReq(std::string base, const testutil::Wallet& w) {
  const std::string name = R"("from_name":")" + w.name + R"(")";
  base.replace(base.find(name), name.size(), R"("from_name":7)");
  return base;
}
constexpr const char* kWalletError =
    "json: cannot unmarshal number into Go struct field Wallet.wallet.from_name of type string";
constexpr const char* kWait = "current account exist block chain request ,please wait a minute";

class EconomicsE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    node_ = new testutil::RestNode();
    testutil::RestNode::Options opts;
    opts.certMap = std::string(R"({"authorize_map":{"zuln)") + testutil::kCertSigner + R"(":""}})";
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
  static testutil::Http Call(const std::string& method, const std::string& path, const std::string& body = "") {
    return node_->Call(method, path, body);
  }
  // The rows of a record reply's "data".
  static json Rows(const testutil::Http& r) { return json::parse(r.json()["data"].get<std::string>()); }

  static testutil::RestNode* node_;
};
testutil::RestNode* EconomicsE2E::node_ = nullptr;

TEST_F(EconomicsE2E, StatusWalletsMiningAndIncome) {
  auto missing = Call("POST", "/copyright/txhash/ABC");
  EXPECT_EQ(missing.code, 200);
  EXPECT_EQ(missing.body, R"({"status":"0","message":"txhash not exist","data":"[]","total":"0"})");

  // The key folder holds the genesis wallet only.
  auto before = Call("GET", "/accountList").json();
  ASSERT_EQ(before.size(), 1u) << before.dump();
  EXPECT_EQ(before[0]["address"], N().genesis.address);
  auto alice = Call("GET", "/createAccount/alice/pw1");
  ASSERT_EQ(alice.code, 200) << alice.body;
  EXPECT_EQ(Call("POST", "/account/validpassword/alice/pw1").body, R"({"status":"1","message":""})");
  auto wrong = Call("POST", "/account/validpassword/alice/pw2");
  EXPECT_EQ(wrong.code, 400);  // the caller's fault
  EXPECT_EQ(wrong.json()["error"], "password verification failed");
  const std::string eleven = "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
  auto refused = Call("POST", "/mnemonicAccount/eleven/pw", eleven);
  EXPECT_EQ(refused.code, 400);
  EXPECT_EQ(refused.json()["error"], "invalid mnemonic");
  auto armour = Call("GET", "/exportAccount/alice/pw1/moved");
  ASSERT_EQ(armour.code, 200) << armour.body;
  auto imported = Call("POST", "/importAccount/alice2/moved/pw9", armour.body);
  ASSERT_EQ(imported.code, 200) << imported.body;
  EXPECT_EQ(imported.json()["address"], alice.json()["address"]);
  EXPECT_EQ(Call("GET", "/accountList").json().size(), 3u);

  auto stage = Call("POST", "/copyright/miningStage", R"({"copyright_price":"10"})");
  ASSERT_EQ(stage.code, 200) << stage.body;
  EXPECT_EQ(stage.body,
            R"({"status":"1","message":"","mortgage_stage":"100","mortgage_amount":"0.000000","mortgage_status":"0"})");
  auto amount = Call("GET", "/copyright/mortgAmount");
  EXPECT_EQ(amount.code, 200);
  EXPECT_EQ(amount.body, "0.000000");
  EXPECT_EQ(Call("POST", "/copyright/miningStage", R"({"copyright_price":"abc"})").code, 400);

  const std::string account = N().genesis.address;
  auto income = Call("POST", "/copyright/incomeData",
                     R"({"account":")" + account + R"(","page_size":"7","gather_type":"1"})");
  ASSERT_EQ(income.code, 200) << income.body;
  auto series = Rows(income);
  for (const char* name : {"copyright_data", "share_data", "pos_data"}) EXPECT_EQ(series[name].size(), 7u) << name;
  EXPECT_EQ(Call("POST", "/copyright/incomeData",
                 R"({"account":")" + account + R"(","page_size":7,"gather_type":"1"})")
                .code,
            400);
}

TEST_F(EconomicsE2E, TransferIsFollowedToItsReplayedRow) {
  auto sender = N().FundedWallet("sender", "100");
  auto receiver = N().NewWallet("receiver");
  auto [number, sequence] = N().Account(sender.address);
  auto transfer = [&](const std::string& fee, uint64_t seq) {
    return Call("POST", "/copyright/transfer",
                "{" + testutil::RestNode::BaseReq(sender, number, seq, fee) + R"(,"from":")" + sender.address +
                    R"(","to":")" + receiver.address + R"(","amount":"1.5kqz"})");
  };
  auto low = transfer("0.0029", sequence);
  EXPECT_EQ(low.code, 400);
  EXPECT_EQ(low.json()["error"], "fee is too less");

  auto sent = transfer("0.003", sequence);
  ASSERT_EQ(sent.code, 200) << sent.body;
  const std::string hash = sent.json()["txhash"];
  ASSERT_EQ(hash.size(), 64u);

  // The client's road: poll the status route until the replay wrote the row.
  json status;
  ASSERT_TRUE(Eventually(
      [&] {
        auto r = Call("POST", "/copyright/txhash/" + hash);
        if (r.code != 200 || r.json()["status"] != "1") return false;
        status = Rows(r)[0];
        return true;
      },
      90s));
  EXPECT_EQ(status["status"], "1");
  EXPECT_EQ(status["raw_log"], "");
  EXPECT_EQ(N().Kqz(receiver.address), "1.500000");

  auto list = Call("POST", "/copyright/tradeList",
                   R"({"account":")" + sender.address +
                       R"(","page":"1","page_size":"10","token":"kqz","status":"1","trade_type":"transfer"})");
  ASSERT_EQ(list.code, 200) << list.body;
  bool found = false;
  for (const auto& row : Rows(list)) {
    if (row["txhash"] != hash) continue;
    found = true;
    EXPECT_EQ(row["amount"], "1.500000");
    EXPECT_EQ(row["fee"], "0.003");
    EXPECT_EQ(row["status"], "1");
  }
  EXPECT_TRUE(found) << list.body;

  // The guard holds a non-zero sequence: the same one again while the first is pending is
  // refused, and passes once the first is replayed (the chain then refuses the spent sequence).
  ASSERT_TRUE(Eventually([&] { return N().Account(sender.address).second == sequence + 1; }, 60s));
  // Two at once, so that the second certainly comes while the first is pending.
  auto first = std::async(std::launch::async, [&] { return transfer("0.003", sequence + 1); });
  auto second = std::async(std::launch::async, [&] { return transfer("0.003", sequence + 1); });
  auto a = first.get(), b = second.get();
  if (a.code != 200) std::swap(a, b);
  EXPECT_EQ(a.code, 200) << a.body;
  EXPECT_EQ(b.code, 400);
  // Mostly the guard refuses the second. On a loaded machine the second can reach the guard only
  // after the first was replayed: it then passes and the mempool, which still knows the same
  // bytes, refuses it. Either way nothing is sent twice.
  const std::string refusal = b.json().value("error", "");
  EXPECT_TRUE(refusal == kWait || refusal == "tx already in mempool") << b.body;
  // Once the first is replayed the repeat passes the guard and reaches the chain. Its bytes are
  // those of the committed transfer, which the mempool still knows: the refusal is a bare code,
  // and the reply says what that code means.
  testutil::Http repeat;
  ASSERT_TRUE(Eventually(
      [&] {
        repeat = transfer("0.003", sequence + 1);
        return repeat.json()["error"] != kWait;
      },
      90s));
  EXPECT_EQ(repeat.code, 400) << repeat.body;
  EXPECT_EQ(repeat.json()["error"], "tx already in mempool") << repeat.body;
  // A transfer signed for a sequence the account has not reached: the chain's check refuses it,
  // and its text is the reply's.
  auto ahead = transfer("0.003", sequence + 7);
  EXPECT_EQ(ahead.code, 400) << ahead.body;
  EXPECT_NE(ahead.json().value("error", "").find("signature verification failed"), std::string::npos) << ahead.body;
  EXPECT_EQ(N().Account(sender.address).second, sequence + 2);
}

TEST_F(EconomicsE2E, OnlyTheCommunityAccountWithdrawsTheCommunityPool) {
  // The local network names its genesis account as the community account.
  auto other = N().FundedWallet("not-community", "10");
  auto refused = Call("POST", "/copyright/distribution/community/rewards", "{" + N().BaseReq(other) + "}");
  EXPECT_EQ(refused.code, 400);
  EXPECT_EQ(refused.json()["error"], "withdraw source address invalid");
  const uint64_t sequence = N().Account(N().genesis.address).second;
  auto own = Call("POST", "/copyright/distribution/community/rewards", "{" + N().BaseReq(N().genesis) + "}");
  ASSERT_EQ(own.code, 200) << own.body;
  EXPECT_EQ(own.json()["txhash"].get<std::string>().size(), 64u);
  // The genesis wallet funds the other tests: wait until this transaction is in a block.
  EXPECT_TRUE(Eventually([&] { return N().Account(N().genesis.address).second > sequence; }, 60s));
}

TEST_F(EconomicsE2E, CertificateOfTheListActivatesAndOthersAreRefused) {
  auto holder = N().FundedWallet("cert-holder", "50");
  const std::string cons = N().node->GetConsAddr();
  auto activateAs = [&](const testutil::Wallet& wallet, const std::string& message, const std::string& sign) {
    return Call("POST", "/copyright/activateCertNode",
                "{" + N().BaseReq(wallet) + R"(,"account":")" + wallet.address + R"(","cons_addr":")" + cons +
                    R"(","message":")" + message + R"(","sign":")" + sign + R"("})");
  };
  auto activate = [&](const std::string& message, const std::string& sign) {
    return activateAs(holder, message, sign);
  };
  auto replayed = [&](const std::string& hash) {
    return Eventually([&] { return Call("POST", "/copyright/txhash/" + hash).json()["status"] == "1"; }, 90s);
  };
  const std::string otherKey(64, '3');
  auto stranger = activate("node cert", testutil::CertSign("node cert", otherKey));
  EXPECT_EQ(stranger.code, 400);
  EXPECT_EQ(stranger.json()["error"], "pubkey not exist");

  EXPECT_EQ(Call("POST", "/copyright/queryCertByConAddr", R"({"con_addr":")" + cons + R"("})").json()["data"], "0");
  // A wallet the plain decoder cannot read: its text comes back inside the refusal record.
  auto undecodable = Call("POST", "/copyright/activateCertNode",
                          "{" + BadWalletBaseReq(N().BaseReq(holder), holder) + R"(,"account":")" + holder.address +
                              R"(","cons_addr":")" + cons + R"(","message":"node cert","sign":")" +
                              testutil::CertSign("node cert") + R"("})");
  EXPECT_EQ(undecodable.code, 400);
  EXPECT_EQ(json::parse(undecodable.json().value("error", "{}"), nullptr, false).value("message", ""), kWalletError)
      << undecodable.body;
  auto ok = activate("node cert", testutil::CertSign("node cert"));
  ASSERT_EQ(ok.code, 200) << ok.body;
  const std::string hash = ok.json()["txhash"];
  json status;
  ASSERT_TRUE(Eventually(
      [&] {
        auto r = Call("POST", "/copyright/txhash/" + hash);
        if (r.json()["status"] != "1") return false;
        status = Rows(r)[0];
        return true;
      },
      90s));
  EXPECT_EQ(status["status"], "1") << status.dump();
  auto query = Call("POST", "/copyright/queryCertNodeInfor",
                    R"({"message":"node cert","sign":")" + testutil::CertSign("node cert") + R"("})");
  ASSERT_EQ(query.code, 200) << query.body;
  EXPECT_EQ(query.json()["address"], testutil::kCertSigner);
  EXPECT_EQ(query.json()["Data"]["account"], holder.address);
  EXPECT_EQ(query.json()["Data"]["validator_pubkey"], cons);
  EXPECT_EQ(Call("POST", "/copyright/queryCertByConAddr", R"({"con_addr":")" + cons + R"("})").body,
            R"({"status":"1","message":"","data":"1","total":"0"})");

  // The certificate is bound now: moving it to another account costs 10 kqz, whatever fee the
  // request names, and an account that cannot pay them is refused before anything is signed.
  auto poor = N().FundedWallet("cert-poor", "5");
  auto refused = activateAs(poor, "node cert again", testutil::CertSign("node cert again"));
  EXPECT_EQ(refused.code, 400);
  EXPECT_EQ(json::parse(refused.json()["error"].get<std::string>())["message"], "Insufficient account balance")
      << refused.body;
  EXPECT_EQ(N().Kqz(poor.address), "5.000000");
  auto next = N().FundedWallet("cert-next", "50");
  auto moved = activateAs(next, "node cert again", testutil::CertSign("node cert again"));
  ASSERT_EQ(moved.code, 200) << moved.body;
  ASSERT_TRUE(replayed(moved.json()["txhash"].get<std::string>())) << moved.body;
  EXPECT_EQ(N().Kqz(next.address), "40.000000");  // the 1 kqz of the request became 10
  auto rebound = Call("POST", "/copyright/queryCertNodeInfor",
                      R"({"message":"node cert again","sign":")" + testutil::CertSign("node cert again") + R"("})");
  EXPECT_EQ(rebound.json()["Data"]["account"], next.address) << rebound.body;
}

TEST_F(EconomicsE2E, MortgageOfARegisteredCopyright) {
  // A publisher binds and registers a copyright priced 10 kqz; at mining stage 100 a mortgage of
  // it is 1,000 kqz and its fee at least 2 kqz.
  auto creator = N().FundedWallet("mortgage-creator", "50");
  auto bind = Call("POST", "/copyright/bindAccount",
                   "{" + N().BaseReq(creator) + R"(,"id":"personal-77","intro":"a publisher","creator":")" +
                       creator.address + R"("})");
  ASSERT_EQ(bind.code, 200) << bind.body;
  ASSERT_TRUE(Eventually(
      [&] {
        auto r = Call("POST", "/copyright/queryBindInfo/" + creator.address).json();
        return r.is_object() && r["result"].is_object() && r["result"].value("id", "") == "personal-77";
      },
      60s));
  const std::string hash = "QmMortgageE2E";
  ASSERT_TRUE(Eventually([&] { return N().Account(creator.address).second == 1; }, 60s));
  const std::string password(64, 'p');
  auto reg = Call("POST", "/copyright/createCopyright",
                  "{" + N().BaseReq(creator) + R"(,"data_hash":")" + hash +
                      R"(","pre_hash":"QmPre","resource_type":"1","coin":"10kqz","creator":")" + creator.address +
                      R"(","name":"a mortgaged title","files":{"is_dir":true,"size":"10","name":"root","content":[)" +
                      R"({"is_dir":false,"size":"10","name":"a.mp4","content":null}]},"size":"10","create_time":"1",)" +
                      R"("password":")" + password + R"(","charge_rate":"0.1","finish_time":"2","publish_time":"3",)" +
                      R"("author":"me","origin_data_hash":"O-)" + hash +
                      R"(","classify_uid":"0","ext":"mp4","publish_price":"1kqz"})");
  ASSERT_EQ(reg.code, 200) << reg.body;
  const std::string regHash = reg.json()["txhash"];
  ASSERT_TRUE(Eventually([&] { return Call("POST", "/copyright/txhash/" + regHash).json()["status"] == "1"; }, 90s))
      << reg.body;

  // 1,002 kqz are needed: one unit short is refused.
  auto mortgager = N().FundedWallet("mortgager", "1001.999999");
  auto mortgage = [&](const std::string& fee, const std::string& denom, uint64_t sequence) {
    std::string base = testutil::RestNode::BaseReq(mortgager, N().Account(mortgager.address).first, sequence, fee);
    base.replace(base.find(R"("denom":"kqz")"), 13, R"("denom":")" + denom + R"(")");
    return Call("POST", "/copyright/mortgForCopyright",
                "{" + base + R"(,"data_hash":")" + hash + R"(","mortage_account":")" + mortgager.address +
                    R"(","offerAccountShare":")" + mortgager.address + R"(:1000"})");
  };
  const uint64_t sequence = N().Account(mortgager.address).second;
  struct Refusal {
    std::string fee, denom, error;
  };
  for (const auto& c : std::vector<Refusal>{{"1.999999", "kqz", "fee is too less"},
                                            {"0", "kqz", "fee is too less"},
                                            {"2", "stake", "parse coin error"},
                                            {"2", "kqz", "Insufficient account balance"}}) {
    auto r = mortgage(c.fee, c.denom, sequence);
    EXPECT_EQ(r.code, 400) << c.fee << c.denom << " " << r.body;
    EXPECT_EQ(r.json()["error"], c.error) << c.fee << c.denom << " " << r.body;
  }
  N().Fund(N().genesis, mortgager.address, "0.000001");
  ASSERT_EQ(N().Kqz(mortgager.address), "1002.000000");
  {
    std::string base = testutil::RestNode::BaseReq(mortgager, N().Account(mortgager.address).first, sequence, "2");
    auto r = Call("POST", "/copyright/mortgForCopyright",
                  "{" + BadWalletBaseReq(base, mortgager) + R"(,"data_hash":")" + hash + R"(","mortage_account":")" +
                      mortgager.address + R"(","offerAccountShare":")" + mortgager.address + R"(:1000"})");
    EXPECT_EQ(r.code, 400) << r.body;
    EXPECT_EQ(r.json()["error"], kWalletError) << r.body;
  }

  // Two at once with one sequence (the account's first, which the sequence guard leaves alone):
  // one is broadcast with a pending row; the other is refused. Mostly the mempool knows its bytes
  // already, and it leaves a failed row of the same hash with the refusal's text. On a loaded
  // machine the second can come only after the first is in a block: the account's balance has
  // paid the first, or the index shows the mortgage made, and the second is refused before
  // anything is signed or written. A second signed in the second after the first has other bytes
  // (they carry the time): the chain refuses its spent sequence, or its fee once the first's block
  // has emptied the account, and it leaves a failed row. Either way nothing is sent twice.
  auto first = std::async(std::launch::async, [&] { return mortgage("2", "kqz", sequence); });
  auto second = std::async(std::launch::async, [&] { return mortgage("2", "kqz", sequence); });
  auto a = first.get(), b = second.get();
  if (a.code != 200) std::swap(a, b);
  ASSERT_EQ(a.code, 200) << a.body;
  EXPECT_EQ(b.code, 400) << b.body;
  const std::string refusal = b.json().value("error", "");
  const bool afterBlock =
      refusal == "Insufficient account balance" || refusal == "current account has payed for datahash";
  EXPECT_TRUE(afterBlock || refusal == "tx already in mempool" ||
              refusal.find("signature verification failed") != std::string::npos ||
              refusal.find("insufficient funds to pay for fees") != std::string::npos)
      << b.body;
  const std::string txhash = a.json()["txhash"];
  auto& bl = *chain::node::IndexFiles().bl();
  using platform::sql::SqlText;
  const std::string pending = testutil::RestNode::One(
      bl, SqlText("SELECT status || ':' || copyright_price || ':' || account FROM mortg_for_copyright WHERE txhash = ? "
                  "AND status != 2",
                  txhash));
  // Pending until the replay confirms it, which may already have happened. A refused twin with
  // the same bytes has a failed row of the same hash.
  EXPECT_TRUE(pending == "0:10.000000:" + mortgager.address || pending == "1:10.000000:" + mortgager.address)
      << pending;
  EXPECT_EQ(testutil::RestNode::One(bl, SqlText("SELECT status || ':' || errmsg FROM mortg_for_copyright WHERE "
                                                "account = ? AND status = 2",
                                                mortgager.address)),
            afterBlock ? std::string() : "2:" + refusal);

  // The chain's mortgage total counts copyright prices (the mining stage adds the price to it).
  ASSERT_TRUE(Eventually([&] { return Call("POST", "/copyright/txhash/" + txhash).json()["status"] == "1"; }, 90s));
  // The replay confirms the broadcast one's row, whichever of the twins' rows was written first,
  // and leaves the refused twin's row as it was. (A replay that came before the broadcast one's
  // row wrote the confirmed row itself, without an error text.)
  ASSERT_TRUE(Eventually(
      [&] {
        return testutil::RestNode::One(bl, SqlText("SELECT count(*) FROM mortg_for_copyright WHERE txhash = ? AND "
                                                   "status = 1",
                                                   txhash)) == "1";
      },
      30s));
  EXPECT_EQ(testutil::RestNode::One(bl, SqlText("SELECT group_concat(status || ':' || ifnull(errmsg, ''), '|') FROM "
                                                "(SELECT status, errmsg FROM mortg_for_copyright WHERE account = ? "
                                                "ORDER BY status)",
                                                mortgager.address)),
            afterBlock ? std::string("1:") : "1:|2:" + refusal);
  EXPECT_EQ(Call("GET", "/copyright/mortgAmount").body, "10.000000");
}

}  // namespace
}  // namespace chain::node

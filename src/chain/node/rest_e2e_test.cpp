// The copyright REST routes of a running single-validator node (first start, loopback ports
// chosen at run time, short consensus time-outs): a publisher binds, registers a resource and
// edits it; sixteen requests racing with one sequence give one broadcast; the index shows the
// rows once the blocks are replayed; kept transactions are sent again.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "chain/node/chain_node.h"
#include "chain/node/client/rest/rest.h"
#include "chain/sensitive/sensitive.h"
#include "chain/testutil/rest_node.h"
#include "engine/consensus/test_util.h"
#include "engine/node/test_util.h"
#include "framework/client/flags/flags.h"
#include "framework/x/testutil/init.h"
#include "platform/encoding/base64.h"
#include "platform/encoding/hex.h"
#include "platform/http/client.h"
#include "platform/http/server.h"
#include "platform/testing/temp_dir.h"

namespace chain::node {
namespace {

namespace fs = std::filesystem;
using engine::consensus::testing::Eventually;
using namespace std::chrono_literals;

using testutil::Http;

class RestE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    n_.Start();
    if (HasFatalFailure()) return;
    rest_ = n_.rest;
    name_ = n_.genesis.name;
    address_ = n_.genesis.address;
    password_ = n_.genesis.password;
  }
  void TearDown() override { n_.Stop(); }

  Http Call(const std::string& method, const std::string& path, const std::string& body = "") {
    return n_.Call(method, path, body);
  }
  std::string Kqz() { return n_.Kqz(address_); }
  std::pair<uint64_t, uint64_t> Account() { return n_.Account(address_); }
  std::string BaseReq(uint64_t number, uint64_t sequence) {
    return testutil::RestNode::BaseReq(n_.genesis, number, sequence);
  }

  std::string Registration(uint64_t number, uint64_t sequence, const std::string& hash, const std::string& extra = "") {
    std::string password(64, 'p');
    return "{" + BaseReq(number, sequence) + R"(,"data_hash":")" + hash + R"(","pre_hash":"QmPre","resource_type":"1",)" +
           R"("coin":"2kqz","creator":")" + address_ + R"(","name":"a title","files":{"is_dir":true,"size":"10",)" +
           R"("name":"root","content":[{"is_dir":false,"size":"10","name":"a.mp4","content":null}]},"size":"10",)" +
           R"("create_time":"1","password":")" + password + R"(","charge_rate":"0.1","finish_time":"2",)" +
           R"("publish_time":"3","author":"me","origin_data_hash":"O-)" + hash + R"(","classify_uid":"0","ext":"mp4",)" +
           R"("publish_price":"1kqz")" + extra + "}";
  }

  // Replaces one member's text in a registration body.
  static std::string With(std::string body, const std::string& key, const std::string& value) {
    std::regex re("\"" + key + "\":\"[^\"]*\"");
    return std::regex_replace(body, re, "\"" + key + "\":\"" + value + "\"", std::regex_constants::format_first_only);
  }

  static std::string One(platform::sql::Database& db, const platform::sql::SqlText& q) {
    return testutil::RestNode::One(db, q);
  }

  testutil::RestNode n_;
  std::string rest_, name_, address_, password_;
};

TEST_F(RestE2E, NewWalletsHaveTheirOwnAddressesAndGetFunded) {
  const auto a = n_.FundedWallet("wallet-a", "12.5");
  const auto b = n_.NewWallet("wallet-b");
  ASSERT_FALSE(a.address.empty());
  ASSERT_FALSE(b.address.empty());
  EXPECT_NE(a.address, b.address);
  EXPECT_NE(a.address, address_);
  EXPECT_EQ(n_.Kqz(a.address), "12.500000");
  EXPECT_EQ(n_.Kqz(b.address), "");
  // The funded wallet signs on the server like the genesis one.
  n_.Fund(a, b.address, "0.5");
  EXPECT_EQ(n_.Kqz(b.address), "0.500000");
}

TEST_F(RestE2E, PublishRoadOnARunningNode) {
  // Routing of the table.
  EXPECT_EQ(Call("POST", "/copyright/sensitive/test/abc").code, 405);
  auto test = Call("GET", "/copyright/sensitive/test/abc");
  EXPECT_EQ(test.code, 200);
  EXPECT_EQ(test.body, R"({"status":"0","message":"","data":"","total":"0"})");
  EXPECT_EQ(Call("POST", "/copyright/transfer/").code, 404);
  // The word lists came from the node's data files.
  EXPECT_TRUE(Eventually([] { return chain::sensitive::SystemSensitiveAnalyse("a forbidden one") == 1; }, 30s));
  EXPECT_EQ(chain::sensitive::SystemSensitiveAnalyse("personal"), 1);

  auto [number, sequence] = Account();
  // Bodies that do not decode, and a bare number for a 64-bit member.
  for (const auto& body : {std::string("x"), With(Registration(number, sequence, "QmX"), "size", "10")}) {
    std::string b = body;
    if (body != "x") b = std::regex_replace(body, std::regex(R"("size":"10","create_time")"), R"("size":10,"create_time")");
    auto r = Call("POST", "/copyright/createCopyright", b);
    EXPECT_EQ(r.code, 400) << r.body;
    EXPECT_EQ(r.json()["error"].get<std::string>().rfind("failed to decode JSON payload: ", 0), 0u) << r.body;
  }
  // Without a binding a registration is refused.
  auto unbound = Call("POST", "/copyright/createCopyright", Registration(number, sequence, "QmE2E"));
  EXPECT_EQ(unbound.code, 400);
  EXPECT_EQ(unbound.json()["error"], "current account has not bind relationship");
  // An introduction holding a personal word is refused; the same word in the id is not tested.
  auto flagged = Call("POST", "/copyright/bindAccount",
                      "{" + BaseReq(number, sequence) + R"(,"id":"personal","intro":"my personal page","creator":")" +
                          address_ + R"("})");
  EXPECT_EQ(flagged.code, 400);
  EXPECT_EQ(flagged.json()["error"], "contain sensitive words");

  // Bind.
  auto bind = Call("POST", "/copyright/bindAccount",
                   "{" + BaseReq(number, sequence) + R"(,"id":"personal-42","intro":"a publisher","creator":")" +
                       address_ + R"("})");
  ASSERT_EQ(bind.code, 200) << bind.body;
  std::string lastBind;
  ASSERT_TRUE(Eventually(
      [&] {
        auto reply = Call("POST", "/copyright/queryBindInfo/" + address_);
        lastBind = reply.body;
        auto r = reply.json();
        return r.is_object() && r["result"].is_object() && r["result"].value("id", "") == "personal-42";
      },
      60s))
      << bind.body << "\n" << lastBind << "\n"
      << One(*IndexFiles().bl(), platform::sql::SqlText("SELECT group_concat(status) FROM block_events"));
  EXPECT_TRUE(Eventually([&] { return Account().second == sequence + 1; }, 30s));
  ++sequence;

  // Sixteen registrations racing with one account and sequence: one reaches the engine, which
  // refuses the sequence that lies ahead; the other fifteen are held by the guard.
  const std::string hash = "QmPublishRoadE2E";
  std::vector<std::future<Http>> racers;
  for (int i = 0; i < 16; ++i) {
    racers.push_back(std::async(std::launch::async, [&] {
      return Call("POST", "/copyright/createCopyright", Registration(number, sequence + 7, hash));
    }));
  }
  int broadcast = 0, waiting = 0;
  for (auto& f : racers) {
    auto r = f.get();
    ASSERT_EQ(r.code, 400) << r.body;
    if (r.json()["error"] == "current account exist block chain request ,please wait a minute") {
      ++waiting;
    } else {
      ++broadcast;
      EXPECT_NE(r.json()["error"].get<std::string>().find("sequence"), std::string::npos) << r.body;
    }
  }
  EXPECT_EQ(broadcast, 1);
  EXPECT_EQ(waiting, 15);
  auto& bl = *IndexFiles().bl();
  auto& cl = *IndexFiles().cl();
  EXPECT_EQ(One(cl, platform::sql::SqlText("SELECT status || ':' || sequence_num FROM user_sequence WHERE account_address = ?",
                                           address_)),
            "0:" + std::to_string(sequence + 7));

  // Register with the right sequence: the guard passes (another sequence), one broadcast.
  auto reg = Call("POST", "/copyright/createCopyright", Registration(number, sequence, hash));
  ASSERT_EQ(reg.code, 200) << reg.body;
  const std::string txhash = reg.json().value("txhash", "");
  ASSERT_TRUE(std::regex_match(txhash, std::regex("[0-9A-F]{64}"))) << txhash;
  EXPECT_EQ(One(bl, platform::sql::SqlText("SELECT status FROM copyright WHERE txhash = ?", txhash)), "0");

  // The replay confirms the row within a few blocks; the query and the block's events show it.
  ASSERT_TRUE(Eventually(
      [&] { return One(bl, platform::sql::SqlText("SELECT status FROM copyright WHERE txhash = ?", txhash)) == "1"; },
      60s));
  EXPECT_NE(One(bl, platform::sql::SqlText("SELECT count(1) FROM block_events WHERE status LIKE ?", "%" + txhash + "%")),
            "0");
  auto query = Call("GET", "/copyright/query/" + hash).json();
  auto rows = nlohmann::json::parse(query["data"].get<std::string>());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["status"], "1");
  EXPECT_EQ(rows[0]["publisher_id"], "personal-42");
  EXPECT_EQ(rows[0]["token"], "kqz");
  EXPECT_EQ(rows[0]["price"], "2.000000");
  // Once the replay released the guard, the same sequence passes it at once (the engine then
  // refuses the stale sequence itself).
  ASSERT_TRUE(Eventually(
      [&] { return One(cl, platform::sql::SqlText("SELECT status FROM user_sequence WHERE tx_hash = ?", txhash)) == "1"; },
      30s));
  auto stale = Call("POST", "/copyright/createCopyright", Registration(number, sequence, "QmOther"));
  EXPECT_EQ(stale.code, 400);
  EXPECT_NE(stale.json()["error"], "current account exist block chain request ,please wait a minute") << stale.body;
  ++sequence;
  ASSERT_TRUE(Eventually([&] { return Account().second == sequence; }, 30s));

  // Refusals in the order of the checks.
  struct Case {
    std::string body, error;
  };
  const std::string base = Registration(number, sequence, "QmFresh");
  for (const auto& c : std::vector<Case>{
           {With(Registration(number, sequence, hash), "origin_data_hash", "O-elsewhere"),
            "current datahash has published"},
           {With(base, "password", std::string(63, 'p')), "password is invalid"},
           {With(base, "password", std::string(65, 'p')), "password is invalid"},
           {With(base, "charge_rate", "0.81"), "chargeRate is too high"},
           {With(base, "charge_rate", "0.0019"), "chargeRate is too small"},
           {With(base, "charge_rate", "abc"), "parse string to number error"},
           {With(base, "name", "forbidden title"), "contain sensitive words"},
           {With(base, "author", ""), "author not empty"},
           {With(base, "origin_data_hash", "O-" + hash), "origindatahash has exist"},
           {With(base, "publish_price", "99999999kqz"), "Insufficient account balance"},
           {With(base, "coin", ""), "parse coin error"},
       }) {
    auto r = Call("POST", "/copyright/createCopyright", c.body);
    EXPECT_EQ(r.code, 400) << r.body;
    EXPECT_EQ(r.json()["error"], c.error) << r.body;
  }
  // A name two levels down is not looked at; a direct child's is.
  auto deepAt = [&](uint64_t seq) {
    return std::regex_replace(Registration(number, seq, "QmFresh"), std::regex(R"("name":"a.mp4","content":null)"),
                              R"("name":"d","content":[{"is_dir":false,"size":"1","name":"forbidden","content":null}])");
  };
  auto child = std::regex_replace(base, std::regex(R"("name":"a.mp4")"), R"("name":"forbidden.mp4")");
  EXPECT_EQ(Call("POST", "/copyright/createCopyright", child).json()["error"], "contain sensitive words");

  // The kept transaction goes again, byte for byte; the engine knows it already.
  ASSERT_TRUE(Eventually(
      [&] { return One(cl, platform::sql::SqlText("SELECT count(1) FROM tx_retry WHERE txhash = ?", txhash)) == "1"; },
      30s));
  auto retry = Call("POST", "/copyright/txretry/" + txhash);
  EXPECT_EQ(retry.code, 200) << retry.body;
  EXPECT_EQ(retry.json().value("txhash", ""), txhash);
  EXPECT_NE(retry.json().value("code", 0), 0) << retry.body;

  // Editing by the creator goes through; by anyone else it is refused.
  auto edit = Call("POST", "/copyright/editorCopyright",
                   "{" + BaseReq(number, sequence) + R"(,"data_hash":")" + hash + R"(","coin":"3kqz","creator":")" +
                       address_ + R"(","name":"new title","charge_rate":"0.2","finish_time":"5","publish_time":"6",)" +
                       R"("author":"me"})");
  EXPECT_EQ(edit.code, 200) << edit.body;
  ++sequence;
  auto notMine = Call("POST", "/copyright/editorCopyright",
                      "{" + BaseReq(number, sequence) + R"(,"data_hash":"QmNotThere","coin":"3kqz","creator":")" +
                          address_ + R"(","name":"n","charge_rate":"0.2","author":"me"})");
  EXPECT_EQ(notMine.json()["error"], "current account does not have right to editor datahash ");

  // A deeper sensitive name is accepted up to the broadcast.
  ASSERT_TRUE(Eventually([&] { return Account().second == sequence; }, 30s));
  auto deepReply = Call("POST", "/copyright/createCopyright", deepAt(sequence));
  EXPECT_EQ(deepReply.code, 200) << deepReply.body;
  ++sequence;
  ASSERT_TRUE(Eventually([&] { return Account().second == sequence; }, 30s));

  // Gas: a simulation answers the estimate only; text that is no gas is refused; "auto" signs
  // the estimate. A second binding pays exactly 10 kqz whatever fee the request names.
  auto bindBody = [&](const std::string& gas, bool simulate) {
    std::string b = "{" + BaseReq(number, sequence) + R"(,"id":"personal-43","intro":"again","creator":")" + address_ + R"("})";
    b = std::regex_replace(b, std::regex(R"("fees":)"), R"("gas":")" + gas + R"(","simulate":)" +
                                                              (simulate ? "true" : "false") + R"(,"fees":)");
    return b;
  };
  auto sim = Call("POST", "/copyright/bindAccount", bindBody("auto", true));
  EXPECT_EQ(sim.code, 200) << sim.body;
  EXPECT_TRUE(std::regex_match(sim.json().value("gas_estimate", ""), std::regex("[1-9][0-9]*"))) << sim.body;
  auto badGas = Call("POST", "/copyright/bindAccount", bindBody("lots", false));
  EXPECT_EQ(badGas.code, 400);
  EXPECT_EQ(badGas.json()["error"], "format gas error");
  const std::string before = Kqz();
  auto rebind = Call("POST", "/copyright/bindAccount", bindBody("auto", false));
  ASSERT_EQ(rebind.code, 200) << rebind.body;
  ++sequence;
  ASSERT_TRUE(Eventually([&] { return Account().second == sequence; }, 30s));
  const double paid = std::stod(before) - std::stod(Kqz());
  EXPECT_NEAR(paid, 10.0, 1e-6) << before << " " << Kqz();

  // A body past the server's limit is refused and the server serves on.
  auto huge = Call("POST", "/copyright/createCopyright", std::string(1'000'001, ' '));
  EXPECT_EQ(huge.code, 400);
  EXPECT_EQ(Call("GET", "/copyright/sensitive/test/abc").code, 200);
  // The origin hash of the registered resource is taken.
  EXPECT_EQ(Call("POST", "/copyright/copyrightOriginHash/O-" + hash).json()["status"], "1");
}

}  // namespace
}  // namespace chain::node

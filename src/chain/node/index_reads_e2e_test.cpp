// The index-reading copyright routes on a running single-validator node (first start, loopback
// ports chosen at run time): folders in the client file, the hash-node look-up's wait, and a
// resource registered through the publish road that the search and the account lists find once
// its block is replayed.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "chain/node/chain_node.h"
#include "chain/testutil/rest_node.h"
#include "engine/consensus/test_util.h"
#include "platform/encoding/base64.h"

namespace chain::node {
namespace {

using engine::consensus::testing::Eventually;
using namespace std::chrono_literals;
using nlohmann::json;
using testutil::Http;

class IndexReadsE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    node_ = new testutil::RestNode();
    node_->Start();
  }
  static void TearDownTestSuite() {
    delete node_;
    node_ = nullptr;
  }
  void SetUp() override {
    if (!node_ || !node_->node) GTEST_SKIP() << "the node did not start";
  }

  static Http Post(const std::string& path, const std::string& body = "") { return node_->Call("POST", path, body); }
  static json RecordOfError(const Http& r) {
    auto j = r.json();
    if (!j.is_object() || !j.contains("error")) return {};
    return json::parse(j["error"].get<std::string>(), nullptr, false);
  }
  static std::string Rows(const Http& r) {
    auto j = r.json();
    return j.is_object() && j["data"].is_string() ? j["data"].get<std::string>() : "";
  }

  static testutil::RestNode* node_;
};
testutil::RestNode* IndexReadsE2E::node_ = nullptr;

TEST_F(IndexReadsE2E, FoldersRefuseDuplicatesAndCycles) {
  const std::string account = node_->genesis.address;
  auto create = [&](const std::string& name, const std::string& parent) {
    return Post("/copyright/classify/createDir",
                R"({"account":")" + account + R"(","name":")" + name + R"(","parent_id":")" + parent + R"(","is_buy":"0"})");
  };
  auto top = create("films", "0");
  ASSERT_EQ(top.code, 200) << top.body;
  auto again = create("films", "0");
  EXPECT_EQ(again.code, 400);
  EXPECT_EQ(RecordOfError(again)["message"], "dir name has exist");
  const std::string topId = top.json()["data"].get<std::string>();
  const std::string childId = create("sub", topId).json()["data"].get<std::string>();
  const std::string grandchildId = create("deep", childId).json()["data"].get<std::string>();
  ASSERT_FALSE(grandchildId.empty());
  auto cycle = Post("/copyright/classify/moveClassify",
                    R"({"classify_id":")" + topId + R"(","to_classify_id":")" + grandchildId +
                        R"(","copyright_id":"0","account":")" + account + R"(","is_buy":"0"})");
  EXPECT_EQ(cycle.code, 400);
  EXPECT_EQ(RecordOfError(cycle)["message"], "cannot move to subdirectory");
}

TEST_F(IndexReadsE2E, PublishedResourceIsSearchableAndListed) {
  // The hash-node look-up waits on its own request thread while the rest goes on.
  auto hashNode = std::async(std::launch::async, [] {
    const auto start = std::chrono::steady_clock::now();
    auto r = Post("/copyright/queryHashNode", R"({"hash_array":[]})");
    return std::make_pair(r, std::chrono::steady_clock::now() - start);
  });

  const auto& g = node_->genesis;
  auto bind = Post("/copyright/bindAccount", "{" + node_->BaseReq(g) + R"(,"id":"pub-e2e","intro":"影视发行","creator":")" +
                                                 g.address + R"("})");
  ASSERT_EQ(bind.code, 200) << bind.body;
  ASSERT_TRUE(Eventually(
      [&] {
        auto r = Post("/copyright/queryBindInfo/" + g.address).json();
        return r.is_object() && r["result"].is_object() && r["result"].value("id", "") == "pub-e2e";
      },
      60s));

  const std::string hash = "QmIndexReadsE2E";
  const std::string registration =
      "{" + node_->BaseReq(g) + R"(,"data_hash":")" + hash + R"(","pre_hash":"QmPre","resource_type":"1",)" +
      R"("coin":"2kqz","creator":")" + g.address + R"(","name":"流浪地球高清版","files":{"is_dir":true,"size":"10",)" +
      R"("name":"root","content":[{"is_dir":false,"size":"10","name":"a.mp4","content":null}]},"size":"10",)" +
      R"("create_time":"1","password":")" + std::string(64, 'p') +
      R"(","charge_rate":"0.1","finish_time":"2","publish_time":"3","author":"me","origin_data_hash":"O-)" + hash +
      R"(","classify_uid":"0","ext":"mp4","publish_price":"1kqz"})";
  auto reg = Post("/copyright/createCopyright", registration);
  ASSERT_EQ(reg.code, 200) << reg.body;
  auto& bl = *IndexFiles().bl();
  ASSERT_TRUE(Eventually(
      [&] {
        return testutil::RestNode::One(bl, platform::sql::SqlText("SELECT status FROM copyright WHERE datahash = ?",
                                                                  hash)) == "1";
      },
      60s));

  // Found by a word of its title, in the resource list and in the combined search.
  auto list = Post("/copyright/queryCopyrightListByName",
                   R"({"name":"地球","page":"1","pagesize":"10","extype":"1","sort_type":"1"})");
  ASSERT_EQ(list.code, 200) << list.body;
  auto found = json::parse(Rows(list), nullptr, false);
  ASSERT_TRUE(found.is_array()) << list.body;
  ASSERT_EQ(found.size(), 1u) << list.body;
  EXPECT_EQ(found[0]["datahash"], hash);
  EXPECT_EQ(found[0]["authorId"], "pub-e2e");
  auto combined = Post("/copyright/queryResource", R"({"name":"流浪地球","page":"1","pagesize":"10","sort_type":"1"})");
  ASSERT_EQ(combined.code, 200);
  auto env = combined.json();
  EXPECT_EQ(env["status"], "1") << combined.body;
  auto payload = platform::encoding::Base64Decode(env["data"].get<std::string>());
  ASSERT_TRUE(payload.has_value());
  auto resources = json::parse(std::string(payload->begin(), payload->end()))["resources"];
  ASSERT_EQ(resources.size(), 1u);
  EXPECT_EQ(resources[0]["description"], "a.mp4");
  EXPECT_EQ(resources[0]["types"], "2");

  // Listed by the account lists and counted by the totals.
  auto own = Post("/copyright/copyrightList", R"({"account":")" + g.address + R"(","page":"1","page_size":"10","status":"1"})");
  ASSERT_EQ(own.code, 200) << own.body;
  EXPECT_EQ(own.json()["total"], "1");
  EXPECT_EQ(json::parse(Rows(own))[0]["title"], "流浪地球高清版");
  auto shared = Post("/copyright/copyrightAndShareList",
                     R"({"account":")" + g.address + R"(","page":"1","page_size":"10","status":"0"})");
  EXPECT_EQ(json::parse(Rows(shared))[0]["id"], "pub-e2e");
  EXPECT_EQ(Post("/copyright/queryCopyrightTotalAndShareInfor/" + g.address).body,
            R"({"status":"1","message":"","publish_total":"1","share_total":"0"})");
  EXPECT_EQ(Post("/copyright/buyList", R"({"account":")" + g.address + R"(","page":"1","page_size":"10"})").body,
            R"({"status":"1","message":"","data":"[]","total":"0"})");

  // Today's publications, in the chain's envelope.
  auto count = Post("/copyright/publishCount");
  ASSERT_EQ(count.code, 200) << count.body;
  auto countEnv = count.json();
  EXPECT_EQ(countEnv["status"], "1");
  EXPECT_EQ(countEnv["total"], "1");
  auto countData = platform::encoding::Base64Decode(countEnv["data"].get<std::string>());
  auto counted = json::parse(std::string(countData->begin(), countData->end()));
  EXPECT_GE(counted["count"].get<int64_t>(), 1);
  EXPECT_FALSE(counted["date_str"].get<std::string>().empty());

  auto [reply, waited] = hashNode.get();
  EXPECT_GE(waited, 5s);
  EXPECT_EQ(reply.code, 200);
  EXPECT_EQ(reply.body, R"({"status":"1","message":"","data":"{}"})");
}

}  // namespace
}  // namespace chain::node

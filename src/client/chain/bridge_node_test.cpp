// The bridge against the real REST server of a single-validator node started by the test, on
// loopback ports chosen at run time with short consensus time-outs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "chain/testutil/rest_node.h"
#include "client/chain/account.h"
#include "client/chain/bridge.h"
#include "client/chain/copyright.h"
#include "client/chain/node.h"
#include "client/chain/resource.h"
#include "client/chain/search.h"
#include "client/chain/staking.h"
#include "client/util/ecode/ecode.h"
#include "engine/consensus/test_util.h"
#include "framework/types/address.h"
#include "platform/log/sink.h"

namespace client::chain {
namespace {

using namespace std::chrono_literals;
using engine::consensus::testing::Eventually;

// Passwords of this suite carry the marker that the log checks look for.
constexpr const char* kMarker = "MRKR";

class BridgeNode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    node_ = new ::chain::testutil::RestNode();
    node_->Start();
  }
  static void TearDownTestSuite() {
    delete node_;
    node_ = nullptr;
  }
  void SetUp() override {
    if (HasFatalFailure() || !node_ || !node_->node) GTEST_SKIP() << "node did not start";
    util::plog::Logger::Options o;
    o.level = util::plog::Level::kDebug;
    o.stderr_sink = sink_;
    BridgeOptions opts;
    opts.base = node_->rest;
    opts.logger = std::make_shared<const util::plog::Logger>(o);
    bridge_ = std::make_unique<Bridge>(opts);
  }

  // Polls the transaction's status until the chain's index knows it; answers the final status.
  platform::Result<TxStatus> WaitTx(const std::string& hash) {
    platform::Result<TxStatus> last = TxStatus{};
    EXPECT_TRUE(Eventually(
        [&] {
          last = QueryTxStatus(*bridge_, hash);
          return !last || last->known;
        },
        90s))
        << hash;
    return last;
  }

  static std::string Valoper(const std::string& account) {
    auto acc = framework::types::AccAddressFromBech32(account);
    return framework::types::ValAddress(platform::Bytes(acc->Bytes().begin(), acc->Bytes().end())).String();
  }

  // Every file below the node's data folder, joined.
  static std::string ChainLogs() {
    std::string all;
    for (const auto& e : std::filesystem::recursive_directory_iterator(node_->data)) {
      if (!e.is_regular_file() || e.path().extension() != ".log") continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      all += ss.str();
    }
    return all;
  }

  static inline ::chain::testutil::RestNode* node_ = nullptr;
  std::shared_ptr<platform::log::MemorySink> sink_ = std::make_shared<platform::log::MemorySink>();
  std::unique_ptr<Bridge> bridge_;
};

TEST_F(BridgeNode, BlocksAccountsAndKeys) {
  auto head = block::Info(*bridge_);
  ASSERT_TRUE(head) << head.error().Text();
  EXPECT_GE(std::stoll(head->height), 1);
  EXPECT_EQ(head->time.back(), 'Z');

  auto gen = AuthAccount(*bridge_, node_->genesis.address);
  ASSERT_TRUE(gen) << gen.error().Text() << sink_->Text();
  EXPECT_EQ(gen->result.value.address, node_->genesis.address);
  // An address the chain never saw: no number to sign with, and no crash.
  auto unused = AuthAccount(*bridge_, node_->NewWallet("never-used").address);
  if (unused) EXPECT_TRUE(unused->result.value.coins.empty());

  // The key calls from create to delete, with passwords holding "/", "?", "#", "%" and a blank:
  // each arrives whole at the REST server, which matches its routes on the path as sent.
  const std::string pw = std::string("a?b/c%") + kMarker;
  const std::string pw2 = std::string("d?e#f/") + kMarker;
  const std::string exp = std::string("x?y /") + kMarker;
  auto made = CreateAccount(*bridge_, "bridge-key", pw);
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_FALSE(made->Address.empty());
  EXPECT_FALSE(made->Mnemonic.empty());
  EXPECT_TRUE(VerifyPassword(*bridge_, "bridge-key", pw));
  auto again = CreateAccount(*bridge_, "bridge-key", pw);
  ASSERT_FALSE(again);
  EXPECT_TRUE(ModifyPassword(*bridge_, "bridge-key", pw, pw2)) << "modify";
  auto armor = ExportAccountPk(*bridge_, "bridge-key", pw2, exp);
  ASSERT_TRUE(armor) << armor.error().Text();
  EXPECT_NE(armor->find("BEGIN"), std::string::npos);
  auto del = DeleteAccount(*bridge_, "bridge-key", pw2);
  ASSERT_TRUE(del) << del.error().Text();
  auto imported = ImportAccountPk(*bridge_, *armor, "bridge-key2", exp, pw);
  ASSERT_TRUE(imported) << imported.error().Text();
  EXPECT_EQ(imported->Address, made->Address);
  auto from_words = ImportAccountMnemonic(*bridge_, made->Mnemonic, "bridge-key3", pw);
  ASSERT_TRUE(from_words) << from_words.error().Text();
  EXPECT_EQ(from_words->Address, made->Address);
  EXPECT_TRUE(DeleteAccount(*bridge_, "bridge-key2", pw));
  EXPECT_TRUE(DeleteAccount(*bridge_, "bridge-key3", pw));

  EXPECT_EQ(sink_->Text().find(kMarker), std::string::npos) << sink_->Text();
  EXPECT_EQ(ChainLogs().find(kMarker), std::string::npos);
}

// The client reaches the running node only while it is handed over.
TEST_F(BridgeNode, NodeHandOver) {
  SetChainNode(nullptr);
  EXPECT_FALSE(ChainNodeStarted());
  auto none = GetRunStatus();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), kChainNodeNotStarted);
  EXPECT_FALSE(GetPeers());
  EXPECT_FALSE(SwitchSeeds("id@127.0.0.1:1"));

  SetChainNode(node_->node.get());
  EXPECT_TRUE(ChainNodeStarted());
  auto status = GetRunStatus();
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(status->Id.size(), 40u);
  EXPECT_EQ(status->Id, node_->node->GetRunStatus().Id);
  auto peers = GetPeers();
  ASSERT_TRUE(peers);
  EXPECT_TRUE(peers->empty());  // a single-validator network
  auto bad = SwitchSeeds(" , ");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "seeds error");
  SetChainNode(nullptr);
  EXPECT_FALSE(GetRunStatus());
}

TEST_F(BridgeNode, TransfersCopyrightsAndStaking) {
  const auto& g = node_->genesis;
  auto w = node_->NewWallet("bridge-buyer", std::string("buyer/?") + kMarker);

  // Balances, and "0" for a denomination the account does not hold.
  auto kqz = GetAccountTokenBalance(*bridge_, g.address, "kqz");
  ASSERT_TRUE(kqz) << kqz.error().Text();
  EXPECT_NE(*kqz, "0");
  EXPECT_EQ(*GetAccountTokenBalance(*bridge_, g.address, "nothing"), "0");

  auto sent = TransferSign(*bridge_, g.address, w.address, "kqz", "50", g.name, g.password, "memo", "1");
  ASSERT_TRUE(sent) << sent.error().Text();
  auto st = WaitTx(sent->txhash);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(*GetAccountTokenBalance(*bridge_, w.address, "kqz"), "50.000000");

  // More than the account holds: the chain's refusal, translated.
  auto broke = TransferSign(*bridge_, w.address, g.address, "kqz", "100000", w.name, w.password, "", "1");
  if (broke) {
    auto failed = WaitTx(broke->txhash);
    ASSERT_FALSE(failed);
    EXPECT_FALSE(failed.error().Text().empty());
  } else {
    EXPECT_FALSE(broke.error().Text().empty());
    EXPECT_NE(broke.error().Text(), client::util::ecode::CallChainErr.Message());
  }

  // Binding, registration and the look-ups of the registered resource.
  auto bound = BindAccountSign(*bridge_, g.address, "bridge-pub", "bridge publisher", g.name, g.password);
  ASSERT_TRUE(bound) << bound.error().Text();
  ASSERT_TRUE(WaitTx(*bound));
  CreateCopyrightReq reg;
  reg.account = g.address;
  reg.key_name = g.name;
  reg.password = g.password;
  reg.data_hash = "QmBridgeResource";
  reg.pre_hash = "QmPre";
  reg.resource_type = "1";
  reg.coin = "2kqz";
  reg.name = "bridge title";
  reg.files = util::files::Files{true, 10, "root", {util::files::Files{false, 10, "a.mp4", {}}}};
  reg.size = 10;
  reg.create_time = 1;
  reg.res_password = std::string(64, 'p');
  reg.charge_rate = "0.1";
  reg.finish_time = 2;
  reg.publish_time = 3;
  reg.author = "me";
  reg.origin_data_hash = "O-QmBridgeResource";
  reg.ext = "mp4";
  reg.publish_price = "1kqz";
  auto created = CreateCopyright(*bridge_, reg);
  ASSERT_TRUE(created) << created.error().Text();
  auto cst = WaitTx(created->txhash);
  ASSERT_TRUE(cst) << cst.error().Text();
  platform::Result<CPQuery> cp = platform::Err("");
  EXPECT_TRUE(Eventually([&] { return (cp = CopyrightQuery(*bridge_, reg.data_hash)) && cp->status == "1"; }, 60s));
  ASSERT_TRUE(cp) << cp.error().Text();
  EXPECT_EQ(cp->datahash, reg.data_hash);
  EXPECT_EQ(cp->files.name, "root");
  ASSERT_EQ(cp->files.content.size(), 1u);
  auto found = SearchSourceByName(*bridge_, "bridge", "0", "1", "1", "10");
  ASSERT_TRUE(found) << found.error().Text();

  auto bought = RewardBuy(*bridge_, reg.data_hash, w.address, w.name, w.password, g.address + ":1000");
  ASSERT_TRUE(bought) << bought.error().Text();
  ASSERT_TRUE(WaitTx(bought->txhash));
  EXPECT_EQ(*RelationCopyrightWithAccount(*bridge_, g.address, reg.data_hash), 2);
  platform::Result<int> rel = 0;
  EXPECT_TRUE(Eventually([&] { return (rel = RelationCopyrightWithAccount(*bridge_, w.address, reg.data_hash)) && *rel == 1; }, 60s));
  platform::Result<SellPage> sells = platform::Err("");
  EXPECT_TRUE(Eventually([&] { return (sells = QueryCopyrightSellList(*bridge_, reg.data_hash, 0, 0)) && sells->total >= 1; }, 60s));

  // Staking on the local validator from the second account.
  const std::string val = Valoper(g.address);
  auto del = Delegation(*bridge_, w.address, w.name, w.password, "5", val);
  ASSERT_TRUE(del) << del.error().Text();
  ASSERT_TRUE(WaitTx(del->txhash));
  auto rewards = UnReceivedReward(*bridge_, val, w.address);
  ASSERT_TRUE(rewards) << rewards.error().Text();
  EXPECT_EQ(rewards->size(), 2u);
  auto undel = UnDelegation(*bridge_, w.address, w.name, w.password, "1", val);
  ASSERT_TRUE(undel) << undel.error().Text();
  ASSERT_TRUE(WaitTx(undel->txhash));

  EXPECT_EQ(sink_->Text().find(kMarker), std::string::npos) << sink_->Text();
  EXPECT_EQ(ChainLogs().find(kMarker), std::string::npos);
}

}  // namespace
}  // namespace client::chain

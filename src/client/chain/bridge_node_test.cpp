// The bridge against the real REST server of a single-validator node started by the test, on
// loopback ports chosen at run time with short consensus time-outs.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <fstream>
#include <sstream>

#include "chain/testutil/rest_node.h"
#include "chain/util/times.h"
#include "client/chain/account.h"
#include "client/chain/account_answers.h"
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
#include "util/trerr/trerr.h"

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
  if (unused) { EXPECT_TRUE(unused->result.value.coins.empty()); }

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

// The node's own REST server gets a height source, any other address none; between blocks
// the server's answers name the node's stored height, so they are kept (a pair that asks nothing
// comes soon), and a transfer committed between two calls is seen by the second.
TEST_F(BridgeNode, OwnRestServersAnswersAreKeptBetweenBlocks) {
  SetChainNode(nullptr);
  EXPECT_EQ(OwnRestServerHeight(*bridge_), nullptr);
  SetChainNode(node_->node.get());
  auto height = OwnRestServerHeight(*bridge_);
  ASSERT_NE(height, nullptr);
  ASSERT_TRUE(height());
  EXPECT_GE(*height(), 2);
  const std::string port = node_->rest.substr(node_->rest.rfind(':') + 1);
  for (const std::string& base : {std::string("127.0.0.1:1"), "localhost:" + port, "http://127.0.0.2:" + port}) {
    BridgeOptions o;
    o.base = base;
    EXPECT_EQ(OwnRestServerHeight(Bridge(o)), nullptr) << base;
  }

  const auto& g = node_->genesis;
  auto w = node_->NewWallet("kept-receiver", "receiver-pw");
  AccountAnswers answers(height);
  int pairs = 0;
  auto counted = [&](const std::function<void()>& side, const std::function<void()>& main) {
    ++pairs;
    side();
    main();
  };
  auto keptNow = [&] {
    const int before = pairs;
    auto f = answers.Get(*bridge_, g.address, counted);
    EXPECT_TRUE(f.balances && f.publisher);
    return pairs == before;
  };
  ASSERT_TRUE(Eventually(keptNow, 90s)) << "the REST server's heights never matched the node's";
  auto was = answers.Get(*bridge_, g.address, counted);
  ASSERT_TRUE(was.balances);
  const std::string before = TokenAmount(was.balances->coins, "kqz");

  auto tx = TransferSign(*bridge_, g.address, w.address, "kqz", "2", g.name, g.password, "", "1");
  ASSERT_TRUE(tx) << tx.error().Text();
  auto st = WaitTx(tx->txhash);
  ASSERT_TRUE(st && st->known);
  auto now = answers.Get(*bridge_, g.address, counted);
  ASSERT_TRUE(now.balances);
  auto uncached = GetAccountTokenBalance(*bridge_, g.address, "kqz");
  ASSERT_TRUE(uncached);
  EXPECT_NE(TokenAmount(now.balances->coins, "kqz"), before);
  EXPECT_EQ(TokenAmount(now.balances->coins, "kqz"), *uncached);

  SetChainNode(nullptr);
  EXPECT_EQ(height(), std::nullopt);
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

  // More than the account holds (60 and the fee against 50): the server refuses before signing,
  // and the bridge hands back its refusal through the translation table.
  auto broke = TransferSign(*bridge_, w.address, g.address, "kqz", "60", w.name, w.password, "", "1");
  ASSERT_FALSE(broke);
  EXPECT_EQ(broke.error().Text(), ::util::trerr::TransError("Insufficient account balance").Text());
  EXPECT_EQ(*GetAccountTokenBalance(*bridge_, w.address, "kqz"), "50.000000");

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

// The text of a call's answer for the table below: the error, or what `show` makes of the value.
template <class T, class F>
std::string Got(const platform::Result<T>& r, F show) {
  return r ? show(*r) : "error: " + r.error().Text();
}

// The read calls against the server's real answers: a state is made through the bridge's own
// transaction calls, then each call's decoded answer must be what that state gives. Each row is
// polled, since the chain's index follows the blocks a little later.
TEST_F(BridgeNode, RepliesDecodeAsTheServerWritesThem) {
  const auto& g = node_->genesis;
  const std::string pw = std::string("fix/?") + kMarker;
  auto author = node_->NewWallet("fix-author", pw);
  auto plaintiff = node_->NewWallet("fix-plaintiff", pw);
  for (const auto* w : {&author, &plaintiff}) {
    auto sent = TransferSign(*bridge_, g.address, w->address, "kqz", "100", g.name, g.password, "", "1");
    ASSERT_TRUE(sent) << sent.error().Text();
    ASSERT_TRUE(WaitTx(sent->txhash));
  }
  for (const auto& [w, id] : {std::pair{&author, "fixauthor"}, std::pair{&plaintiff, "fixplaintiff"}}) {
    auto bound = BindAccountSign(*bridge_, w->address, id, std::string(id) + " intro", w->name, w->password);
    ASSERT_TRUE(bound) << bound.error().Text();
    ASSERT_TRUE(WaitTx(*bound));
  }
  CreateCopyrightReq reg;
  reg.account = author.address;
  reg.key_name = author.name;
  reg.password = author.password;
  reg.data_hash = "QmFixResource";
  reg.pre_hash = "QmFixPre";
  reg.resource_type = "1";
  reg.coin = "2kqz";
  reg.name = "fix title";
  reg.files = util::files::Files{true, 10, "root", {util::files::Files{false, 10, "a.mp4", {}}}};
  reg.size = 10;
  reg.create_time = 1;
  reg.res_password = std::string(64, 'q');
  reg.charge_rate = "0.1";
  reg.finish_time = 2;
  reg.publish_time = 3;
  reg.author = "fix author";
  reg.origin_data_hash = "O-QmFixResource";
  reg.ext = "mp4";
  reg.publish_price = "1kqz";
  auto created = CreateCopyright(*bridge_, reg);
  ASSERT_TRUE(created) << created.error().Text();
  auto created_tx = WaitTx(created->txhash);
  ASSERT_TRUE(created_tx && created_tx->known);
  ASSERT_TRUE(Eventually([&] { return InfoWithCreator(*bridge_, author.address, reg.data_hash).has_value(); }, 60s));
  // The chain counts a publication under the day of its block's time in the chain's zone.
  const auto created_meta = node_->node->GetNode()->BlockStore()->LoadBlockMeta(std::stoll(created_tx->blocknum));
  ASSERT_TRUE(created_meta);
  const std::string publish_day = ::chain::util::DayString(created_meta->Header.Time.UnixSeconds());

  // A new price and charge rate, while no complaint holds the resource.
  auto edited = EditSource(*bridge_, EditSourceReq{author.address, author.name, author.password, reg.data_hash, "3kqz",
                                                   reg.name, "0.2", "4", "5", "fix author"});
  ASSERT_TRUE(edited) << edited.error().Text();
  ASSERT_TRUE(WaitTx(*edited));

  ComplainReq cq{reg.data_hash, "someone",         "maker",        "L-1",          "2026-01-01",
                 "it is mine",  plaintiff.address, author.address, plaintiff.name, plaintiff.password};
  auto complained = CopyRightComplain(*bridge_, cq);
  ASSERT_TRUE(complained) << complained.error().Text();
  ASSERT_TRUE(WaitTx(complained->txhash));

  const std::string val = Valoper(g.address);
  auto del = Delegation(*bridge_, plaintiff.address, plaintiff.name, plaintiff.password, "5", val);
  ASSERT_TRUE(del) << del.error().Text();
  ASSERT_TRUE(WaitTx(del->txhash));
  auto undel = UnDelegation(*bridge_, plaintiff.address, plaintiff.name, plaintiff.password, "1", val);
  ASSERT_TRUE(undel) << undel.error().Text();
  ASSERT_TRUE(WaitTx(undel->txhash));
  // The validator's own delegation earns the fees of the transactions above; the plaintiff's
  // small one earns less than the smallest unit shown.
  EXPECT_TRUE(Eventually(
      [&] {
        auto pending = UnReceivedReward(*bridge_, val, g.address);
        return pending && pending->size() == 2 && (*pending)[1].amount != "0";
      },
      60s));
  auto reward = GetReward(*bridge_, val, g.address, g.name, g.password);
  ASSERT_TRUE(reward) << reward.error().Text();
  ASSERT_TRUE(WaitTx(reward->txhash));

  // A folder, and the resource moved into it from the top.
  auto dir = CreateDir(*bridge_, author.address, "fixdir", "0", "0");
  ASSERT_TRUE(dir) << dir.error().Text();
  EXPECT_EQ(dir->status, "1") << dir->message;
  auto root = QueryCopyrightListAndClassify(*bridge_, author.address, "0", "1", "10", "0", "0");
  ASSERT_TRUE(root) << root.error().Text();
  auto root_dirs = nlohmann::json::parse(root->classify_list, nullptr, false);
  auto root_res = nlohmann::json::parse(root->copyright_list, nullptr, false);
  ASSERT_TRUE(root_dirs.is_array() && root_dirs.size() == 1 && root_res.is_array() && root_res.size() == 1)
      << root->classify_list << "\n"
      << root->copyright_list;
  const std::string dir_uid = root_dirs[0]["uid"].dump();
  const auto& ruid = root_res[0]["uid"];
  auto moved = MoveCopyrightClassify(*bridge_, "0", dir_uid, ruid.is_string() ? ruid.get<std::string>() : ruid.dump(),
                                     author.address, "0");
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_EQ(moved->status, "1") << moved->message;

  const std::string& p = plaintiff.address;
  const std::string& a = author.address;
  struct Row {
    const char* call;
    std::function<std::string()> got;
    std::string want;
  };
  const std::vector<Row> table = {
      {"GetDelegationList",
       [&] {
         return Got(GetDelegationList(*bridge_, p, val, 1, 10), [](const Page<SingleDelegation>& pg) {
           std::string out = "total=" + std::to_string(pg.total);
           for (const auto& r : pg.rows) {
             out += " [" + r.amount + " " + r.shares + " status=" + std::to_string(r.status) +
                    " type=" + std::to_string(r.type) + " " + r.account + " " + r.validatorAddress +
                    (r.createTimeStamp > 0 ? " stamped" : " unstamped") + "]";
           }
           return out;
         });
       },
       "total=1 [5 5 status=1 type=0 " + p + " " + val + " stamped]"},
      {"GetUnDelegationList",
       [&] {
         return Got(GetUnDelegationList(*bridge_, p, val, 1, 10), [](const Page<SingleUnDelegation>& pg) {
           std::string out = "total=" + std::to_string(pg.total);
           for (const auto& r : pg.rows) {
             out += " [" + r.amount + " " + r.shares + " status=" + std::to_string(r.status) + " " + r.account + " " +
                    r.validatorAddress + (r.finishTime > r.createTimeStamp ? " later" : " not later") + "]";
           }
           return out;
         });
       },
       "total=1 [1 1 status=1 " + p + " " + val + " later]"},
      {"RewardList",
       [&] {
         return Got(RewardList(*bridge_, g.address, val, 1, 10), [](const Page<RewardRecord>& pg) {
           std::string out = "total=" + std::to_string(pg.total);
           for (const auto& r : pg.rows) {
             out += " [" + r.delegatorAddress + " " + r.validatorAddress + (r.amount.empty() ? " no amount" : "") +
                    (r.createTimeStamp > 0 ? " stamped" : " unstamped") + "]";
           }
           return out;
         });
       },
       // A withdrawal by the validator's operator takes its commission and its delegation's reward.
       "total=2 [" + g.address + " " + val + " stamped] [" + g.address + " " + val + " stamped]"},
      {"GetDelegationSlashList",
       [&] {
         return Got(GetDelegationSlashList(*bridge_, p, val, 1, 10), [](const Page<SingleDelegationSlash>& pg) {
           return "total=" + std::to_string(pg.total) + " rows=" + std::to_string(pg.rows.size());
         });
       },
       "total=0 rows=0"},
      {"QueryValidatorsByDelAddr",
       [&] {
         return Got(QueryValidatorsByDelAddr(*bridge_, p), [](const Page<std::string>& pg) {
           std::string out = "total=" + std::to_string(pg.total);
           for (const auto& v : pg.rows) out += " " + v;
           return out;
         });
       },
       "total=1 " + val},
      {"DelegationPreview",
       [&] {
         return Got(DelegationPreview(*bridge_, p, val, "2"), [](const DelegationPreviewResponse& r) {
           return r.shares + " " + r.balance_amount + " " + r.balance_shares + " " + r.source_amount + " " +
                  r.source_shares;
         });
       },
       "2 6 6 4 4"},
      {"UnDelegationPreview",
       [&] {
         return Got(UnDelegationPreview(*bridge_, p, val, "1"), [](const UnbondingDelegationPreviewResponse& r) {
           return r.amount + " " + r.balance_amount + " " + r.balance_shares + " " + r.source_amount + " " +
                  r.source_shares;
         });
       },
       "1 3 3 4 4"},
      {"GetDelegationsDetail",
       [&] {
         return Got(GetDelegationsDetail(*bridge_, val, p), [](const nlohmann::ordered_json& j) { return j.dump(); });
       },
       nlohmann::ordered_json{{"delegation_addr", p}, {"validator_addr", val}, {"amount", "4"}, {"shares", "4"}}
           .dump()},
      {"GetPosMinerReportForm",
       [&] {
         return Got(GetPosMinerReportForm(*bridge_, val, p), [](const nlohmann::ordered_json& j) {
           return j.is_object() && !j.empty() ? std::string("object") : j.dump();
         });
       },
       "object"},
      {"InfoWithCreator",
       [&] {
         return Got(InfoWithCreator(*bridge_, a, reg.data_hash), [](const FormatInfo& f) {
           return f.datahash + " " + f.title + " type=" + f.resourcetype + " " + f.files.name;
         });
       },
       reg.data_hash + " fix title type=1 root"},
      {"QueryBindInfor",
       [&] {
         return Got(QueryBindInfor(*bridge_, "fixauthor"), [](const std::vector<BindInfo>& rows) {
           std::string out;
           for (const auto& r : rows) out += "[" + r.id + " " + r.intro + " " + r.creator + "]";
           return out;
         });
       },
       "[fixauthor fixauthor intro " + a + "]"},
      {"QueryCopyrightByTxHash",
       [&] {
         return Got(QueryCopyrightByTxHash(*bridge_, complained->txhash), [](const Record& r) {
           return r.complainHash + " " + r.complainAddress + " " + r.accusedAddress + " " + r.complainInfo + " " +
                  r.productor + " " + r.legalNumber + " status=" + r.status + " " + r.complainStatus +
                  (r.complainId.empty() ? " no id" : "") + " " + std::to_string(r.voteExpireSecond);
         });
       },
       reg.data_hash + " " + p + " " + a + " it is mine maker L-1 status=1 0 86400"},
      {"GetComplainList",
       [&] {
         return Got(GetComplainList(*bridge_, p, "1", "1", "10"), [](const Page<Record>& pg) {
           std::string out = "total=" + std::to_string(pg.total);
           for (const auto& r : pg.rows) out += " [" + r.name + " " + r.complainHash + " " + r.complainInfo + "]";
           return out;
         });
       },
       "total=1 [fix title " + reg.data_hash + " it is mine]"},
      {"GetVoteList",
       [&] {
         auto rec = QueryCopyrightByTxHash(*bridge_, complained->txhash);
         if (!rec) return "error: " + rec.error().Text();
         return Got(GetVoteList(*bridge_, rec->complainId), [](const Page<SingleVote>& pg) {
           return "total=" + std::to_string(pg.total) + " rows=" + std::to_string(pg.rows.size());
         });
       },
       "total=0 rows=0"},
      {"GetUnResponseComplain",
       [&] {
         std::string out;
         for (const auto& [k, v] : GetUnResponseComplain(*bridge_, {a, p})) out += "[" + k + " " + v + "]";
         return out;
       },
       std::string(a < p ? "[" + a + " 1][" + p + " 0]" : "[" + p + " 0][" + a + " 1]")},
      {"GetCopyrightList",
       [&] {
         return Got(GetCopyrightList(*bridge_, a, 1, 10), [](const Page<CopyrightListRes>& pg) {
           return "total=" + std::to_string(pg.total) + " rows=" + std::to_string(pg.rows.size());
         });
       },
       "total=0 rows=0"},
      {"QueryCopyrightListAndClassify",
       [&] {
         return Got(QueryCopyrightListAndClassify(*bridge_, a, "0", "1", "10", "0", "0"),
                    [&](const ClassifyAndCopyrightList& l) {
                      auto dirs = nlohmann::json::parse(l.classify_list, nullptr, false);
                      bool one = dirs.is_array() && dirs.size() == 1 && dirs[0].value("classify_name", "") == "fixdir";
                      return "total=" + l.total + (one ? " fixdir" : " dirs=" + l.classify_list) + " [" +
                             l.copyright_list + "]";
                    });
       },
       "total=0 fixdir []"},
      {"QueryCopyrightListAndClassify of the folder",
       [&] {
         return Got(QueryCopyrightListAndClassify(*bridge_, a, dir_uid, "1", "10", "0", "0"),
                    [&](const ClassifyAndCopyrightList& l) {
                      auto res = nlohmann::json::parse(l.copyright_list, nullptr, false);
                      bool one =
                          res.is_array() && res.size() == 1 && res[0].dump().find(reg.data_hash) != std::string::npos;
                      return "total=" + l.total + " [" + l.classify_list + "]" +
                             (one ? " resource" : " resources=" + l.copyright_list);
                    });
       },
       "total=1 [] resource"},
      {"RewardSum",
       [&] {
         auto rs = RewardSum(*bridge_, g.address, val);
         return rs.error ? "error: " + rs.error->Text() : rs.total == "0" || rs.total.empty() ? rs.total : "positive";
       },
       "positive"},
      {"DelegationSum",
       [&] {
         return Got(DelegationSum(*bridge_, p), [](const HeightResult& r) {
           auto j = nlohmann::json::parse(r.result.text, nullptr, false);
           if (!j.is_array() || j.size() != 1) return r.result.text;
           return j[0].value("delegator_address", "") + " " + j[0].value("validator_address", "") + " " +
                  j[0]["balance"].value("amount", "");
         });
       },
       p + " " + val + " 4.000000"},
      {"UnDelegationSum",
       [&] {
         return Got(UnDelegationSum(*bridge_, p), [](const HeightResult& r) {
           auto j = nlohmann::json::parse(r.result.text, nullptr, false);
           if (!j.is_array() || j.size() != 1 || !j[0]["entries"].is_array() || j[0]["entries"].empty()) {
             return r.result.text;
           }
           return j[0].value("delegator_address", "") + " " + j[0].value("validator_address", "") + " " +
                  j[0]["entries"][0].value("balance", "");
         });
       },
       // Base units: the one kqz undelegated.
       p + " " + val + " 1000000"},
      {"GetCopyrightMortgage",
       [&] {
         return Got(GetCopyrightMortgage(*bridge_, "2"), [](const MortgageRageRes& r) {
           return r.status + (r.mortgage_stage.empty() || r.mortgage_amount.empty() ? " incomplete" : " staged");
         });
       },
       "1 staged"},
      {"GetPublisher",
       [&] {
         return Got(GetPublisher(*bridge_, a),
                    [](const Publisher& r) { return r.id + "|" + r.account + "|" + r.intro; });
       },
       "fixauthor|" + a + "|fixauthor intro"},
      {"MySource",
       [&] {
         return Got(MySource(*bridge_, a, "1", "1", "10"), [](const SharedSourcePage& pg) {
           std::string out = "total=" + std::to_string(pg.total);
           for (const auto& r : pg.rows)
             out += " [" + r.datahash + "|" + r.title + "|" + r.resourceType + "|" + r.status + "]";
           return out;
         });
       },
       "total=1 [" + reg.data_hash + "|fix title|1|1]"},
      {"QueryResourceByDataHash",
       [&] {
         return Got(QueryResourceByDataHash(*bridge_, reg.data_hash),
                    [](const ResourceByHash& r) { return r.name + "|" + std::to_string(r.size) + "|" + r.files; });
       },
       "error: 资源不存在"},
      {"GetCopyrightByRawDataHash",
       [&] {
         return Got(GetCopyrightByRawDataHash(*bridge_, reg.origin_data_hash),
                    [](const RouteRecord& r) { return r.status + "|" + r.message + "|" + r.data + "|" + r.total; });
       },
       "1|origindatahash has exist||0"},
      {"GetCopyrightSpace",
       [&] {
         // The route answers the count of the server's today: the publication's day until the
         // chain's midnight passes, then the new day with nothing counted.
         const std::string today = ::chain::util::DayString(
             std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count());
         auto got = Got(GetCopyrightSpace(*bridge_), [](const PublishCount& r) {
           return r.date_str + (r.count >= 1 ? " counted" : " none");
         });
         const std::string want = today == publish_day ? publish_day + " counted" : today + " none";
         return got == want ? std::string("the day's count") : got + " (want " + want + ")";
       },
       "the day's count"},
      {"QueryCopyrightListById",
       [&] {
         return Got(QueryCopyrightListById(*bridge_, "fixauthor", "", "1", "10"), [](const TopPublisherPage& pg) {
           std::string out = "total=" + std::to_string(pg.total);
           for (const auto& r : pg.rows)
             out += " [" + r.datahash + "|" + r.name + "|" + r.creator + "|" + r.resourceType + "]";
           return out;
         });
       },
       "total=1 [" + reg.data_hash + "||" + a + "|1]"},
      {"QueryTopCopyrightListById",
       [&] {
         return Got(QueryTopCopyrightListById(*bridge_, "fixauthor", "10"), [](const std::vector<TopPublisher>& rows) {
           std::string out;
           for (const auto& r : rows) out += " [" + r.datahash + "|" + r.name + "|" + r.creator + "]";
           return out;
         });
       },
       " [" + reg.data_hash + "||" + a + "]"},
      {"QueryCopyrightListByIdOrAccount",
       [&] {
         return Got(QueryCopyrightListByIdOrAccount(*bridge_, "10", a), [](const std::vector<TopPublisher>& rows) {
           std::string out;
           for (const auto& r : rows) out += " [" + r.datahash + "|" + r.name + "|" + r.creator + "]";
           return out;
         });
       },
       " [" + reg.data_hash + "|fix title|" + a + "]"},
      {"QueryNodeInfo",
       [&] {
         return Got(QueryNodeInfo(*bridge_), [](const ValidatorInfor& r) {
           return (r.validator_consaddr.empty() ? "" : "cons|") + r.status + "|" + r.validator_operaddr;
         });
       },
       "cons|1|" + val},
      {"QueryNodeMortgage",
       [&] {
         return Got(QueryNodeMortgage(*bridge_), [](const ValidatorMortgInfor& r) {
           return (r.mortg_amount.empty() ? "none|" : "amount|") + r.status;
         });
       },
       "amount|1"},
      {"QueryTradeList",
       [&] {
         return Got(QueryTradeList(*bridge_, p, "kqz", "", 0, 1, 10), [](const TradeList& t) {
           std::string out = "total=" + t.total;
           for (const auto& r : t.rows) out += " [" + r.tradeType + "|" + r.amount + "|" + r.status + "]";
           return out;
         });
       },
       "total=3 [bonded|5.000000|1] [complain|1.000000|1] [transfer|100.000000|1]"},
      {"AccountIncomeData",
       [&] {
         return Got(AccountIncomeData(*bridge_, a, "10", "1"), [](const AccountIncomeList& r) {
           return std::to_string(r.copyright_data.size()) + "|" + std::to_string(r.share_data.size()) + "|" +
                  std::to_string(r.pos_data.size());
         });
       },
       "10|10|10"},
      {"SupplyTotal",
       [&] {
         return Got(SupplyTotal(*bridge_), [](const HeightResult& r) {
           auto j = nlohmann::json::parse(r.result.text, nullptr, false);
           return j.is_array() && j.size() == 1 ? j[0].value("denom", "") : r.result.text;
         });
       },
       "kqz"},
      {"miner::Info",
       [&] {
         return Got(miner::Info(*bridge_, a, "10"), [](const InfoRes& r) {
           return std::to_string(r.copyright_num) + "|" + r.copyright_income + "|" + r.copyright_sum;
         });
       },
       "1|0|0.000000"},
      {"BankBalances",
       [&] {
         return Got(BankBalances(*bridge_, p), [](const Balances& r) {
           std::string out;
           for (const auto& c : r.coins) out += c.denom + "=" + c.amount + " ";
           return out;
         });
       },
       "kqz=94.000000 "},
      {"GetSensitive",
       [&] {
         return Got(GetSensitive(*bridge_),
                    [](const SensitiveRecord& r) { return r.sensitive_words + "|" + r.status; });
       },
       "personal|1"},
  };
  for (const auto& row : table) {
    std::string got;
    EXPECT_TRUE(Eventually([&] { return (got = row.got()) == row.want; }, 60s))
        << row.call << "\n got: " << got << "\nwant: " << row.want;
  }

  // Answers that follow further transactions: the accused's response, the folder renamed and
  // removed, a trade's detail, and the framework's validator records.
  auto first = QueryCopyrightByTxHash(*bridge_, complained->txhash);
  ASSERT_TRUE(first) << first.error().Text();
  auto answered = CopyRightComplainResponse(*bridge_, reg.data_hash, "1", first->complainId, "made it myself", a,
                                            author.name, author.password);
  ASSERT_TRUE(answered) << answered.error().Text();
  ASSERT_TRUE(WaitTx(answered->txhash));
  ASSERT_TRUE(CreateDir(*bridge_, a, "fixdir2", "0", "0"));
  auto listing = QueryCopyrightListAndClassify(*bridge_, a, "0", "1", "10", "0", "0");
  ASSERT_TRUE(listing) << listing.error().Text();
  std::string uid;
  for (const auto& d : nlohmann::json::parse(listing->classify_list, nullptr, false)) {
    if (d.is_object() && d.value("classify_name", "") == "fixdir2") uid = d["uid"].dump();
  }
  ASSERT_FALSE(uid.empty()) << listing->classify_list;
  auto trades = QueryTradeList(*bridge_, p, "kqz", "", 0, 1, 10);
  ASSERT_TRUE(trades && !trades->rows.empty());
  const ChainTrade trade = trades->rows.back();
  auto node_info = QueryNodeInfo(*bridge_);
  ASSERT_TRUE(node_info) << node_info.error().Text();

  const std::vector<Row> after = {
      {"QueryCopyrightByTxHash after the response",
       [&] {
         return Got(QueryCopyrightByTxHash(*bridge_, complained->txhash),
                    [](const Record& r) { return r.accusedInfo + "|" + r.accusedStatus + "|" + r.accusedIp; });
       },
       "made it myself|1|203.0.113.9"},
      {"ModifyDir",
       [&] {
         return Got(ModifyDir(*bridge_, a, "fixdir2b", uid),
                    [](const RestApi& r) { return r.status + "|" + r.message; });
       },
       "1|"},
      {"DeleteDir",
       [&] {
         return Got(DeleteDir(*bridge_, a, "fixdir2b", uid),
                    [](const RestApi& r) { return r.status + "|" + r.message; });
       },
       "1|"},
      {"GetTradeDetailById",
       [&] {
         return Got(GetTradeDetailById(*bridge_, trade.uid), [](const TxDetailRes& r) {
           return r.txhash + "|" + r.amount + "|" + r.facc + "|" + r.tacc + "|" + r.tradeType + "|" + r.toBalance;
         });
       },
       trade.txhash + "|100|" + g.address + "|" + p + "|transfer|100"},
      {"QueryTopCopyrightList",
       [&] {
         // Which resources lead depends on the purchases of other tests on this node.
         return Got(QueryTopCopyrightList(*bridge_, "10"),
                    [](const std::vector<TopPublisher>&) { return std::string("decoded"); });
       },
       "decoded"},
      {"SearchAuthor",
       [&] {
         return Got(SearchAuthor(*bridge_, "fixauthor", "0", "1", "10"), [](const SearchPage<AuthorRes>& pg) {
           std::string out = "total=" + std::to_string(pg.total);
           for (const auto& r : pg.rows) out += " [" + r.id + "|" + r.intro + "|" + r.downloadNum + "]";
           return out;
         });
       },
       "total=1 [fixauthor|fixauthor intro|0]"},
      {"Resources",
       [&] {
         return Got(Resources(*bridge_, "fix", "0", "1", "10"), [](const ResourcesPage& pg) {
           std::string out = "total=" + std::to_string(pg.total);
           for (const auto& r : pg.res.resources) out += " [" + r.datahash + "|" + r.title + "]";
           return out;
         });
       },
       "total=3 [|ipfs://fixauthor.kqz] [|ipfs://fixplaintiff.kqz] [" + reg.data_hash + "|fix title]"},
      {"QueryValidatorInfor",
       [&] {
         return Got(QueryValidatorInfor(*bridge_, val), [](const HeightResult& r) {
           auto j = nlohmann::json::parse(r.result.text, nullptr, false);
           return j.is_object() ? j.value("operator_address", "") : r.result.text;
         });
       },
       val},
      {"QueryValidatorSignInfor",
       [&] {
         return Got(QueryValidatorSignInfor(*bridge_, node_info->validator_pubaddr), [](const HeightResult& r) {
           auto j = nlohmann::json::parse(r.result.text, nullptr, false);
           return j.is_object() && j.value("address", "").rfind("zulnvalcons", 0) == 0 ? std::string("signing")
                                                                                       : r.result.text;
         });
       },
       "signing"},
      {"QueryAuthorizeInforByConAddr",
       [&] {
         return Got(QueryAuthorizeInforByConAddr(*bridge_, node_info->validator_consaddr),
                    [](const std::string& s) { return s; });
       },
       "0"},
      {"tx::Retry",
       [&] {
         return Got(tx::Retry(*bridge_, answered->txhash), [](const TxReply& r) { return r.txhash + "|" + r.raw_log; });
       },
       answered->txhash + "|"},
      {"GetCopyrightReleaseList",
       [&] {
         return Got(GetCopyrightReleaseList(*bridge_, answered->txhash, 1, 10),
                    [](const Page<CopyrightReleaseRes>& pg) {
                      return "total=" + std::to_string(pg.total) + " rows=" + std::to_string(pg.rows.size());
                    });
       },
       "total=0 rows=0"},
  };
  for (const auto& row : after) {
    std::string got;
    EXPECT_TRUE(Eventually([&] { return (got = row.got()) == row.want; }, 60s))
        << row.call << "\n got: " << got << "\nwant: " << row.want;
  }

  // The edit, the complainant's look-up of the accused's address (refused while the complaint
  // allows none), and an unjail of a validator that is not jailed.
  auto ip = CopyRightIp(*bridge_, p, plaintiff.name, first->complainId, reg.data_hash, p, plaintiff.password);
  auto unjail = UnJailValidator(*bridge_, g.address, val, g.name, g.password);
  const std::vector<Row> later = {
      {"CopyrightQuery after the edit",
       [&] {
         return Got(CopyrightQuery(*bridge_, reg.data_hash),
                    [](const CPQuery& c) { return c.title + "|" + c.price + "|" + c.chargeRate; });
       },
       reg.name + "|3.000000|0.2"},
      {"CopyRightIp",
       [&] {
         return Got(ip, [](const CopyRightIpRes& r) { return r.height + "|" + r.result.creator + "|" + r.result.ip; });
       },
       "error: complain status does not allow query for ip"},
      {"UnJailValidator", [&] { return Got(unjail, [](const TxReply& r) { return r.txhash + "|" + r.raw_log; }); },
       "error: current validator not jail"},
  };
  for (const auto& row : later) EXPECT_EQ(row.got(), row.want) << row.call;

  // A second resource, registered and then removed.
  CreateCopyrightReq gone = reg;
  gone.data_hash = "QmFixGone";
  gone.origin_data_hash = "O-QmFixGone";
  gone.name = "gone title";
  auto made = CreateCopyright(*bridge_, gone);
  ASSERT_TRUE(made) << made.error().Text();
  ASSERT_TRUE(WaitTx(made->txhash));
  ASSERT_TRUE(Eventually([&] { return CopyrightQuery(*bridge_, gone.data_hash).has_value(); }, 60s));
  auto removed = DeleteCopyRightSign(*bridge_, a, gone.data_hash, "10kqz", author.name, author.password);
  ASSERT_TRUE(removed) << removed.error().Text();
  ASSERT_TRUE(WaitTx(removed->txhash));
  // The chain keeps the record, marked as removed.
  std::string after_delete;
  EXPECT_TRUE(Eventually(
      [&] {
        auto q = CopyrightQuery(*bridge_, gone.data_hash);
        after_delete = q ? "status " + q->status : q.error().Text();
        return after_delete == "status 3";
      },
      60s))
      << after_delete;

  EXPECT_EQ(sink_->Text().find(kMarker), std::string::npos) << sink_->Text();
  EXPECT_EQ(ChainLogs().find(kMarker), std::string::npos);
}

}  // namespace
}  // namespace client::chain

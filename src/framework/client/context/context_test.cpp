// The client context's proved store reads against a running engine node whose application keeps
// its state in an IAVL store under a root multistore, over real loopback sockets: the light
// client certifies the header after the queried height and the answer's proof must lead from
// the value (or its absence) to that header's application hash.
#include "framework/client/context/context.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "engine/abci/types/types.h"
#include "engine/lite/client/provider.h"
#include "engine/lite/dbprovider.h"
#include "engine/lite/dynamic_verifier.h"
#include "engine/lite/test_app.h"
#include "engine/rpc/client/http.h"
#include "engine/types/block.h"
#include "framework/baseapp/baseapp.h"
#include "framework/client/flags/flags.h"
#include "framework/store/types/store_key.h"
#include "platform/kv/level_db.h"
#include "platform/kv/mem_db.h"
#include "platform/testing/temp_dir.h"

namespace framework::client::context {
namespace {

using engine::node::testing::Eventually;
using platform::Bytes;

Bytes B(std::string_view s) { return platform::ToBytes(s); }

const std::vector<std::pair<std::string, std::string>> kGenesisPairs = {{"alice", "1"}, {"a/b c%", "escaped"}};

class ProvedQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = platform::kv::LevelDB::Open((appDir_.path / "app").string());
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    auto app = std::make_shared<baseapp::BaseApp>(
        "proved", engine::libs::log::NewNopLogger(), *db,
        [](platform::ByteView) -> platform::Result<types::TxPtr> { return platform::Err("no transactions here"); });
    auto mainKey = store::types::NewKVStoreKey("main");
    app->MountKVStores({{"main", mainKey}});
    app->SetInitChainer([mainKey](types::Context ctx, const engine::abci::types::RequestInitChain& req) {
      for (const auto& [k, v] : kGenesisPairs) ctx.KVStore(*mainKey)->Set(B(k), B(v));
      // The genesis validators stay as they are.
      engine::abci::types::ResponseInitChain res;
      res.Validators = req.Validators;
      return res;
    });
    ASSERT_TRUE(app->LoadLatestVersion(mainKey).has_value());

    auto genesis = engine::node::testing::TestGenesis(1);
    genesis.AppHash = {};  // what a new root multistore reports before its first commit
    chainID_ = genesis.ChainID;
    auto n = engine::lite::testing::StartAppNode(genesis, 1, app);
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    node_ = std::move(*n);
    auto c = RPCClient::New("tcp://" + node_->rpcAddr, "/websocket");
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    client_ = std::shared_ptr<RPCClient>(std::move(*c));
    ASSERT_TRUE(ReachHeight(3));

    ctx_.Client = client_;
    ctx_.NodeURI = "tcp://" + node_->rpcAddr;
    ctx_.ChainID = chainID_;
    ctx_.HomeDir = home_.path.string();
    ctx_.TrustNode = false;
  }

  void TearDown() override {
    node_.reset();
    flags::Settings().Reset();
  }

  int64_t Height() {
    auto st = client_->Status();
    return st ? (*st)->SyncInfo.LatestBlockHeight : 0;
  }
  bool ReachHeight(int64_t h) {
    return Eventually([&] { return Height() >= h; }, std::chrono::seconds(120));
  }

  // The context with a fresh verifier in its home folder.
  CLIContext Verifying() {
    auto v = CreateVerifier(ctx_, 10);
    EXPECT_TRUE(v.has_value()) << v.error().Text();
    EXPECT_TRUE(v.has_value() && *v);
    return ctx_.WithVerifier(v ? *v : nullptr);
  }

  // The node's own proved answer for `key` in store "main" at the latest height.
  engine::abci::types::ResponseQuery ProvedAnswer(std::string_view key) {
    auto r = client_->ABCIQueryWithOptions("/store/main/key", engine::libs::bytes::HexBytes(B(key)),
                                           engine::rpc::client::ABCIQueryOptions{0, true});
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r ? (*r)->Response : engine::abci::types::ResponseQuery{};
  }

  platform::testing::TempDir appDir_;
  platform::testing::TempDir home_;
  std::string chainID_;
  std::unique_ptr<engine::node::testing::TestNode> node_;
  std::shared_ptr<RPCClient> client_;
  CLIContext ctx_;
};

TEST_F(ProvedQueryTest, ProvedReadsReturnPresentValuesAndVerifiedAbsences) {
  auto ctx = Verifying();
  ASSERT_TRUE(ctx.Verifier);
  EXPECT_TRUE(std::filesystem::is_directory(home_.path / chainID_ / ".lite_verifier" / "trust-base.db"));

  for (const auto& [k, v] : kGenesisPairs) {
    auto r = ctx.QueryStore(B(k), "main");
    ASSERT_TRUE(r.has_value()) << k << ": " << r.error().Text();
    EXPECT_EQ(r->value, B(v)) << k;
    EXPECT_GE(r->height, 2) << k;
  }
  auto absent = ctx.QueryStore(B("nobody"), "main");
  ASSERT_TRUE(absent.has_value()) << absent.error().Text();
  EXPECT_TRUE(absent->value.empty());

  // Module paths carry no proof: the application's own answer comes back, never a proof failure.
  auto custom = ctx.Query("custom/none/x");
  ASSERT_FALSE(custom.has_value());
  EXPECT_EQ(custom.error().Text().find("failed to prove"), std::string::npos) << custom.error().Text();
}

TEST_F(ProvedQueryTest, TamperedAnswersFailTheProof) {
  auto ctx = Verifying();
  ASSERT_TRUE(ctx.Verifier);
  const auto present = ProvedAnswer("alice");
  const auto absent = ProvedAnswer("nobody");
  ASSERT_TRUE(present.IsOK()) << present.Log;
  ASSERT_TRUE(absent.IsOK()) << absent.Log;
  ASSERT_EQ(present.Value, B("1"));
  ASSERT_TRUE(absent.Value.empty());
  // The untouched answers pass: what fails below fails for the change alone.
  ASSERT_TRUE(ctx.verifyProof("/store/main/key", present).has_value());
  ASSERT_TRUE(ctx.verifyProof("/store/main/key", absent).has_value());

  struct Case {
    std::string name;
    std::string path;
    std::function<void(engine::abci::types::ResponseQuery&)> edit;
    bool fromAbsent = false;
  };
  const std::vector<Case> cases = {
      {"value changed", "/store/main/key", [](auto& r) { r.Value = B("2"); }},
      {"present key claimed absent", "/store/main/key", [](auto& r) { r.Value.clear(); }},
      {"proof for another key", "/store/main/key", [](auto& r) { r.Key = B("bob"); }},
      {"proof of another store", "/store/other/key", [](auto&) {}},
      {"proof dropped", "/store/main/key", [](auto& r) { r.Proof.reset(); }},
      {"absent key given a value", "/store/main/key", [](auto& r) { r.Value = B("1"); }, true},
      {"absence proof for a present key", "/store/main/key", [](auto& r) { r.Key = B("alice"); }, true},
  };
  for (const auto& c : cases) {
    auto resp = c.fromAbsent ? absent : present;
    c.edit(resp);
    auto r = ctx.verifyProof(c.path, resp);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().Text().starts_with("failed to prove merkle proof: ")) << c.name << ": " << r.error().Text();
    EXPECT_GT(r.error().Text().size(), std::string("failed to prove merkle proof: ").size()) << c.name;
  }

  // The checks before the proof keep their own texts.
  EXPECT_EQ(ctx_.verifyProof("/store/main/key", present).error().Text(),
            "missing valid certifier to verify data from distrusted node");
  EXPECT_EQ(ctx.verifyProof("/custom/main/key", present).error().Text(), "expected format like /store/<storeName>/key");
}

TEST_F(ProvedQueryTest, HeightsBelowTheTrustBaseCannotBeVerified) {
  ASSERT_TRUE(ReachHeight(5));
  // A verifier whose root of trust is the node's commit of height 4.
  auto source = engine::lite::client::NewProvider(chainID_, engine::lite::client::FromRPCClient(client_));
  auto trusted = engine::lite::NewDBProvider("trusted.mem", platform::kv::NewMemDB());
  auto fc4 = source->LatestFullCommit(chainID_, 4, 4);
  ASSERT_TRUE(fc4.has_value()) << fc4.error().Text();
  ASSERT_TRUE(trusted->SaveFullCommit(*fc4).has_value());
  auto ctx = ctx_.WithVerifier(engine::lite::NewDynamicVerifier(chainID_, trusted, source));

  const std::string want2 =
      "the height of base truststore in the light client is higher than height 2. \n"
      "Can't verify blockchain proof at this height. Please set --trust-node to true and try again";
  auto v2 = ctx.Verify(2);
  ASSERT_FALSE(v2.has_value());
  EXPECT_EQ(v2.error().Text(), want2);

  // A read at height 2 needs the header of height 3, which is below the base too.
  auto r = ctx.WithHeight(2).QueryStore(B("alice"), "main");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "the height of base truststore in the light client is higher than height 3. \n"
            "Can't verify blockchain proof at this height. Please set --trust-node to true and try again");

  // Above the base the same verifier vouches.
  auto v5 = ctx.Verify(5);
  ASSERT_TRUE(v5.has_value()) << v5.error().Text();
  EXPECT_EQ((*v5)->Header->Height, 5);
  auto latest = ctx.QueryStore(B("alice"), "main");
  ASSERT_TRUE(latest.has_value()) << latest.error().Text();
  EXPECT_EQ(latest->value, B("1"));
}

TEST_F(ProvedQueryTest, CreateVerifierChecksItsInputsAndMakesItsOwnClient) {
  struct Case {
    std::string name;
    std::function<void(CLIContext&)> edit;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no chain id", [](CLIContext& c) { c.ChainID.clear(); }, "must provide a valid chain ID to create verifier"},
      {"no home", [](CLIContext& c) { c.HomeDir.clear(); }, "must provide a valid home directory to create verifier"},
      {"no client nor address",
       [](CLIContext& c) {
         c.Client.reset();
         c.NodeURI.clear();
       },
       "must provide a valid RPC client or RPC URI to create verifier"},
  };
  for (const auto& c : cases) {
    auto ctx = ctx_;
    c.edit(ctx);
    auto v = CreateVerifier(ctx, 10);
    ASSERT_FALSE(v.has_value()) << c.name;
    EXPECT_EQ(v.error().Text(), c.error) << c.name;
    // A trusting context needs none of them.
    auto trusting = CreateVerifier(ctx.WithTrustNode(true), 10);
    ASSERT_TRUE(trusting.has_value()) << c.name;
    EXPECT_FALSE(*trusting) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(home_.path / chainID_));

  // Only an address: the verifier reaches the node through a client of its own, which it keeps.
  auto onlyURI = ctx_.WithClient(nullptr);
  auto v = CreateVerifier(onlyURI, 10);
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  ASSERT_TRUE(*v);
  EXPECT_TRUE(std::filesystem::is_directory(home_.path / chainID_ / ".lite_verifier"));
  EXPECT_EQ((*v)->ChainID(), chainID_);
  auto sh = ctx_.WithVerifier(*v).Verify(3);
  ASSERT_TRUE(sh.has_value()) << sh.error().Text();
  EXPECT_EQ((*sh)->Header->Height, 3);
}

TEST_F(ProvedQueryTest, CreateVerifierReportsAnUnreachableNode) {
  // Nothing listens on port 1 of the loopback: the verifier's first commit request fails.
  platform::testing::TempDir home;
  auto ctx = ctx_;
  ctx.Client.reset();
  ctx.NodeURI = "tcp://127.0.0.1:1";
  ctx.HomeDir = home.path.string();
  auto v = CreateVerifier(ctx, 10);
  ASSERT_FALSE(v.has_value());
  EXPECT_TRUE(v.error().Text().starts_with("fetching source full commit @ height 1: ")) << v.error().Text();
}

TEST_F(ProvedQueryTest, TheBuilderGivesADistrustingContextAVerifier) {
  auto& s = flags::Settings();
  s.Reset();
  s.Set(flags::FlagNode, "tcp://" + node_->rpcAddr);
  s.Set(flags::FlagChainID, chainID_);
  s.Set(flags::FlagHome, home_.path.string());
  s.Set(flags::FlagTrustNode, "false");
  std::istringstream in;
  auto ctx = NewCLIContextWithInputAndFrom(in, "");
  ASSERT_FALSE(ctx.TrustNode);
  ASSERT_TRUE(ctx.Verifier);
  auto r = ctx.QueryStore(B("alice"), "main");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->value, B("1"));
}

}  // namespace
}  // namespace framework::client::context

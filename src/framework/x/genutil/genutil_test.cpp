// Genesis transactions end to end: a base application with the auth, bank, supply, staking and
// genutil modules on a real LevelDB folder starts a local chain from one funded account and one
// signed create-validator transaction, delivered through the whole ante chain.
#include "framework/x/genutil/genutil.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/config/config.h"
#include "framework/baseapp/baseapp.h"
#include "framework/x/auth/module.h"
#include "framework/x/bank/module.h"
#include "framework/x/staking/keeper/test_common.h"
#include "framework/x/staking/module.h"
#include "framework/x/supply/module.h"
#include "platform/amino/amino.h"
#include "platform/json/node.h"
#include "platform/kv/level_db.h"
#include "platform/testing/temp_dir.h"

namespace framework::x::genutil {
namespace {

namespace ft = framework::types;
using staking::testing::ConsKey;

const platform::amino::Codec& ChainCodec() {
  static const std::unique_ptr<platform::amino::Codec> cdc = [] {
    staking::testing::InitStaking();
    InitCodec();
    auto c = framework::codec::New();
    ft::RegisterCodec(*c);
    auth::types::RegisterCodec(*c);
    auth::vesting::RegisterCodec(*c);
    bank::types::RegisterCodec(*c);
    supply::types::RegisterCodec(*c);
    staking::types::RegisterCodec(*c);
    engine::crypto::cryptoamino::RegisterAmino(*c);
    c->Seal();
    return c;
  }();
  return *cdc;
}

// The chain application's wiring, reduced to the modules genesis needs.
class GenesisApp {
 public:
  GenesisApp() {
    const auto& cdc = ChainCodec();
    auto db = platform::kv::LevelDB::Open(dir_.File("db"));
    if (!db) throw platform::Panic(db.error().Text());
    db_ = *db;
    app = std::make_unique<baseapp::BaseApp>("test", engine::libs::log::NewNopLogger(), db_,
                                             auth::types::DefaultTxDecoder(cdc), std::vector<baseapp::Option>{});
    keys = store::types::NewKVStoreKeys({"main", "acc", "supply", "params", "staking"});
    tkeys = store::types::NewTransientStoreKeys({"transient_params"});
    pk = params::NewKeeper(cdc, keys["params"], tkeys["transient_params"]);
    auto authSpace = pk.Subspace("auth");
    auto bankSpace = pk.Subspace("bank");
    ak = auth::keeper::AccountKeeper(cdc, keys["acc"], authSpace, auth::types::ProtoBaseAccount);
    bk = std::make_shared<bank::keeper::BaseKeeper>(ak, bankSpace, testutil::BlacklistedAddrs());
    sk = std::make_shared<supply::keeper::Keeper>(cdc, keys["supply"], ak, bk, testutil::MaccPerms());
    stakingKeeper.emplace(cdc, keys["staking"], sk, pk.Subspace("staking"), ak);

    auto deliver = [this](const engine::abci::types::RequestDeliverTx& req) { return app->DeliverTx(req); };
    mm = ft::module::NewManager({
        ft::module::NewGenesisOnlyAppModule(std::make_shared<AppModule>(*stakingKeeper, deliver)),
        std::make_shared<auth::AppModule>(ak),
        std::make_shared<bank::AppModule>(bk, ak),
        std::make_shared<supply::AppModule>(sk, ak),
        std::make_shared<staking::AppModule>(*stakingKeeper, ak, sk),
    });
    mm.SetOrderInitGenesis({"staking", "auth", "bank", "supply", "genutil"});
    mm.SetOrderEndBlockers({"staking"});
    mm.RegisterRoutes(app->Router(), app->QueryRouter());
    app->MountKVStores(keys);
    app->MountTransientStores(tkeys);
    app->SetAnteHandler(auth::NewAnteHandler(ak, sk, auth::DefaultSigVerificationGasConsumer));
    app->SetInitChainer([this](ft::Context ctx, const engine::abci::types::RequestInitChain& req) {
      std::string text(req.AppStateBytes.begin(), req.AppStateBytes.end());
      auto node = platform::json::Parse(text);
      if (!node) throw platform::ErrorPanic(node.error());
      ft::module::GenesisMap genesis;
      for (const auto& member : node->children) genesis[member.key] = std::string(member.raw);
      return mm.InitGenesis(ctx, genesis);
    });
    if (auto r = app->LoadLatestVersion(keys["main"]); !r) throw platform::Panic(r.error().Text());
  }
  ~GenesisApp() {
    app.reset();
    (void)db_->Close();
  }

  platform::testing::TempDir dir_;
  std::shared_ptr<platform::kv::LevelDB> db_;
  std::unique_ptr<baseapp::BaseApp> app;
  std::map<std::string, std::shared_ptr<store::types::KVStoreKey>> keys;
  std::map<std::string, std::shared_ptr<store::types::TransientStoreKey>> tkeys;
  params::Keeper pk;
  auth::keeper::AccountKeeper ak;
  std::shared_ptr<bank::keeper::BaseKeeper> bk;
  std::shared_ptr<supply::keeper::Keeper> sk;
  std::optional<staking::keeper::Keeper> stakingKeeper;
  ft::module::Manager mm;
};

// A signed genesis transaction creating the validator of `key` with `stake` of self-delegation.
std::string GenTx(const testutil::TestKey& key, int64_t stake, const std::string& chainID = "copyright",
                  bool corruptSignature = false) {
  ft::ValAddress val(platform::Bytes(key.addr.Bytes().begin(), key.addr.Bytes().end()));
  auto msg = std::make_shared<staking::types::MsgCreateValidator>(staking::types::NewMsgCreateValidator(
      val, ConsKey(7), ft::NewInt64Coin("kqz", stake), staking::types::NewDescription("local", "", "", "", ""),
      staking::types::NewCommissionRates(ft::Dec::NewDecWithPrec(1, 1), ft::Dec::NewDecWithPrec(2, 1),
                                         ft::Dec::NewDecWithPrec(1, 2)),
      ft::Int::NewInt(1)));
  auto tx = testutil::SignedTx({msg}, auth::types::NewStdFee(200000, {}), {{&key, 0, 0}}, "", chainID);
  if (corruptSignature) tx.Signatures[0].Signature[0] ^= 1;
  return ChainCodec().MustMarshalJSON(tx);
}

std::string AppState(const testutil::TestKey& key, int64_t balance, const std::vector<std::string>& gentxs) {
  auth::types::GenesisAccounts accounts{std::make_shared<auth::types::BaseAccount>(
      auth::types::NewBaseAccount(key.addr, testutil::Kqz(balance), nullptr, 0, 0))};
  auto authState = auth::types::NewGenesisState(auth::types::DefaultParams(), accounts);
  std::string list;
  for (size_t i = 0; i < gentxs.size(); ++i) list += (i ? "," : "") + gentxs[i];
  return std::string(R"({"auth":)") + auth::types::ModuleCdc().MustMarshalJSON(authState) +
         R"(,"bank":{"send_enabled":true},"supply":{"supply":[]},"staking":)" +
         staking::AppModuleBasic().DefaultGenesis() + R"(,"genutil":{"gentxs":[)" + list + "]}}";
}

engine::abci::types::ResponseInitChain InitChain(GenesisApp& g, const std::string& appState) {
  engine::abci::types::RequestInitChain req;
  req.ChainId = "copyright";
  req.Time = platform::proto::Time::Unix(1'600'000'000, 0);
  req.AppStateBytes = platform::ToBytes(appState);
  return g.app->InitChain(req);
}

TEST(Genutil, LocalGenesisBondsOneValidator) {
  GenesisApp g;
  testutil::TestKey key(3);
  auto res = InitChain(g, AppState(key, 10'000'000, {GenTx(key, 5'000'000)}));
  ASSERT_EQ(res.Validators.size(), 1u);
  EXPECT_EQ(res.Validators[0].Power, 5);
  EXPECT_EQ(res.Validators[0].PubKey.Type, "ed25519");

  // The validator is bonded in the genesis block's state, and the stake left the account.
  engine::abci::types::RequestBeginBlock begin;
  begin.Header.ChainID = "copyright";
  begin.Header.Height = 1;
  begin.Header.Time = platform::proto::Time::Unix(1'600'000'000, 0);
  (void)g.app->BeginBlock(begin);
  engine::abci::types::RequestEndBlock end;
  end.Height = 1;
  auto endRes = g.app->EndBlock(end);
  EXPECT_TRUE(endRes.ValidatorUpdates.empty());
  (void)g.app->Commit();

  engine::abci::types::RequestQuery q;
  q.Path = "custom/staking/validators";
  q.Data = platform::ToBytes(R"({"Page":"1","Limit":"0","Status":"bonded"})");
  auto answer = g.app->Query(q);
  ASSERT_EQ(answer.Code, 0u) << answer.Log;
  const std::string text(answer.Value.begin(), answer.Value.end());
  EXPECT_NE(text.find("\"moniker\": \"local\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"tokens\": \"5\""), std::string::npos) << text;  // whole standard units
}

TEST(Genutil, RefusedGenesisTransactionStopsTheChain) {
  GenesisApp g;
  testutil::TestKey key(4);
  EXPECT_THROW(InitChain(g, AppState(key, 10'000'000, {GenTx(key, 5'000'000, "copyright", true)})), platform::Panic);
}

TEST(Genutil, ValidateGenesisEntries) {
  staking::testing::InitStaking();
  (void)ChainCodec();
  testutil::TestKey key(5);
  const std::string good = GenTx(key, 1'000'000);
  struct Case {
    std::vector<std::string> txs;
    std::string error;
  };
  // The genesis codec knows the staking and auth types; a delegation stands for any other message.
  ft::MsgPtr delegate = std::make_shared<staking::types::MsgDelegate>(staking::types::NewMsgDelegate(
      key.addr, ft::ValAddress(platform::Bytes(20, 1)), ft::NewInt64Coin("kqz", 1)));
  auto send = ChainCodec().MustMarshalJSON(
      testutil::SignedTx({delegate}, auth::types::NewStdFee(1, {}), {{&key, 0, 0}}));
  auto two = ChainCodec().MustMarshalJSON(
      testutil::SignedTx({delegate, delegate}, auth::types::NewStdFee(1, {}), {{&key, 0, 0}}));
  const Case cases[] = {
      {{}, ""},
      {{good}, ""},
      {{two}, "must provide genesis StdTx with exactly 1 CreateValidator message"},
      {{send}, "genesis transaction 0 does not contain a MsgCreateValidator"},
      {{good, send}, "genesis transaction 1 does not contain a MsgCreateValidator"},
  };
  for (const auto& c : cases) {
    GenesisState state{std::vector<RawTx>{}};
    for (const auto& t : c.txs) state.GenTxs->push_back(RawTx{t});
    auto r = ValidateGenesis(state);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
  EXPECT_EQ(AppModuleBasic().DefaultGenesis(), R"({"gentxs":[]})");
  EXPECT_TRUE(GetGenesisStateFromAppState(ModuleCdc(), {}).GenTxs == std::nullopt);
  EXPECT_FALSE(AppModuleBasic().ValidateGenesis(R"({"gentxs":[{"type":"nope"}]})"));
}

TEST(Genutil, NodeValidatorFilesAreMadeOnce) {
  platform::testing::TempDir dir;
  engine::config::Config config = engine::config::DefaultConfig();
  config.SetRoot(dir.path.string());
  // A first start makes the configuration folder before it makes the files.
  std::filesystem::create_directories(dir.File("config"));
  auto first = InitializeNodeValidatorFiles(config);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->nodeID.size(), 40u);
  ASSERT_TRUE(first->valPubKey);
  EXPECT_TRUE(std::filesystem::exists(config.NodeKeyFile()));
  EXPECT_TRUE(std::filesystem::exists(config.PrivValidatorKeyFile()));
  EXPECT_TRUE(std::filesystem::exists(config.PrivValidatorStateFile()));
  auto second = InitializeNodeValidatorFiles(config);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->nodeID, first->nodeID);
  EXPECT_TRUE(second->valPubKey->Equals(*first->valPubKey));
}

}  // namespace
}  // namespace framework::x::genutil

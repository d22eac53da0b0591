// Test and benchmark support: a base application on a real LevelDB folder with the params, auth,
// bank and supply modules wired as the chain application wires them (stores, keepers, module
// manager, ante chain, transaction decoder). Included by tests and benchmarks only.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/abci/types/types.h"
#include "engine/libs/log/logger.h"
#include "framework/baseapp/baseapp.h"
#include "framework/store/types/store_key.h"
#include "framework/types/module/module.h"
#include "framework/x/auth/module.h"
#include "framework/x/bank/module.h"
#include "framework/x/params/keeper.h"
#include "framework/x/supply/module.h"
#include "framework/x/testutil/chain_fixture.h"
#include "platform/json/node.h"
#include "platform/kv/level_db.h"

namespace framework::x::testutil {

class TestApp {
 public:
  explicit TestApp(const std::vector<baseapp::Option>& options = {}) {
    InitModules();
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("zuln_app_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    std::filesystem::remove_all(dir_);
    auto db = platform::kv::LevelDB::Open(dir_.string());
    if (!db) throw platform::Panic(db.error().Text());
    db_ = *db;
    const auto& cdc = AppCodec();
    app = std::make_unique<baseapp::BaseApp>("test", engine::libs::log::NewNopLogger(), db_,
                                             auth::types::DefaultTxDecoder(cdc), options);
    keys = store::types::NewKVStoreKeys({"main", "acc", "supply", "params"});
    tkeys = store::types::NewTransientStoreKeys({"transient_params"});

    pk = params::NewKeeper(cdc, keys["params"], tkeys["transient_params"]);
    auto authSpace = pk.Subspace("auth");
    auto bankSpace = pk.Subspace("bank");
    for (const char* other : {"staking", "distribution", "slashing"}) (void)pk.Subspace(other);
    ak = auth::keeper::AccountKeeper(cdc, keys["acc"], authSpace, auth::types::ProtoBaseAccount);
    bk = std::make_shared<bank::keeper::BaseKeeper>(ak, bankSpace, BlacklistedAddrs());
    sk = std::make_shared<supply::keeper::Keeper>(cdc, keys["supply"], ak, bk, MaccPerms());

    mm = framework::types::module::NewManager({
        std::make_shared<auth::AppModule>(ak),
        std::make_shared<bank::AppModule>(bk, ak),
        std::make_shared<supply::AppModule>(sk, ak),
    });
    mm.SetOrderInitGenesis({"auth", "bank", "supply"});
    mm.RegisterRoutes(app->Router(), app->QueryRouter());

    app->MountKVStores(keys);
    app->MountTransientStores(tkeys);
    app->SetAnteHandler(auth::NewAnteHandler(ak, sk, auth::DefaultSigVerificationGasConsumer));
    app->SetInitChainer([this](framework::types::Context ctx, const engine::abci::types::RequestInitChain& req) {
      std::string text(req.AppStateBytes.begin(), req.AppStateBytes.end());
      auto node = platform::json::Parse(text);
      if (!node) throw platform::ErrorPanic(node.error());
      framework::types::module::GenesisMap genesis;
      for (const auto& member : node->children) genesis[member.key] = std::string(member.raw);
      return mm.InitGenesis(ctx, genesis);
    });
    if (auto r = app->LoadLatestVersion(keys["main"]); !r) throw platform::Panic(r.error().Text());
  }
  ~TestApp() {
    app.reset();
    (void)db_->Close();
    std::filesystem::remove_all(dir_);
  }

  // The genesis state of the three modules with the given accounts (in base units of "kqz").
  static std::string Genesis(const std::vector<std::pair<ft::AccAddress, int64_t>>& balances, bool sendEnabled = true) {
    auth::types::GenesisAccounts accounts;
    uint64_t n = 0;
    for (const auto& [addr, amount] : balances) {
      accounts.push_back(std::make_shared<auth::types::BaseAccount>(
          auth::types::NewBaseAccount(addr, Kqz(amount), nullptr, n++, 0)));
    }
    auto authState = auth::types::NewGenesisState(auth::types::DefaultParams(), accounts);
    return std::string(R"({"auth":)") + auth::types::ModuleCdc().MustMarshalJSON(authState) +
           R"(,"bank":{"send_enabled":)" + (sendEnabled ? "true" : "false") + R"(},"supply":{"supply":[]}})";
  }

  // Starts the chain from `appState` and commits block 1 (whose state holds the genesis).
  void InitChain(const std::string& appState, const std::string& chainID = "copyright") {
    engine::abci::types::RequestInitChain req;
    req.ChainId = chainID;
    req.AppStateBytes = platform::ToBytes(appState);
    (void)app->InitChain(req);
    BeginBlock(1, 1'600'000'000, chainID);
    EndBlockAndCommit(1);
  }

  // Begins block `height` at `time` seconds.
  void BeginBlock(int64_t height, int64_t time = 1'600'000'000, const std::string& chainID = "copyright") {
    engine::abci::types::RequestBeginBlock req;
    req.Header.ChainID = chainID;
    req.Header.Height = height;
    req.Header.Time = platform::proto::Time::Unix(time, 0);
    (void)app->BeginBlock(req);
  }
  void EndBlockAndCommit(int64_t height) {
    engine::abci::types::RequestEndBlock req;
    req.Height = height;
    (void)app->EndBlock(req);
    (void)app->Commit();
  }

  platform::Bytes Encode(const auth::types::StdTx& tx) const {
    auto bz = auth::types::DefaultTxEncoder(AppCodec())(std::make_shared<auth::types::StdTx>(tx));
    if (!bz) throw platform::Panic(bz.error().Text());
    return *bz;
  }
  engine::abci::types::ResponseDeliverTx Deliver(const auth::types::StdTx& tx) {
    engine::abci::types::RequestDeliverTx req;
    req.Tx = Encode(tx);
    return app->DeliverTx(req);
  }
  engine::abci::types::ResponseCheckTx Check(const auth::types::StdTx& tx, bool recheck = false) {
    engine::abci::types::RequestCheckTx req;
    req.Tx = Encode(tx);
    req.Type = recheck ? engine::abci::types::CheckTxType::Recheck : engine::abci::types::CheckTxType::New;
    return app->CheckTx(req);
  }
  engine::abci::types::ResponseQuery Query(const std::string& path, const std::string& data) {
    engine::abci::types::RequestQuery req;
    req.Path = path;
    req.Data = platform::ToBytes(data);
    return app->Query(req);
  }

  std::unique_ptr<baseapp::BaseApp> app;
  std::map<std::string, std::shared_ptr<store::types::KVStoreKey>> keys;
  std::map<std::string, std::shared_ptr<store::types::TransientStoreKey>> tkeys;
  params::Keeper pk;
  auth::keeper::AccountKeeper ak;
  std::shared_ptr<bank::keeper::BaseKeeper> bk;
  std::shared_ptr<supply::keeper::Keeper> sk;
  framework::types::module::Manager mm;

 private:
  std::filesystem::path dir_;
  std::shared_ptr<platform::kv::LevelDB> db_;
};

}  // namespace framework::x::testutil

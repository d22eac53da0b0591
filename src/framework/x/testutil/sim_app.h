// Test support for the simulations: a base application on a real LevelDB folder with the params,
// auth, bank, supply, staking, distribution and slashing modules wired as the chain application
// wires them (staking hooks to distribution and slashing, begin and end blockers, ante chain),
// simulation accounts with secp256k1 keys, and the supply invariant. Included by tests only.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/crypto/secp256k1/secp256k1.h"
#include "engine/libs/log/logger.h"
#include "framework/baseapp/baseapp.h"
#include "framework/x/distribution/module.h"
#include "framework/x/distribution/types/msgs.h"
#include "framework/x/simulation/simulation.h"
#include "framework/x/slashing/module.h"
#include "framework/x/slashing/types/types.h"
#include "framework/x/staking/module.h"
#include "framework/x/staking/types/codec.h"
#include "framework/x/staking/types/errors.h"
#include "framework/x/supply/internal/keeper/keeper.h"
#include "framework/x/testutil/test_app.h"
#include "platform/kv/level_db.h"

namespace framework::x::testutil {

// The start-up registrations of the three staking-side modules, once.
inline void InitSimModules() {
  static const bool done = [] {
    InitModules();
    staking::types::InitCodec();
    staking::types::RegisterErrors();
    distribution::types::InitCodec();
    distribution::types::RegisterErrors();
    slashing::types::InitCodec();
    slashing::types::RegisterErrors();
    return true;
  }();
  (void)done;
}

// The application codec with the staking, distribution and slashing records too.
inline const platform::amino::Codec& SimCodec() {
  static const std::unique_ptr<platform::amino::Codec> cdc = [] {
    InitSimModules();
    auto c = framework::codec::New();
    framework::types::RegisterCodec(*c);
    auth::types::RegisterCodec(*c);
    auth::vesting::RegisterCodec(*c);
    bank::types::RegisterCodec(*c);
    supply::types::RegisterCodec(*c);
    staking::types::RegisterCodec(*c);
    distribution::types::RegisterCodec(*c);
    slashing::types::RegisterCodec(*c);
    engine::crypto::cryptoamino::RegisterAmino(*c);
    c->Seal();
    return c;
  }();
  return *cdc;
}

// n simulation accounts with secp256k1 keys made from the seeds 1..n.
inline std::vector<simulation::Account> SimAccounts(int n) {
  std::vector<simulation::Account> out;
  for (int i = 1; i <= n; ++i) {
    std::array<uint8_t, 32> k{};
    k.fill(static_cast<uint8_t>(i));
    simulation::Account a;
    a.PrivKey = std::make_shared<engine::crypto::secp256k1::PrivKeySecp256k1>(k);
    a.PubKey = a.PrivKey->PubKey();
    auto addr = a.PubKey->Address();
    a.Address = ft::AccAddress(platform::Bytes(addr.begin(), addr.end()));
    out.push_back(std::move(a));
  }
  return out;
}

class SimApp {
 public:
  SimApp() {
    InitSimModules();
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("zuln_simapp_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    std::filesystem::remove_all(dir_);
    auto db = platform::kv::LevelDB::Open(dir_.string());
    if (!db) throw platform::Panic(db.error().Text());
    db_ = *db;
    const auto& cdc = SimCodec();
    app = std::make_unique<baseapp::BaseApp>("simulation", engine::libs::log::NewNopLogger(), db_,
                                             auth::types::DefaultTxDecoder(cdc));
    keys = store::types::NewKVStoreKeys({"main", "acc", "staking", "supply", "distribution", "slashing", "params"});
    tkeys = store::types::NewTransientStoreKeys({"transient_params"});

    pk = params::NewKeeper(cdc, keys["params"], tkeys["transient_params"]);
    ak = auth::keeper::AccountKeeper(cdc, keys["acc"], pk.Subspace("auth"), auth::types::ProtoBaseAccount);
    bk = std::make_shared<bank::keeper::BaseKeeper>(ak, pk.Subspace("bank"), BlacklistedAddrs());
    supplyKeeper = std::make_shared<supply::keeper::Keeper>(cdc, keys["supply"], ak, bk, MaccPerms());
    stakingKeeper = std::make_shared<staking::keeper::Keeper>(cdc, keys["staking"], supplyKeeper,
                                                              pk.Subspace("staking"), ak);
    distrKeeper = std::make_shared<distribution::keeper::Keeper>(keys["distribution"], pk.Subspace("distribution"),
                                                                 *stakingKeeper, supplyKeeper, "fee_collector",
                                                                 BlacklistedAddrs());
    slashingKeeper = std::make_shared<slashing::keeper::Keeper>(cdc, keys["slashing"], *stakingKeeper,
                                                                pk.Subspace("slashing"));
    stakingKeeper->SetHooks(staking::types::NewMultiStakingHooks({distrKeeper->Hooks(), slashingKeeper->Hooks()}));

    mm = framework::types::module::NewManager({
        std::make_shared<auth::AppModule>(ak),
        std::make_shared<bank::AppModule>(bk, ak),
        std::make_shared<supply::AppModule>(supplyKeeper, ak),
        std::make_shared<distribution::AppModule>(*distrKeeper),
        std::make_shared<slashing::AppModule>(*slashingKeeper, *stakingKeeper),
        std::make_shared<staking::AppModule>(*stakingKeeper, ak, supplyKeeper),
    });
    mm.SetOrderBeginBlockers({"distribution", "slashing"});
    mm.SetOrderEndBlockers({"staking", "distribution"});
    mm.SetOrderInitGenesis({"distribution", "staking", "auth", "bank", "slashing", "supply"});
    mm.RegisterRoutes(app->Router(), app->QueryRouter());

    app->MountKVStores(keys);
    app->MountTransientStores(tkeys);
    app->SetAnteHandler(auth::NewAnteHandler(ak, supplyKeeper, auth::DefaultSigVerificationGasConsumer));
    app->SetInitChainer([this](framework::types::Context ctx, const engine::abci::types::RequestInitChain& req) {
      std::string text(req.AppStateBytes.begin(), req.AppStateBytes.end());
      auto node = platform::json::Parse(text);
      if (!node) throw platform::ErrorPanic(node.error());
      framework::types::module::GenesisMap genesis;
      for (const auto& member : node->children) genesis[member.key] = std::string(member.raw);
      return mm.InitGenesis(ctx, genesis);
    });
    app->SetBeginBlocker([this](framework::types::Context ctx, const engine::abci::types::RequestBeginBlock& req) {
      return mm.BeginBlock(ctx, req);
    });
    app->SetEndBlocker([this](framework::types::Context ctx, const engine::abci::types::RequestEndBlock& req) {
      return mm.EndBlock(ctx, req);
    });
    if (auto r = app->LoadLatestVersion(keys["main"]); !r) throw platform::Panic(r.error().Text());
  }
  ~SimApp() {
    app.reset();
    (void)db_->Close();
    std::filesystem::remove_all(dir_);
  }
  SimApp(const SimApp&) = delete;
  SimApp& operator=(const SimApp&) = delete;

  // The application state: the accounts with `coins` base units of "kqz" each, bank sending on,
  // the supply counted from the accounts, and the given module sections (default ones where a
  // module has none; the distribution default names the first account as community account).
  static std::string Genesis(const std::vector<simulation::Account>& accounts, int64_t coins,
                             std::map<std::string, std::string> sections) {
    auth::types::GenesisAccounts accs;
    uint64_t n = 0;
    for (const auto& a : accounts) {
      accs.push_back(std::make_shared<auth::types::BaseAccount>(
          auth::types::NewBaseAccount(a.Address, Kqz(coins), nullptr, n++, 0)));
    }
    const auto& cdc = SimCodec();
    sections["auth"] = cdc.MustMarshalJSON(auth::types::NewGenesisState(auth::types::DefaultParams(), accs));
    sections.try_emplace("bank", R"({"send_enabled":true})");
    sections.try_emplace("supply", R"({"supply":[]})");
    if (!sections.contains("distribution")) {
      auto d = distribution::DefaultGenesisState();
      d.Params.CommunityAccount = accounts.front().Address.String();
      sections["distribution"] = distribution::MarshalGenesis(d);
    }
    sections.try_emplace("staking", cdc.MustMarshalJSON(staking::types::DefaultGenesisState()));
    sections.try_emplace("slashing", cdc.MustMarshalJSON(slashing::types::DefaultGenesisState()));
    std::string out = "{";
    for (const auto& [name, raw] : sections) out += (out.size() > 1 ? "," : "") + ("\"" + name + "\":") + raw;
    return out + "}";
  }

  // Starts the chain and commits block 1.
  void InitChain(const std::string& appState, const std::string& chainID = "simulation") {
    engine::abci::types::RequestInitChain req;
    req.ChainId = chainID;
    req.AppStateBytes = platform::ToBytes(appState);
    (void)app->InitChain(req);
    engine::abci::types::RequestBeginBlock begin;
    begin.Header.ChainID = chainID;
    begin.Header.Height = 1;
    begin.Header.Time = platform::proto::Time::Unix(1'600'000'000 - 5, 0);
    (void)app->BeginBlock(begin);
    engine::abci::types::RequestEndBlock end;
    end.Height = 1;
    (void)app->EndBlock(end);
    (void)app->Commit();
  }

  // The supply invariant: the total supply equals the sum of all account balances.
  platform::Result<void> SupplyInvariant(const framework::types::Context& ctx) const {
    auto [msg, broken] = supply::keeper::TotalSupply(supplyKeeper)(ctx);
    if (broken) return platform::Err(msg);
    return {};
  }

  std::unique_ptr<baseapp::BaseApp> app;
  std::map<std::string, std::shared_ptr<store::types::KVStoreKey>> keys;
  std::map<std::string, std::shared_ptr<store::types::TransientStoreKey>> tkeys;
  params::Keeper pk;
  auth::keeper::AccountKeeper ak;
  std::shared_ptr<bank::keeper::BaseKeeper> bk;
  std::shared_ptr<supply::keeper::Keeper> supplyKeeper;
  std::shared_ptr<staking::keeper::Keeper> stakingKeeper;
  std::shared_ptr<distribution::keeper::Keeper> distrKeeper;
  std::shared_ptr<slashing::keeper::Keeper> slashingKeeper;
  framework::types::module::Manager mm;

 private:
  std::filesystem::path dir_;
  std::shared_ptr<platform::kv::LevelDB> db_;
};

}  // namespace framework::x::testutil

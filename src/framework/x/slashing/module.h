// The slashing module as the module manager mounts it: codec, genesis, the unjail route, the
// querier and the liveness check at the start of every block (after distribution's).
#pragma once

#include <string>

#include "framework/types/module/module.h"
#include "framework/x/module_base.h"
#include "framework/x/slashing/genesis.h"
#include "framework/x/slashing/keeper/keeper.h"

namespace framework::x::slashing {

namespace module = framework::types::module;

class AppModuleBasic : public ServerModuleBasic {
 public:
  std::string Name() const override { return types::ModuleName; }
  // MsgUnjail.
  void RegisterCodec(module::Codec& cdc) const override { types::RegisterCodec(cdc); }
  module::RawJSON DefaultGenesis() const override { return MarshalGenesis(types::DefaultGenesisState()); }
  // "failed to unmarshal slashing genesis state: <error>", then the genesis bounds.
  platform::Result<void> ValidateGenesis(const module::RawJSON& bz) const override;
  // The three reads and the unjail transaction.
  void RegisterRESTRoutes(const module::CLIContext& ctx, platform::http::Router& rtr) const override;
  // "slashing signing-info", "slashing params"; "slashing unjail".
  module::Command GetQueryCmd(module::Codec& cdc) const override;
  module::Command GetTxCmd(module::Codec& cdc) const override;
};

class AppModule final : public AppModuleWith<AppModuleBasic> {
 public:
  // The staking keeper must outlive the module (see the keeper).
  AppModule(keeper::Keeper k, const staking::keeper::Keeper& stakingKeeper)
      : keeper_(std::move(k)), stakingKeeper_(&stakingKeeper) {}

  std::string Route() const override { return types::RouterKey; }
  framework::types::Handler NewHandler() override { return keeper::NewHandler(keeper_); }
  std::string QuerierRoute() const override { return types::QuerierRoute; }
  framework::types::Querier NewQuerierHandler() override { return keeper::NewQuerier(keeper_); }
  void RegisterInvariants(module::InvariantRegistry&) override {}
  // Decodes the section (raising on a decoding error) and loads it.
  module::ValidatorUpdates InitGenesis(framework::types::Context ctx, const module::RawJSON& data) override;
  module::RawJSON ExportGenesis(framework::types::Context ctx) override;
  void BeginBlock(framework::types::Context ctx, const engine::abci::types::RequestBeginBlock& req) override {
    keeper::BeginBlocker(ctx, req, keeper_);
  }

 private:
  keeper::Keeper keeper_;
  const staking::keeper::Keeper* stakingKeeper_;
};

}  // namespace framework::x::slashing

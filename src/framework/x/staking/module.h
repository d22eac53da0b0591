// The staking module as the module manager drives it: name and routes, the handler and querier,
// genesis, the end-of-block validator-set update, and the four invariants (built, registered
// only when an invariant registry asks).
#pragma once

#include <memory>

#include "framework/types/module/module.h"
#include "framework/x/module_base.h"
#include "framework/x/staking/genesis.h"
#include "framework/x/staking/keeper/keeper.h"
#include "framework/x/staking/types/codec.h"

namespace framework::x::staking {

namespace module = framework::types::module;

class AppModuleBasic : public ServerModuleBasic {
 public:
  std::string Name() const override { return types::ModuleName; }
  void RegisterCodec(module::Codec& cdc) const override { types::RegisterCodec(cdc); }
  module::RawJSON DefaultGenesis() const override;
  // "failed to unmarshal staking genesis state: <error>", then the genesis checks.
  platform::Result<void> ValidateGenesis(const module::RawJSON& bz) const override;
  // The eighteen read routes, then delegate, undelegate and redelegate.
  void RegisterRESTRoutes(const module::CLIContext& ctx, platform::http::Router& rtr) const override;
  // The "staking" query and transaction groups (mounted nowhere in this system).
  module::Command GetQueryCmd(module::Codec& cdc) const override;
  module::Command GetTxCmd(module::Codec& cdc) const override;
};

class AppModule final : public AppModuleWith<AppModuleBasic> {
 public:
  AppModule(keeper::Keeper k, auth::keeper::AccountKeeper accountKeeper,
            std::shared_ptr<const supply::keeper::Keeper> supplyKeeper)
      : keeper_(std::move(k)), accountKeeper_(std::move(accountKeeper)), supplyKeeper_(std::move(supplyKeeper)) {}

  std::string Route() const override { return types::RouterKey; }
  framework::types::Handler NewHandler() override;
  std::string QuerierRoute() const override { return types::QuerierRoute; }
  framework::types::Querier NewQuerierHandler() override;
  void RegisterInvariants(module::InvariantRegistry& ir) override;
  // Decodes the section (raising on a decoding error) and loads it.
  module::ValidatorUpdates InitGenesis(framework::types::Context ctx, const module::RawJSON& data) override;
  module::RawJSON ExportGenesis(framework::types::Context ctx) override;
  void BeginBlock(framework::types::Context ctx, const engine::abci::types::RequestBeginBlock&) override {
    keeper_.TrackHistoricalInfo(ctx);
  }
  module::ValidatorUpdates EndBlock(framework::types::Context ctx, const engine::abci::types::RequestEndBlock&) override {
    return keeper_.BlockValidatorUpdates(ctx);
  }

 private:
  keeper::Keeper keeper_;
  auth::keeper::AccountKeeper accountKeeper_;
  std::shared_ptr<const supply::keeper::Keeper> supplyKeeper_;
};

// The invariants, each a (message, broken) pair built with FormatInvariant.
module::Invariant ModuleAccountInvariants(keeper::Keeper k);
module::Invariant NonNegativePowerInvariant(keeper::Keeper k);
module::Invariant PositiveDelegationInvariant(keeper::Keeper k);
module::Invariant DelegatorSharesInvariant(keeper::Keeper k);
void RegisterInvariants(module::InvariantRegistry& ir, const keeper::Keeper& k);

}  // namespace framework::x::staking

// The supply module's face in the module manager: codec registrations, the genesis of the total
// supply (computed from the accounts when the genesis list is empty) and the "supply" query
// route. Its REST routes come with the REST server: the registration hook mounts nothing yet.
#pragma once

#include <memory>

#include "framework/x/auth/keeper/keeper.h"
#include "framework/x/module_base.h"
#include "framework/x/supply/internal/keeper/keeper.h"
#include "framework/x/supply/internal/types/types.h"

namespace framework::x::supply {

namespace module = framework::types::module;
using keeper::Keeper;

// Stores the genesis list as the total, or, when it is empty, the sum of every account's coins.
void InitGenesis(const framework::types::Context& ctx, const Keeper& k, const auth::keeper::AccountKeeper& ak,
                 const types::GenesisState& data);
types::GenesisState ExportGenesis(const framework::types::Context& ctx, const Keeper& k);

class AppModuleBasic : public ServerModuleBasic {
 public:
  std::string Name() const override { return types::ModuleName; }
  void RegisterCodec(module::Codec& cdc) const override { types::RegisterCodec(cdc); }
  module::RawJSON DefaultGenesis() const override;
  // "failed to unmarshal supply genesis state: <error>", then the total's validity.
  platform::Result<void> ValidateGenesis(const module::RawJSON& bz) const override;
  // GET /supply/total and /supply/total/{denom}.
  void RegisterRESTRoutes(const module::CLIContext& ctx, platform::http::Router& rtr) const override;
};

class AppModule final : public AppModuleWith<AppModuleBasic> {
 public:
  AppModule(std::shared_ptr<const Keeper> keeper, auth::keeper::AccountKeeper ak)
      : keeper_(std::move(keeper)), ak_(std::move(ak)) {}

  void RegisterInvariants(module::InvariantRegistry& ir) override { keeper::RegisterInvariants(ir, keeper_); }
  // The route is named but no message uses it.
  std::string Route() const override { return types::RouterKey; }
  framework::types::Handler NewHandler() override { return {}; }
  std::string QuerierRoute() const override { return types::QuerierRoute; }
  framework::types::Querier NewQuerierHandler() override { return keeper::NewQuerier(keeper_); }
  // A section that does not decode raises.
  module::ValidatorUpdates InitGenesis(framework::types::Context ctx, const module::RawJSON& data) override;
  module::RawJSON ExportGenesis(framework::types::Context ctx) override;

 private:
  std::shared_ptr<const Keeper> keeper_;
  auth::keeper::AccountKeeper ak_;
};

}  // namespace framework::x::supply

// The distribution module as the module manager mounts it: codec, genesis, message and query
// routes, invariants and the begin-block allocation.
#pragma once

#include <string>

#include "framework/types/module/module.h"
#include "framework/x/distribution/genesis.h"
#include "framework/x/distribution/keeper/keeper.h"
#include "framework/x/module_base.h"

namespace framework::x::distribution {

namespace module = framework::types::module;

class AppModuleBasic : public ServerModuleBasic {
 public:
  std::string Name() const override { return dt::ModuleName; }
  // The three transaction messages and the community-pool spend proposal.
  void RegisterCodec(module::Codec& cdc) const override;
  module::RawJSON DefaultGenesis() const override { return MarshalGenesis(DefaultGenesisState()); }
  // "failed to unmarshal distribution genesis state: <error>", then the genesis checks.
  platform::Result<void> ValidateGenesis(const module::RawJSON& bz) const override;
  // The eight reads and the five writes, on the query route "distribution".
  void RegisterRESTRoutes(const module::CLIContext& ctx, platform::http::Router& rtr) const override;
  // The query and transaction groups "distribution" (nothing in this system mounts them).
  module::Command GetQueryCmd(module::Codec& cdc) const override;
  module::Command GetTxCmd(module::Codec& cdc) const override;
};

class AppModule final : public AppModuleWith<AppModuleBasic> {
 public:
  explicit AppModule(keeper::Keeper k) : keeper_(std::move(k)) {}

  std::string Route() const override { return dt::RouterKey; }
  framework::types::Handler NewHandler() override;
  std::string QuerierRoute() const override { return dt::QuerierRoute; }
  framework::types::Querier NewQuerierHandler() override;
  void RegisterInvariants(module::InvariantRegistry& ir) override;
  // Decodes the section (raising on a decoding error) and loads it.
  module::ValidatorUpdates InitGenesis(framework::types::Context ctx, const module::RawJSON& data) override;
  module::RawJSON ExportGenesis(framework::types::Context ctx) override;
  void BeginBlock(framework::types::Context ctx, const engine::abci::types::RequestBeginBlock& req) override;
  module::ValidatorUpdates EndBlock(framework::types::Context, const engine::abci::types::RequestEndBlock&) override {
    return {};
  }

 private:
  keeper::Keeper keeper_;
};

}  // namespace framework::x::distribution

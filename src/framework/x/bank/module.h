// The bank module: its handler of MsgSend and MsgMultiSend (refusing transfers while sending is
// off and transfers to blacklisted module addresses), its genesis (the send-enabled flag) and its
// place in the module manager. The REST routes come with the REST server: the registration hook
// is in place and mounts nothing yet.
#pragma once

#include <memory>

#include "framework/types/module/module.h"
#include "framework/x/auth/keeper/keeper.h"
#include "framework/x/bank/internal/keeper/keeper.h"
#include "framework/x/bank/internal/types/types.h"
#include "framework/x/module_base.h"

namespace framework::x::bank {

using keeper::BaseKeeper;
using keeper::Keeper;
namespace module = framework::types::module;

// Each message gets a fresh event manager, so the result carries only its own events.
framework::types::Handler NewHandler(std::shared_ptr<const Keeper> k);

class AppModuleBasic : public ServerModuleBasic {
 public:
  std::string Name() const override { return types::ModuleName; }
  void RegisterCodec(module::Codec& cdc) const override { types::RegisterCodec(cdc); }
  // {"send_enabled":true}
  module::RawJSON DefaultGenesis() const override;
  // "failed to unmarshal bank genesis state: <error>" for JSON that does not decode.
  platform::Result<void> ValidateGenesis(const module::RawJSON& bz) const override;
  // The transfer, balance and signed-transfer routes.
  void RegisterRESTRoutes(const module::CLIContext& ctx, platform::http::Router& rtr) const override;
  // "bank send".
  module::Command GetTxCmd(module::Codec& cdc) const override;
};

class AppModule final : public AppModuleWith<AppModuleBasic> {
 public:
  AppModule(std::shared_ptr<const Keeper> keeper, auth::keeper::AccountKeeper accountKeeper)
      : keeper_(std::move(keeper)), accountKeeper_(std::move(accountKeeper)) {}

  void RegisterInvariants(module::InvariantRegistry& ir) override { keeper::RegisterInvariants(ir, accountKeeper_); }
  std::string Route() const override { return types::RouterKey; }
  framework::types::Handler NewHandler() override { return bank::NewHandler(keeper_); }
  std::string QuerierRoute() const override { return types::QuerierRoute; }
  framework::types::Querier NewQuerierHandler() override { return keeper::NewQuerier(keeper_); }
  // Decodes the section (a section that does not decode raises) and writes the flag.
  module::ValidatorUpdates InitGenesis(framework::types::Context ctx, const module::RawJSON& data) override;
  module::RawJSON ExportGenesis(framework::types::Context ctx) override;

 private:
  std::shared_ptr<const Keeper> keeper_;
  auth::keeper::AccountKeeper accountKeeper_;
};

}  // namespace framework::x::bank

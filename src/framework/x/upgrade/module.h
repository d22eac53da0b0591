// The upgrade module's basic form. The application does not mount the module; the basic form
// stands in the simulation application's module list, and its REST routes are mounted nowhere.
#pragma once

#include "framework/x/module_base.h"
#include "framework/x/upgrade/types/types.h"

namespace framework::x::upgrade {

using types::ModuleName;

class AppModuleBasic final : public ServerModuleBasic {
 public:
  std::string Name() const override { return ModuleName; }
  void RegisterCodec(framework::types::module::Codec& cdc) const override { types::RegisterCodec(cdc); }
  // The module keeps no genesis: "{}", and any bytes pass.
  framework::types::module::RawJSON DefaultGenesis() const override { return "{}"; }
  platform::Result<void> ValidateGenesis(const framework::types::module::RawJSON&) const override { return {}; }
  // The two query routes and the two proposal routes of rest::RegisterRoutes.
  void RegisterRESTRoutes(const framework::types::module::CLIContext& ctx, platform::http::Router& r) const override;
  // The query group "upgrade" on the querier route "upgrade"; the transaction group "upgrade",
  // which holds no command (the proposal command goes to the governance commands instead).
  framework::types::module::Command GetQueryCmd(framework::types::module::Codec& cdc) const override;
  framework::types::module::Command GetTxCmd(framework::types::module::Codec& cdc) const override;
};

}  // namespace framework::x::upgrade

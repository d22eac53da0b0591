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
  // The two query routes of rest::RegisterQueryRoutes. The two proposal routes need the unsigned
  // transaction writer and are not built yet.
  void RegisterRESTRoutes(const framework::types::module::CLIContext& ctx, platform::http::Router& r) const override;
};

}  // namespace framework::x::upgrade

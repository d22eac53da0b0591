// The minting module's basic form. The application does not mount the module; the basic form
// stands in the simulation application's module list, and its REST routes are mounted nowhere.
#pragma once

#include "framework/x/mint/types/types.h"
#include "framework/x/module_base.h"

namespace framework::x::mint {

using types::ModuleName;

class AppModuleBasic final : public ServerModuleBasic {
 public:
  std::string Name() const override { return ModuleName; }
  // The module registers no type.
  void RegisterCodec(framework::types::module::Codec&) const override {}
  framework::types::module::RawJSON DefaultGenesis() const override;
  // "failed to unmarshal mint genesis state: <error>", then types::ValidateGenesis.
  platform::Result<void> ValidateGenesis(const framework::types::module::RawJSON& bz) const override;
  // The three query routes of rest::RegisterRoutes.
  void RegisterRESTRoutes(const framework::types::module::CLIContext& ctx, platform::http::Router& r) const override;
  // No transaction commands; the query group "mint".
  framework::types::module::Command GetTxCmd(framework::types::module::Codec&) const override { return nullptr; }
  framework::types::module::Command GetQueryCmd(framework::types::module::Codec& cdc) const override;
};

}  // namespace framework::x::mint

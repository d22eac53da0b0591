// The evidence module's basic form. The application does not mount the module; the basic form
// stands in the simulation application's module list with an empty list of evidence handlers,
// and its REST routes are mounted nowhere.
#pragma once

#include "framework/x/evidence/types/types.h"
#include "framework/x/module_base.h"

namespace framework::x::evidence {

using types::ModuleName;

class AppModuleBasic final : public ServerModuleBasic {
 public:
  std::string Name() const override { return ModuleName; }
  void RegisterCodec(framework::types::module::Codec& cdc) const override { types::RegisterCodec(cdc); }
  framework::types::module::RawJSON DefaultGenesis() const override;
  // "failed to unmarshal evidence genesis state: <error>", then types::Validate.
  platform::Result<void> ValidateGenesis(const framework::types::module::RawJSON& bz) const override;
  // The three query routes of rest::RegisterRoutes (the list of evidence handlers is empty).
  void RegisterRESTRoutes(const framework::types::module::CLIContext& ctx, platform::http::Router& r) const override;
};

}  // namespace framework::x::evidence

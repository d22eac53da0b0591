// The governance module's basic form: name, codec, genesis and the "/gov/" REST routes with the
// proposal kinds other modules plug in. The chain application does not mount the module (its
// list of module basics leaves it out); only the simulation application's module list holds it.
#pragma once

#include <string>
#include <vector>

#include "framework/x/gov/client/proposal_handler.h"
#include "framework/x/module_base.h"

namespace framework::x::gov {

namespace module = framework::types::module;

class AppModuleBasic : public ServerModuleBasic {
 public:
  explicit AppModuleBasic(std::vector<client::ProposalHandler> proposalHandlers = {})
      : proposalHandlers_(std::move(proposalHandlers)) {}

  std::string Name() const override { return types::ModuleName; }
  void RegisterCodec(module::Codec& cdc) const override { types::RegisterCodec(cdc); }
  // The default genesis as the module codec's Amino JSON.
  module::RawJSON DefaultGenesis() const override;
  // "failed to unmarshal gov genesis state: <error>" (the error kept as the cause), then the
  // genesis checks.
  platform::Result<void> ValidateGenesis(const module::RawJSON& bz) const override;
  // Each proposal handler's route built with `ctx`, in order, then the module's routes.
  void RegisterRESTRoutes(const module::CLIContext& ctx, platform::http::Router& rtr) const override;
  // The "gov" query group on the querier route "gov".
  module::Command GetQueryCmd(module::Codec& cdc) const override;
  // The "gov" transaction group; each proposal handler's command, in order, under
  // "submit-proposal".
  module::Command GetTxCmd(module::Codec& cdc) const override;

  const std::vector<client::ProposalHandler>& ProposalHandlers() const { return proposalHandlers_; }

 private:
  std::vector<client::ProposalHandler> proposalHandlers_;
};

inline AppModuleBasic NewAppModuleBasic(std::vector<client::ProposalHandler> proposalHandlers) {
  return AppModuleBasic(std::move(proposalHandlers));
}

}  // namespace framework::x::gov

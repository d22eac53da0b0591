// The evidence module's basic form. The application does not mount the module; the basic form
// stands in the simulation application's module list with an empty list of evidence handlers,
// and its REST routes are mounted nowhere.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "framework/x/evidence/types/types.h"
#include "platform/http/handler.h"
#include "framework/x/module_base.h"

namespace framework::x::evidence {

using types::ModuleName;

// A kind of evidence's submission command and REST route.
struct EvidenceRESTHandler {
  std::string SubRoute;
  platform::http::Handler Handler;
};
struct EvidenceHandler {
  std::function<framework::types::module::Command(framework::types::module::Codec&)> CLIHandler;
  std::function<EvidenceRESTHandler(const framework::types::module::CLIContext&)> RESTHandler;
};

class AppModuleBasic final : public ServerModuleBasic {
 public:
  explicit AppModuleBasic(std::vector<EvidenceHandler> evidenceHandlers = {})
      : evidenceHandlers_(std::move(evidenceHandlers)) {}

  std::string Name() const override { return ModuleName; }
  void RegisterCodec(framework::types::module::Codec& cdc) const override { types::RegisterCodec(cdc); }
  framework::types::module::RawJSON DefaultGenesis() const override;
  // "failed to unmarshal evidence genesis state: <error>", then types::Validate.
  platform::Result<void> ValidateGenesis(const framework::types::module::RawJSON& bz) const override;
  // Each handler's route is built (in list order; this system mounts none of them), then the
  // three query routes of rest::RegisterRoutes.
  void RegisterRESTRoutes(const framework::types::module::CLIContext& ctx, platform::http::Router& r) const override;
  // The group "evidence"; the handlers' commands go under its "submit" command.
  framework::types::module::Command GetTxCmd(framework::types::module::Codec& cdc) const override;
  // The query command "evidence" on the querier route "evidence".
  framework::types::module::Command GetQueryCmd(framework::types::module::Codec& cdc) const override;

  const std::vector<EvidenceHandler>& EvidenceHandlers() const { return evidenceHandlers_; }

 private:
  std::vector<EvidenceHandler> evidenceHandlers_;
};

}  // namespace framework::x::evidence

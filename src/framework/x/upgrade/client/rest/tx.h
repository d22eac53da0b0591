// The upgrade module's two proposal routes: POST "/upgrade/plan" and "/upgrade/cancel" answer the
// unsigned transaction of a software-upgrade or cancel proposal; they never sign or send. Nothing
// mounts them in this system. Handlers keep their own copy of the client context.
#pragma once

#include <string>

#include "framework/client/context/context.h"
#include "framework/types/coin_amino.h"
#include "framework/types/rest/rest.h"
#include "framework/x/gov/client/rest/rest.h"
#include "platform/http/router.h"

namespace framework::x::upgrade::rest {

struct PlanRequest {
  framework::types::rest::BaseReq BaseReq;
  std::string Title;
  std::string Description;
  framework::types::Coins Deposit;
  std::string UpgradeName;
  int64_t UpgradeHeight = 0;
  std::string UpgradeTime;
  std::string UpgradeInfo;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using R = PlanRequest;
    return a::Fields("rest.PlanRequest", a::Field(1, "base_req", &R::BaseReq), a::Field(2, "title", &R::Title),
                     a::Field(3, "description", &R::Description), a::Field(4, "deposit", &R::Deposit),
                     a::Field(5, "upgrade_name", &R::UpgradeName), a::Field(6, "upgrade_height", &R::UpgradeHeight),
                     a::Field(7, "upgrade_time", &R::UpgradeTime), a::Field(8, "upgrade_info", &R::UpgradeInfo));
  }
};

struct CancelRequest {
  framework::types::rest::BaseReq BaseReq;
  std::string Title;
  std::string Description;
  framework::types::Coins Deposit;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using R = CancelRequest;
    return a::Fields("rest.CancelRequest", a::Field(1, "base_req", &R::BaseReq), a::Field(2, "title", &R::Title),
                     a::Field(3, "description", &R::Description), a::Field(4, "deposit", &R::Deposit));
  }
};

// The two query routes, then the two proposal routes.
void RegisterRoutes(const framework::client::context::CLIContext& cliCtx, platform::http::Router& r);
void RegisterTxRoutes(const framework::client::context::CLIContext& cliCtx, platform::http::Router& r);
// The governance sub-route "upgrade" served by the "/upgrade/plan" handler.
gov::client::rest::ProposalRESTHandler ProposalRESTHandler(const framework::client::context::CLIContext& cliCtx);

}  // namespace framework::x::upgrade::rest

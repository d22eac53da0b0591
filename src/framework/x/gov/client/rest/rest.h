// The governance module's REST routes under "/gov/": nine reads (parameters, proposals, one
// proposal, its proposer, deposits, tally, votes), the POST routes of the proposal kinds that other
// modules plug in, and three writes answering an unsigned transaction (a text proposal, a
// deposit, a vote). The chain application does not mount the governance module, so nothing
// registers these routes in the running program; they are complete for an application that does.
//
// Handlers keep their own copy of the client context given at registration and no state between
// requests; any number run at once.
#pragma once

#include <string>
#include <vector>

#include "framework/client/context/context.h"
#include "framework/types/coin_amino.h"
#include "framework/types/rest/rest.h"
#include "framework/x/gov/types/types.h"
#include "platform/http/handler.h"
#include "platform/http/router.h"

namespace framework::x::gov::client::rest {

using framework::client::context::CLIContext;

// The path variables of the routes.
inline constexpr const char* RestParamsType = "type";
inline constexpr const char* RestProposalID = "proposal-id";
inline constexpr const char* RestDepositor = "depositor";
inline constexpr const char* RestVoter = "voter";
inline constexpr const char* RestProposalStatus = "status";

// A proposal kind's POST route, served at "/gov/proposals/" + SubRoute.
struct ProposalRESTHandler {
  std::string SubRoute;
  platform::http::Handler Handler;
};

struct PostProposalReq {
  framework::types::rest::BaseReq BaseReq_;
  std::string Title;
  std::string Description;
  std::string ProposalType;
  framework::types::AccAddress Proposer;
  framework::types::Coins InitialDeposit;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using R = PostProposalReq;
    return a::Fields("rest.PostProposalReq", a::Field(1, "base_req", &R::BaseReq_), a::Field(2, "title", &R::Title),
                     a::Field(3, "description", &R::Description), a::Field(4, "proposal_type", &R::ProposalType),
                     a::Field(5, "proposer", &R::Proposer), a::Field(6, "initial_deposit", &R::InitialDeposit));
  }
};

struct DepositReq {
  framework::types::rest::BaseReq BaseReq_;
  framework::types::AccAddress Depositor;
  framework::types::Coins Amount;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("rest.DepositReq", a::Field(1, "base_req", &DepositReq::BaseReq_),
                     a::Field(2, "depositor", &DepositReq::Depositor), a::Field(3, "amount", &DepositReq::Amount));
  }
};

struct VoteReq {
  framework::types::rest::BaseReq BaseReq_;
  framework::types::AccAddress Voter;
  std::string Option;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("rest.VoteReq", a::Field(1, "base_req", &VoteReq::BaseReq_), a::Field(2, "voter", &VoteReq::Voter),
                     a::Field(3, "option", &VoteReq::Option));
  }
};

// The query routes, then a sub-router on "/gov/proposals" with each proposal handler (in order)
// and the three transaction routes.
void RegisterRoutes(const CLIContext& cliCtx, platform::http::Router& r, const std::vector<ProposalRESTHandler>& phs);
void registerQueryRoutes(const CLIContext& cliCtx, platform::http::Router& r);
void registerTxRoutes(const CLIContext& cliCtx, platform::http::Router& r, const std::vector<ProposalRESTHandler>& phs);

}  // namespace framework::x::gov::client::rest

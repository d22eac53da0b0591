// The community-pool-spend proposal route that the governance REST routes mount under
// "/gov/proposals/community_pool_spend": it answers the unsigned transaction of the proposal and
// never signs or sends. Nothing mounts it in this system.
#pragma once

#include <string>

#include "framework/client/context/context.h"
#include "framework/types/coin_amino.h"
#include "framework/types/rest/rest.h"
#include "framework/x/gov/client/rest/rest.h"

namespace framework::x::distribution::client::rest {

// "amount" and "deposit" are coins in base units; the base request's fees are standard coins.
struct CommunityPoolSpendProposalReq {
  framework::types::rest::BaseReq BaseReq;
  std::string Title;
  std::string Description;
  framework::types::AccAddress Recipient;
  framework::types::Coins Amount;
  framework::types::AccAddress Proposer;
  framework::types::Coins Deposit;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using R = CommunityPoolSpendProposalReq;
    return a::Fields("rest.CommunityPoolSpendProposalReq", a::Field(1, "base_req", &R::BaseReq),
                     a::Field(2, "title", &R::Title), a::Field(3, "description", &R::Description),
                     a::Field(4, "recipient", &R::Recipient), a::Field(5, "amount", &R::Amount),
                     a::Field(6, "proposer", &R::Proposer), a::Field(7, "deposit", &R::Deposit));
  }
};

gov::client::rest::ProposalRESTHandler ProposalRESTHandler(const framework::client::context::CLIContext& cliCtx);

}  // namespace framework::x::distribution::client::rest

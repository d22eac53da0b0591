// The parameter-change proposal's client side: the "param-change" command, the "param_change"
// proposal route and the pair of both that the governance client mounts. Nothing in this system
// mounts them; the pair is built at start.
#pragma once

#include <istream>
#include <string>
#include <vector>

#include "framework/client/context/context.h"
#include "framework/client/flags/flags.h"
#include "framework/types/coin_amino.h"
#include "framework/types/rest/rest.h"
#include "framework/x/gov/client/proposal_handler.h"
#include "framework/x/params/types/proposal.h"

namespace framework::x::params::client {

// The REST body; "changes" values are raw JSON, "deposit" coins in base units.
struct ParamChangeProposalReq {
  framework::types::rest::BaseReq BaseReq;
  std::string Title;
  std::string Description;
  std::vector<types::ParamChangeJSON> Changes;
  framework::types::AccAddress Proposer;
  framework::types::Coins Deposit;
};

// "param-change [proposal-file]".
framework::client::flags::Command GetCmdSubmitProposal(const platform::amino::Codec& cdc);
// The command's run step: the file's proposal with the context's from address as proposer; the
// file's and the message's errors come before anything is sent.
platform::Result<void> RunSubmitProposal(const platform::amino::Codec& cdc, std::istream& input,
                                         const std::string& path);
gov::client::rest::ProposalRESTHandler ProposalRESTHandler(const framework::client::context::CLIContext& cliCtx);

// The pair built at start by InitProposalHandler; before that call it is empty.
const gov::client::ProposalHandler& ProposalHandler();
// Builds the pair once; later calls do nothing.
void InitProposalHandler();

}  // namespace framework::x::params::client

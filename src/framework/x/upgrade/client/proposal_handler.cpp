#include "framework/x/upgrade/client/proposal_handler.h"

#include <mutex>

#include "framework/x/upgrade/client/cli/cli.h"
#include "framework/x/upgrade/client/rest/tx.h"

namespace framework::x::upgrade::client {

namespace {
std::once_flag gOnce;
gov::client::ProposalHandler gHandler;  // written once under gOnce, then only read
}  // namespace

const gov::client::ProposalHandler& ProposalHandler() { return gHandler; }

void InitProposalHandler() {
  std::call_once(gOnce, [] {
    gHandler = gov::client::NewProposalHandler(
        [](framework::types::module::Codec& cdc) { return cli::GetCmdSubmitUpgradeProposal(cdc); },
        [](const framework::client::context::CLIContext& ctx) { return rest::ProposalRESTHandler(ctx); });
  });
}

}  // namespace framework::x::upgrade::client

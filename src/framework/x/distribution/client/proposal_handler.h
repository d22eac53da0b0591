// The distribution client's proposal handler pair: the community-pool-spend command and the
// "community_pool_spend" proposal route, which the governance client mounts under its proposals.
#pragma once

#include "framework/x/gov/client/proposal_handler.h"

namespace framework::x::distribution::client {

// The pair built at start by InitProposalHandler; before that call it is empty.
const gov::client::ProposalHandler& ProposalHandler();
// Builds the pair once; later calls do nothing.
void InitProposalHandler();

}  // namespace framework::x::distribution::client

// The upgrade client's proposal handler pair: the software-upgrade command and the "upgrade"
// proposal route, which the governance client mounts under its proposals.
#pragma once

#include "framework/x/gov/client/proposal_handler.h"

namespace framework::x::upgrade::client {

// The pair built at start by InitProposalHandler; before that call it is empty.
const gov::client::ProposalHandler& ProposalHandler();
// Builds the pair once; later calls do nothing.
void InitProposalHandler();

}  // namespace framework::x::upgrade::client

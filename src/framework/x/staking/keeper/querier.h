// The staking querier of the route "staking": validators, delegations, unbonding delegations,
// redelegations, pools, parameters, totals, previews and details, answered as indented JSON.
#pragma once

#include "framework/types/tx_msg.h"
#include "framework/x/staking/keeper/keeper.h"

namespace framework::x::staking::keeper {

// The querier keeps its own copy of the keeper. Route names are compared exactly; elements of
// the path after the route are ignored.
framework::types::Querier NewQuerier(Keeper k);

}  // namespace framework::x::staking::keeper

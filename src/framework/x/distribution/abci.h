// The distribution module's begin-block step: the fees of the previous block go to the reward
// accounting (from the second block on), and this block's proposer is kept for the next one.
#pragma once

#include "engine/abci/types/types.h"
#include "framework/x/distribution/keeper/keeper.h"

namespace framework::x::distribution {

void BeginBlocker(const framework::types::Context& ctx, const engine::abci::types::RequestBeginBlock& req,
                  const keeper::Keeper& k);

}  // namespace framework::x::distribution

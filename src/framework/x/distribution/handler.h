// The distribution message handler: each message runs its keeper operation and reports the
// keeper's event followed by one "message" event naming the sender.
#pragma once

#include "framework/types/tx_msg.h"
#include "framework/x/distribution/keeper/keeper.h"

namespace framework::x::distribution {

framework::types::Handler NewHandler(keeper::Keeper k);

}  // namespace framework::x::distribution

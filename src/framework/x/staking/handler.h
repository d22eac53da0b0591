// The staking message handler: the five staking messages with their state checks, keeper calls
// and events. Each message runs with a fresh event manager, so its result carries only its own
// events (those of the coin movements it caused, then its two events).
#pragma once

#include <string>

#include "framework/types/tx_msg.h"
#include "framework/x/staking/keeper/keeper.h"

namespace framework::x::staking {

// The handler keeps its own copy of the keeper (copies share the cache and hooks).
framework::types::Handler NewHandler(keeper::Keeper k);

// The completion time as RFC 3339 with whole seconds ("Z" for UTC).
std::string CompletionTimeText(const types::Time& t);
// The length-prefixed binary time: {1: seconds, 2: nanoseconds}, zeros left out. Raises for a
// time outside years 1 to 9999.
platform::Bytes CompletionTimeData(const types::Time& t);

}  // namespace framework::x::staking

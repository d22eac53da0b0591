// The log of the chain event index code (the chain module's log, `block.log`).
//
// The node sets it once at start (to the file at `LogfilePath` or to the console, at the level
// it chooses); until then, and in tests that set nothing, lines go nowhere. Any thread may log
// and replace it.
#pragma once

#include "engine/libs/log/logger.h"

namespace chain::db {

// The current index log; never null.
engine::libs::log::LoggerPtr IndexLog();
// Replaces the index log (null restores the silent one).
void SetIndexLog(engine::libs::log::LoggerPtr logger);

}  // namespace chain::db

// Sortable time text for time-ordered store keys.
#pragma once

#include <string>

#include "platform/gotext/time.h"

namespace framework::types {

// "YYYY-MM-DDTHH:MM:SS.nnnnnnnnn" of the instant in UTC, whatever zone `t` is shown in: 29 bytes
// for the years 0 to 9999, and bytewise order is time order. Pure; any thread.
std::string FormatTimeBytes(const platform::gotext::Time& t);

}  // namespace framework::types

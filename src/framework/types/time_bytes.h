// Sortable time text for time-ordered store keys.
#pragma once

#include <chrono>
#include <string>

namespace framework::types {

// "YYYY-MM-DDTHH:MM:SS.nnnnnnnnn" of the instant in UTC: 29 bytes for the years 0 to 9999, and
// bytewise order is time order.
std::string FormatTimeBytes(std::chrono::sys_time<std::chrono::nanoseconds> t);

}  // namespace framework::types

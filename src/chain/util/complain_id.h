// Complaint ids.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace chain::util {

// 32 lower-case hexadecimal digits: MD5 of the account text followed by the current Unix time in
// nanoseconds as decimal text.
std::string CreateComplainId(std::string_view account);
// As above at the given time, for callers that fix the clock.
std::string CreateComplainIdAt(std::string_view account, int64_t unixNanos);

}  // namespace chain::util

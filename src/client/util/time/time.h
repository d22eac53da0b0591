// Time texts of the client.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/error.h"

namespace client::util::time {

// Reads "YYYY-MM-DD hh:mm:ss" (two digits for every field but the year) in the fixed zone
// UTC+8 ("CST") and answers Unix seconds. Anything else, or a date that does not exist, is an
// error.
platform::Result<int64_t> ParseStr2TimeStamp(std::string_view text);

}  // namespace client::util::time

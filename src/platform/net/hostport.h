// Splitting "host:port" texts the way the original runtime does, for every layer that names
// peers by such texts.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"

namespace platform::net {

// "[v6]:port" or "host:port" into host and port (brackets removed; neither part is checked).
// Errors read "address X: missing port in address", "address X: too many colons in address",
// "address X: missing ']' in address", "address X: unexpected '[' in address" and
// "address X: unexpected ']' in address".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

}  // namespace platform::net

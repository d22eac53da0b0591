// This machine's public IPv4 address, as public IP-echo web services see it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace chain::util {

// The echo services asked when the node's settings name none.
const std::vector<std::string>& DefaultOuterIPEndpoints();

// Asks each endpoint in order (GET, `timeout` for the whole exchange) and takes the first answer
// that is not empty and splits on "." into exactly four parts, each part trimmed of white space;
// "..." (four empty parts) when none does. Blocks the calling thread; any thread.
std::string GetOuterIP(const std::vector<std::string>& endpoints,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace chain::util

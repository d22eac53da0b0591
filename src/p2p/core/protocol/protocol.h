// Protocol identifiers ("/ipfs/id/1.0.0") and their conversion to and from texts.
#pragma once

#include <string>
#include <vector>

namespace p2p::core::protocol {

using ID = std::string;

// The same texts, in the same order, in a new list.
inline std::vector<ID> ConvertFromStrings(const std::vector<std::string>& ids) { return {ids.begin(), ids.end()}; }
inline std::vector<std::string> ConvertToStrings(const std::vector<ID>& ids) { return {ids.begin(), ids.end()}; }

}  // namespace p2p::core::protocol

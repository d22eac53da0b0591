// The stored form of a block's events and results, as the end block writes them into
// `block_events`, read back for the replay.
//
// `events` is a JSON array of {"type": text, "attributes": [{"key": b64, "value": b64}]}, keys
// and values in standard Base64 with padding ("type" and "attributes" may be left out; a null
// key or value reads as empty). `status` is a JSON object from transaction hash to 1 (success)
// or 0 (failure). Anything else is refused with an error; the decoders never crash on any
// input and allocate only as the input grows. Pure functions.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace chain::db::blockchain {

struct StoredEvent {
  std::string type;
  std::vector<std::pair<std::string, std::string>> attributes;  // key, value (bytes as text)
};

platform::Result<std::vector<StoredEvent>> DecodeEvents(std::string_view json);
platform::Result<std::map<std::string, int64_t>> DecodeStatus(std::string_view json);

// The attributes as a table from key to value; a later equal key wins.
std::map<std::string, std::string> ArrayToMap(const StoredEvent& e);
// The value of the first attribute named exactly "error", or "".
std::string FindError(const StoredEvent& e);

}  // namespace chain::db::blockchain

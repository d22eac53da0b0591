// The generic request body {"Data": {key: text, ...}} of the chain REST routes that take loose
// parameters.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace chain::node::types {

struct PostParams {
  std::map<std::string, std::string> Data;
  // The value under `key`; empty text when the key is absent.
  std::string Get(std::string_view key) const {
    auto it = Data.find(std::string(key));
    return it == Data.end() ? std::string() : it->second;
  }
};

// Reads the body as the standard JSON decoder does: the member "Data" matched without regard to
// case, other members ignored, null as no entries; a value that is not text is an error naming
// its key.
platform::Result<PostParams> ParsePostParams(std::string_view body);

}  // namespace chain::node::types

// Dotted keys into a generic JSON map: "Datastore.StorageMax" names the member StorageMax of
// the member Datastore. There is no escape for a "." inside a member name.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "platform/error.h"

namespace ipfs::repo::common {

// The value at `key`. Errors: "%s key is not a map" (a level above is not an object),
// "%s key has no attributes" (a member is missing); %s the parts walked so far, joined by ".".
platform::Result<nlohmann::ordered_json> MapGetKV(const nlohmann::ordered_json& m,
                                                  const std::string& key);
// Sets the value at `key`, making missing or null levels empty objects. Error:
// "%s key is not a map".
platform::Result<void> MapSetKV(nlohmann::ordered_json& m, const std::string& key,
                                nlohmann::ordered_json value);

}  // namespace ipfs::repo::common

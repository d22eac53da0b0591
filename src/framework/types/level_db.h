// The opener of the application's key-value database.
#pragma once

#include <memory>
#include <string_view>

#include "platform/error.h"

namespace platform::kv {
class LevelDB;
}

namespace framework::types {

// Opens, creating when missing, the LevelDB database `name` kept in the folder `<dir>/<name>.db`.
// A failure to open (another process holding the folder, for instance) is the error
// "couldn't create db: " followed by the store's own text. Any thread.
platform::Result<std::shared_ptr<platform::kv::LevelDB>> NewLevelDB(std::string_view name,
                                                                    std::string_view dir);

}  // namespace framework::types

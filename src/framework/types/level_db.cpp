#include "framework/types/level_db.h"

#include "platform/kv/level_db.h"

namespace framework::types {

platform::Result<std::shared_ptr<platform::kv::LevelDB>> NewLevelDB(std::string_view name,
                                                                    std::string_view dir) {
  // The store reports a failed open as an error value, never by throwing past us; a throw from
  // the file system layer below is turned into the same error.
  try {
    auto db = platform::kv::NewGoLevelDB(name, dir);
    if (!db) return platform::Err("couldn't create db: " + db.error().Text());
    return std::move(*db);
  } catch (const std::exception& e) {
    return platform::Err(std::string("couldn't create db: ") + e.what());
  }
}

}  // namespace framework::types

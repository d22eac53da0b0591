#include "platform/kv/db.h"

#include "platform/kv/level_db.h"
#include "platform/kv/mem_db.h"

namespace platform::kv {

Result<std::shared_ptr<DB>> NewDB(std::string_view name, std::string_view backend,
                                  std::string_view dir) {
  if (backend == kGoLevelDBBackend) {
    auto db = NewGoLevelDB(name, dir);
    if (!db) return Err(db.error());
    return std::shared_ptr<DB>(std::move(*db));
  }
  if (backend == kMemDBBackend) return std::shared_ptr<DB>(NewMemDB());
  return Err("unknown db_backend " + std::string(backend));
}

}  // namespace platform::kv

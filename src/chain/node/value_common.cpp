#include "chain/node/value_common.h"

#include "chain/db/blockchain/writers.h"

namespace chain::node::detail {

platform::Result<void> ExecLogged(platform::sql::Database& bl, const platform::sql::SqlText& stmt,
                                  const framework::types::Logger& log, const char* what) {
  auto r = bl.Exec(stmt);
  if (r) return {};
  if (what != nullptr) log->Error(what, {"err", r.error().Text()});
  // The replay's writers draw the same line between the two kinds of failure.
  if (db::blockchain::writers::IsFileFailure(r.error())) return platform::Err(r.error());
  return {};
}

}  // namespace chain::node::detail

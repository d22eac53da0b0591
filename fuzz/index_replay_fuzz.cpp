// Stored `block_events` rows replayed into the chain event index: the fuzzer's bytes are split
// into the `events` and `status` texts of one row (at the first NUL), which the decoders read and
// the replay then runs on an in-memory index. Whatever the row holds, the replay must log and
// skip what it cannot read; it must never crash or fail with anything but a file failure.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "chain/db/blockchain/events.h"
#include "chain/db/blockchain/replay.h"
#include "chain/db/blockchain/tables.h"
#include "chain/db/index_dbs.h"
#include "platform/sql/orm.h"

namespace {

namespace bc = chain::db::blockchain;
namespace sql = platform::sql;

sql::Database& Index() {
  static std::unique_ptr<sql::Database> db = [] {
    auto d = sql::Database::Open(":memory:");
    if (!d || !chain::db::SyncAllTables(**d, false)) std::abort();
    return std::move(*d);
  }();
  return *db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t cut = in.find('\0');
  std::string events(in.substr(0, cut));
  std::string status(cut == std::string_view::npos ? "{}" : in.substr(cut + 1));
  if (auto ev = bc::DecodeEvents(events)) {
    for (const auto& e : *ev) (void)bc::ArrayToMap(e), (void)bc::FindError(e);
  }
  (void)bc::DecodeStatus(status);

  sql::Database& db = Index();
  bc::ReplayEnv env;
  env.blockTime = 1609646400;
  env.nowText = [] { return std::string("2021-01-03 12:00:00"); };
  env.balance = [](std::string_view) { return std::string("1.000000"); };
  // Every input starts from the same empty index: the transaction is always rolled back.
  (void)db.Transaction([&]() -> platform::Result<void> {
    bc::BlockEvents row;
    row.BlockNum = 1;
    row.Events = events;
    row.Status = status;
    if (!sql::Insert(db, row)) std::abort();
    auto r = bc::ReplayHeight(db, 1, env);
    if (!r) std::abort();  // an in-memory index has no file failures
    return platform::Err("roll back");
  });
  return 0;
}

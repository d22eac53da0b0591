// The chain event index on SQLite: 10,000 trade_infor rows inserted through the record mapper
// in one transaction, beside a bare SQLite transaction with one prepared statement; and the
// JSON formatting of 10,000 rows (QuerySqlAndFormat) beside a bare step loop over the same rows.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "chain/db/blockchain/tables.h"
#include "chain/db/index_dbs.h"
#include "platform/sql/orm.h"
#include "platform/testing/temp_dir.h"

namespace {

namespace sql = platform::sql;
namespace bc = chain::db::blockchain;
constexpr int kRows = 10000;

bc::TradeInfor Row(int i) {
  bc::TradeInfor t;
  t.BlockNum = 100 + i / 50;
  t.Txhash = "3F0B8D2C6A1E4F5B7C9D0E1F2A3B4C5D6E7F8091A2B3C4D5E6F708192A3B4C" + std::to_string(i % 100);
  t.Facc = "zuln1qypqxpq9qcrsszg2pvxq6rs0zqg3yyc5lzv7xu";
  t.Tacc = "zuln1x5wgh6vwye60wv3dtshs9dmqggwfx2ldk5cvqu";
  t.Token = "kqz";
  t.Amount = "12.500000";
  t.Time = "2021-01-03 12:00:00";
  t.TradeType = "copyright-share";
  t.Status = 1;
  t.CreateTimeStamp = 1609646400 + i;
  t.ToBalance = "1000.000000";
  return t;
}

void BM_OrmInsert10k(benchmark::State& state) {
  platform::testing::TempDir dir;
  auto dbs = chain::db::IndexDbs::initDb(chain::db::MakePaths(dir.path), false);
  sql::Database& bl = **dbs.Bl();
  for (auto _ : state) {
    auto r = bl.Transaction([&]() -> platform::Result<void> {
      for (int i = 0; i < kRows; ++i) {
        auto t = Row(i);
        if (auto id = sql::Insert(bl, t); !id) return platform::Err(id.error());
      }
      return {};
    });
    if (!r) state.SkipWithError(r.error().Text().c_str());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_OrmInsert10k)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BareInsert10k(benchmark::State& state) {
  platform::testing::TempDir dir;
  auto dbs = chain::db::IndexDbs::initDb(chain::db::MakePaths(dir.path), false);
  dbs = {};  // only the schema
  sqlite3* db = nullptr;
  sqlite3_open((std::filesystem::path(dir.path) / ".bl").c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO trade_infor (blocknum,txhash,facc,tacc,token,amount,time,remark,"
                     "tradeType,status,errmsg,createTimeStamp,fee,toBalance,fromBalance) VALUES "
                     "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                     -1, &st, nullptr);
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (int i = 0; i < kRows; ++i) {
      auto t = Row(i);
      sqlite3_bind_int64(st, 1, t.BlockNum);
      sqlite3_bind_text(st, 2, t.Txhash.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 3, t.Facc.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 4, t.Tacc.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 5, t.Token.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 6, t.Amount.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 7, t.Time.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 8, t.Remark.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 9, t.TradeType.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(st, 10, t.Status);
      sqlite3_bind_text(st, 11, t.Errmsg.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(st, 12, t.CreateTimeStamp);
      sqlite3_bind_text(st, 13, t.Fee.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 14, t.ToBalance.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 15, t.FromBalance.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db));
      sqlite3_reset(st);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_BareInsert10k)->UseRealTime()->Unit(benchmark::kMillisecond);

struct Filled {
  Filled() {
    dbs = chain::db::IndexDbs::initDb(chain::db::MakePaths(dir.path), false);
    sql::Database& bl = **dbs.Bl();
    (void)bl.Transaction([&]() -> platform::Result<void> {
      for (int i = 0; i < kRows; ++i) {
        auto t = Row(i);
        (void)sql::Insert(bl, t);
      }
      return {};
    });
  }
  platform::testing::TempDir dir;
  chain::db::IndexDbs dbs;
};

constexpr char kSelect[] =
    "select uid,blocknum,txhash,facc,tacc,token,amount,time,tradeType,status,createTimeStamp,"
    "toBalance from trade_infor";

void BM_QuerySqlAndFormat10k(benchmark::State& state) {
  Filled f;
  auto raw = f.dbs.Raw();
  for (auto _ : state) {
    auto out = raw.QuerySqlAndFormat(sql::SqlText(kSelect));
    if (!out) state.SkipWithError(out.error().Text().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_QuerySqlAndFormat10k)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BareStep10k(benchmark::State& state) {
  Filled f;
  sqlite3* db = nullptr;
  sqlite3_open((std::filesystem::path(f.dir.path) / ".bl").c_str(), &db);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, kSelect, -1, &st, nullptr);
  for (auto _ : state) {
    size_t bytes = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      int n = sqlite3_column_count(st);
      for (int i = 0; i < n; ++i) {
        const unsigned char* t = sqlite3_column_text(st, i);
        bytes += t ? size_t(sqlite3_column_bytes(st, i)) : 0;
      }
    }
    sqlite3_reset(st);
    benchmark::DoNotOptimize(bytes);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_BareStep10k)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

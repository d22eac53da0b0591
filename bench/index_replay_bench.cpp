// The replay of one stored block of 1,000 mixed events (registrations, transfers, delegations,
// reward withdrawals, bindings) into a real `.bl`, in one transaction as the application runs
// it, beside a bare SQLite transaction that inserts the same number of rows with one prepared
// statement.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>

#include "chain/db/blockchain/replay.h"
#include "chain/db/blockchain/tables.h"
#include "chain/db/index_dbs.h"
#include "platform/encoding/base64.h"
#include "platform/sql/orm.h"
#include "platform/testing/temp_dir.h"

namespace {

namespace bc = chain::db::blockchain;
namespace sql = platform::sql;
constexpr int kEvents = 1000;

std::string B64(const std::string& s) { return platform::encoding::Base64Encode(platform::AsBytes(s)); }

std::string Hash(int64_t height, int i) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "%032lld%032d", static_cast<long long>(height), i);
  return buf;
}

using Attrs = std::vector<std::pair<std::string, std::string>>;

Attrs EventAttrs(int kind, const std::string& h, int i) {
  std::string acc = "zuln1account" + std::to_string(i % 37);
  switch (kind) {
    case 0:
      return {{"txhash", h}, {"datahash", "Qm" + h}, {"prehash", "QmP"}, {"resourceType", "1"},
              {"price", "5.000000"}, {"creator", acc}, {"title", "t"}, {"files", "[]"},
              {"size", "100"}, {"creteTime", "1"}, {"password", "p"}, {"token", "kqz"},
              {"rate", "0.3"}, {"fee", "1"}, {"author", "a"}, {"finish_time", "1"},
              {"publish_time", "1"}, {"origin_datahash", ""}, {"ext", ""},
              {"publish_price", "1.000000"}, {"to", "zuln1res"}};
    case 1:
      return {{"txhash", h}, {"from", acc}, {"to", "zuln1to"}, {"token", "kqz"},
              {"amount", "1.000000"}, {"memo", "m"}, {"fee", "0.1"}};
    case 2:
      return {{"txhash", h}, {"validatorAddr", "zulnvaloper1v"}, {"delegateAccount", acc},
              {"delegateAmount", "10.000000"}, {"delegateShares", "10.000000"}};
    case 3:
      return {{"txhash", h}, {"from", "zulnvaloper1v"}, {"to", acc}, {"token", "kqz"},
              {"amount", "0.100000"}};
    default:
      return {{"txhash", h}, {"id", "u" + std::to_string(i)}, {"intro", "hi"}, {"creator", acc}};
  }
}

const char* kTypes[] = {"copyright-create", "coin-transfer", "copyright-delegate",
                        "delegator-reward", "bind-account"};
constexpr int kRowsPerKind[] = {2, 1, 2, 2, 1};  // index rows each kind writes, besides its result

void StoreBlock(sql::Database& bl, int64_t height, int64_t* rows) {
  std::string events = "[", status = "{";
  *rows = 0;
  for (int i = 0; i < kEvents; ++i) {
    int kind = i % 5;
    std::string h = Hash(height, i);
    std::string attrs;
    for (const auto& [k, v] : EventAttrs(kind, h, i)) {
      attrs += (attrs.empty() ? "" : ",") + std::string("{\"key\":\"") + B64(k) + "\",\"value\":" +
               (v.empty() ? std::string("null") : "\"" + B64(v) + "\"") + "}";
    }
    events += (i ? ",{\"type\":\"" : "{\"type\":\"") + std::string(kTypes[kind]) +
              "\",\"attributes\":[" + attrs + "]}";
    status += (i ? ",\"" : "\"") + h + "\":1";
    *rows += kRowsPerKind[kind] + 1;
  }
  bc::BlockEvents row;
  row.BlockNum = height;
  row.Events = events + "]";
  row.Status = status + "}";
  (void)sql::Insert(bl, row);
}

void BM_ReplayBlock1000Events(benchmark::State& state) {
  platform::testing::TempDir dir;
  auto dbs = chain::db::IndexDbs::initDb(chain::db::MakePaths(dir.path), false);
  sql::Database& bl = **dbs.Bl();
  int64_t height = 0, rows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++height;
    StoreBlock(bl, height, &rows);
    bc::ReplayEnv env;
    env.dbs = dbs;
    env.blockTime = 1609646400;
    env.nowText = [] { return std::string("2021-01-03 12:00:00"); };
    env.balance = [](std::string_view) { return std::string("1.000000"); };
    chain::node::IndexBatch batch;
    auto after = bc::Block2Db(height, std::move(env), batch);
    state.ResumeTiming();
    auto r = bl.Transaction([&]() -> platform::Result<void> {
      for (const auto& w : batch.writes()) {
        if (auto x = w(bl); !x) return x;
      }
      return {};
    });
    if (!r) state.SkipWithError(r.error().Text().c_str());
  }
  state.counters["rows_per_block"] = double(rows);
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_ReplayBlock1000Events)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(40);

// The same number of rows as one replayed block writes, by a bare prepared statement.
void BM_BareInsertSameRows(benchmark::State& state) {
  platform::testing::TempDir dir;
  { auto dbs = chain::db::IndexDbs::initDb(chain::db::MakePaths(dir.path), false); }
  int64_t rows = 0;
  for (int i = 0; i < kEvents; ++i) rows += kRowsPerKind[i % 5] + 1;
  sqlite3* db = nullptr;
  sqlite3_open((std::filesystem::path(dir.path) / ".bl").c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO trade_infor (blocknum,txhash,facc,tacc,token,amount,time,"
                     "tradeType,status,createTimeStamp,toBalance,fromBalance) VALUES "
                     "(?,?,?,?,?,?,?,?,?,?,?,?)",
                     -1, &st, nullptr);
  int64_t height = 0;
  for (auto _ : state) {
    ++height;
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (int64_t i = 0; i < rows; ++i) {
      std::string h = Hash(height, int(i));
      sqlite3_bind_int64(st, 1, height);
      sqlite3_bind_text(st, 2, h.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 3, "zuln1from", -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 4, "zuln1to", -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 5, "kqz", -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 6, "1.000000", -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 7, "2021-01-03 12:00:00", -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 8, "transfer", -1, SQLITE_STATIC);
      sqlite3_bind_int64(st, 9, 1);
      sqlite3_bind_int64(st, 10, 1609646400);
      sqlite3_bind_text(st, 11, "1.000000", -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 12, "1.000000", -1, SQLITE_STATIC);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  state.counters["rows_per_block"] = double(rows);
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_BareInsertSameRows)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace

BENCHMARK_MAIN();

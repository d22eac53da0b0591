// A replay killed inside its transaction leaves no half block in the chain event index, and the
// next start replays the block whole. A child process replays a stored block into a real `.bl`
// in WAL mode and stops inside the height's transaction (a test-only pause after every row is
// written); the parent kills it with SIGKILL there, checks the file with the sqlite3 command,
// then replays the height again as a restarted node would.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "chain/db/blockchain/replay.h"
#include "chain/db/blockchain/tables.h"
#include "chain/db/index_dbs.h"
#include "platform/encoding/base64.h"
#include "platform/sql/orm.h"
#include "platform/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace bc = chain::db::blockchain;
namespace sql = platform::sql;

constexpr int64_t kHeight = 5;
constexpr int kTransfers = 40;

std::string B64(const std::string& s) { return platform::encoding::Base64Encode(platform::AsBytes(s)); }

std::string Hash(int i) {
  char buf[65];
  std::snprintf(buf, sizeof buf, "%064d", i);
  return buf;
}

void StoreBlock(sql::Database& bl) {
  std::string events = "[", status = "{";
  for (int i = 0; i < kTransfers; ++i) {
    std::string attrs;
    for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"txhash", Hash(i)}, {"from", "zuln1from"}, {"to", "zuln1to"}, {"token", "kqz"},
             {"amount", "1.000000"}, {"memo", ""}, {"fee", "0"}}) {
      attrs += (attrs.empty() ? "" : ",") + std::string("{\"key\":\"") + B64(k) + "\",\"value\":" +
               (v.empty() ? std::string("null") : "\"" + B64(v) + "\"") + "}";
    }
    events += (i ? "," : "") + std::string("{\"type\":\"coin-transfer\",\"attributes\":[") + attrs + "]}";
    status += (i ? "," : "") + std::string("\"") + Hash(i) + "\":1";
  }
  bc::BlockEvents row;
  row.BlockNum = kHeight;
  row.Events = events + "]";
  row.Status = status + "}";
  ASSERT_TRUE(sql::Insert(bl, row));
}

bc::ReplayEnv Env(const chain::db::IndexDbs& dbs) {
  bc::ReplayEnv env;
  env.dbs = dbs;
  env.blockTime = 1609646400;
  env.balance = [](std::string_view) { return std::string("1.000000"); };
  return env;
}

// The application's part: the height's writes in one transaction on the `.bl` writer.
platform::Result<void> RunHeight(chain::db::IndexDbs& dbs, bc::ReplayEnv env) {
  chain::node::IndexBatch batch;
  auto after = bc::Block2Db(kHeight, std::move(env), batch);
  sql::Database& bl = **dbs.Bl();
  auto r = bl.Transaction([&]() -> platform::Result<void> {
    for (const auto& w : batch.writes()) {
      if (auto x = w(bl); !x) return x;
    }
    return {};
  });
  if (r) after();
  return r;
}

std::string Sqlite3(const std::string& path, const std::string& query) {
  std::string out;
  FILE* p = ::popen(("sqlite3 '" + path + "' \"" + query + "\" 2>&1").c_str(), "r");
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(IndexReplayCrashTest, KillInsideTheTransactionLeavesNoHalfBlock) {
  platform::testing::TempDir dir;
  chain::db::Paths paths = chain::db::MakePaths(dir.path);
  {
    auto dbs = chain::db::IndexDbs::initDb(paths, false);
    ASSERT_TRUE(dbs.Bl());
    StoreBlock(**dbs.Bl());
  }
  const fs::path paused = fs::path(dir.path) / "paused";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto dbs = chain::db::IndexDbs::initDb(paths, false);
    auto env = Env(dbs);
    env.pauseInside = [&] {
      std::ofstream(paused) << "inside";
      for (;;) ::pause();
    };
    (void)RunHeight(dbs, std::move(env));
    ::_exit(3);  // never reached: the pause is inside the transaction
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!fs::exists(paused) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(fs::exists(paused)) << "the replay never reached its pause";
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));

  // Nothing of the block is in the index, and the file is sound.
  EXPECT_EQ(Sqlite3(paths.BlockDbPath, "select count(*) from trade_infor"), "0\n");
  EXPECT_EQ(Sqlite3(paths.BlockDbPath, "select count(*) from txhash_infor"), "0\n");
  EXPECT_EQ(Sqlite3(paths.BlockDbPath, "PRAGMA integrity_check"), "ok\n");
  EXPECT_EQ(Sqlite3(paths.BlockDbPath, "PRAGMA journal_mode"), "wal\n");

  // The next start replays the height whole.
  auto dbs = chain::db::IndexDbs::initDb(paths, false);
  ASSERT_TRUE(dbs.Bl());
  ASSERT_TRUE(RunHeight(dbs, Env(dbs)));
  EXPECT_EQ(Sqlite3(paths.BlockDbPath, "select count(*) from trade_infor where status = 1"),
            std::to_string(kTransfers) + "\n");
  EXPECT_EQ(Sqlite3(paths.BlockDbPath, "select count(*) from txhash_infor"),
            std::to_string(kTransfers) + "\n");
  // And once more, as a block executed again: nothing doubles.
  ASSERT_TRUE(RunHeight(dbs, Env(dbs)));
  EXPECT_EQ(Sqlite3(paths.BlockDbPath, "select count(*) from trade_infor"),
            std::to_string(kTransfers) + "\n");
}

}  // namespace

// The start-up steps around the local database against a real `.cl`: defaults written only
// where absent, the repository limit, the selected account's wallet address and task reload,
// and the coin table from a loopback stand-in for the chain REST server.
#include "client/main/local_start.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "chain/db/index_dbs.h"
#include "client/chain/bridge.h"
#include "client/core/globals.h"
#include "client/task/content.h"
#include "client/task/engine.h"
#include "client/util/aes/crypt.h"
#include "ipfs/cmd/wallet/wallet.h"
#include "platform/concurrency/select.h"
#include "platform/http/server.h"
#include "platform/log/sink.h"
#include "platform/sql/orm.h"
#include "platform/testing/temp_dir.h"

namespace client::main {
namespace {

namespace fs = std::filesystem;
namespace sql = platform::sql;
using namespace std::chrono_literals;
using namespace db::user;  // NOLINT: task types and statuses read as in the rows

class LocalStart : public ::testing::Test {
 protected:
  void SetUp() override {
    writer_ = ::chain::db::InitClientDb((dir_.path / ".cl").string(), false);
    ASSERT_TRUE(writer_);
    auto crypt = util::aes::Crypt::Open(dir_.path.string());
    ASSERT_TRUE(crypt);
    auto db = UserDb::Open(writer_, std::make_shared<util::aes::Crypt>(*crypt));
    ASSERT_TRUE(db);
    db_.emplace(*db);
  }
  std::string Get(const std::string& key) { return db_->GetConfigKey(key).value_or("<none>"); }

  platform::testing::TempDir dir_{"localstart"};
  std::shared_ptr<platform::sql::Database> writer_;
  std::optional<UserDb> db_;
};

TEST_F(LocalStart, DefaultsAreWrittenOnlyWhereAbsent) {
  ASSERT_TRUE(db_->SetConfigKey("mint", "true"));
  ASSERT_TRUE(db_->SetConfigKey("repo_limit", "30"));
  ASSERT_TRUE(WriteDefaultSettings(*db_, dir_.path.string(), "seedtext"));
  EXPECT_EQ(Get("download_path"), (dir_.path / "download").string());
  EXPECT_TRUE(fs::is_directory(dir_.path / "download"));
  EXPECT_EQ(Get("repo_path"), ".zuln");
  EXPECT_EQ(Get("repo_limit"), "30");  // the user's
  EXPECT_EQ(Get("mint"), "true");      // the user's
  EXPECT_EQ(Get("seed"), "seedtext");
  // A second start changes nothing, even with another built-in seed.
  ASSERT_TRUE(db_->SetConfigKey("download_path", "/elsewhere"));
  ASSERT_TRUE(WriteDefaultSettings(*db_, dir_.path.string(), "other"));
  EXPECT_EQ(Get("download_path"), "/elsewhere");
  EXPECT_EQ(Get("seed"), "seedtext");
}

TEST(RepoLimit, BytesTable) {
  struct Case {
    std::string limit;
    uint64_t free;
    int64_t want;
  } cases[] = {
      {"80", 1000, 800},
      {"0", 1000, 0},
      {"100", 1000, 1000},
      {"33", 10, 3},  // rounded down
      // The product of a large disk and the per cent does not overflow.
      {"50", UINT64_MAX, INT64_MAX},
      {"100", UINT64_MAX, INT64_MAX},
      {"80", uint64_t(1) << 62, 3689348814741910323},  // 2^62 × 80 ÷ 100, exact
      // Texts that are not a whole per cent up to 100 count as the default.
      {"abc", 1000, 800},
      {"101", 1000, 800},
      {"-5", 1000, 800},
      {"", 1000, 800},
      {"99999999999999999999", 1000, 800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit + " of " + std::to_string(c.free));
    EXPECT_EQ(RepoLimitBytes(c.limit, c.free), c.want);
  }
}

TEST_F(LocalStart, FixRepositorySetsThePathAndALimitBelowTheFreeSpace) {
  const std::string repo = (dir_.path / "repo").string();
  ASSERT_TRUE(db_->SetConfigKey("repo_path", repo));
  ASSERT_TRUE(db_->SetConfigKey("repo_limit", "50"));
  auto got = FixRepository(*db_);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, repo);
  EXPECT_EQ(core::NowRepoPath(), repo);
  auto free = FreeBytes(repo);  // a folder not made yet: its disk is its parent's
  ASSERT_TRUE(free);
  EXPECT_GT(core::NowRepoLimit.load(), 0);
  EXPECT_LE(core::NowRepoLimit.load(), static_cast<int64_t>(*free));
}

TEST_F(LocalStart, TheSelectedAccountGetsTheWalletAddressAndItsUnfinishedTasksBack) {
  // Without a selected account nothing happens.
  task::EngineOptions o;
  auto engine = std::make_unique<task::TaskEngine>(*db_, std::move(o));
  std::atomic<int> started{0};
  for (int type : {kTaskPublish, kTaskDownload, kTaskCapture, kTaskP2p}) {
    engine->RegisterWorker(type, [&](task::RunningTask& t) {
      ++started;
      platform::concurrency::Select().Recv(t.pause.Done()).Run();
    });
  }
  engine->StartDispatcher();
  ipfs::cmd::wallet::SetWallet("");
  util::plog::Logger log;
  SwitchToSelectedAccount(*db_, *engine, log);
  EXPECT_EQ(ipfs::cmd::wallet::Wallet(), "");

  Account a;
  a.Address = "zulnSelected";
  a.Name = "n";
  ASSERT_TRUE(db_->InsertAccount(a));
  ASSERT_TRUE(db_->SelectAccount(a));
  auto task = [&](const std::string& id, const std::string& account, int type, int status) {
    Task t;
    t.TaskId = id;
    t.Account = account;
    t.Type = type;
    t.Status = status;
    t.Content = "{}";
    t.CreateTime = std::time(nullptr);
    ASSERT_TRUE(db_->InsertTask(t));
  };
  task("dl-running", "zulnSelected", kTaskDownload, kStatusRunning);
  task("dl-paused", "zulnSelected", kTaskDownload, kStatusPaused);
  task("bt-queued", "zulnSelected", kTaskP2p, kStatusQueued);
  task("pub-running", "zulnSelected", kTaskPublish, kStatusRunning);
  task("other-account", "zulnOther", kTaskDownload, kStatusRunning);
  task("capture", "zulnOther", kTaskCapture, kStatusRunning);
  SwitchToSelectedAccount(*db_, *engine, log);
  // The wallet address is the account's, and is kept as the setting.
  EXPECT_EQ(ipfs::cmd::wallet::Wallet(), "zulnSelected");
  EXPECT_EQ(Get("shared_account"), "zulnSelected");
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (started.load() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(engine->IsRunning("dl-running"));
  EXPECT_TRUE(engine->IsRunning("bt-queued"));
  EXPECT_TRUE(engine->IsRunning("pub-running"));
  EXPECT_FALSE(engine->IsRunning("dl-paused"));
  EXPECT_FALSE(engine->IsRunning("other-account"));
  auto cap = db_->GetTaskById("capture");
  ASSERT_TRUE(cap);
  EXPECT_FALSE(*cap);  // unfinished screenshot jobs are dropped
  engine->Stop();

  // A stored shared_account wins over the selected account.
  ASSERT_TRUE(db_->SetConfigKey("shared_account", "zulnShared"));
  auto engine2 = std::make_unique<task::TaskEngine>(*db_, task::EngineOptions{});
  SwitchToSelectedAccount(*db_, *engine2, log);
  EXPECT_EQ(ipfs::cmd::wallet::Wallet(), "zulnShared");
  engine2->Stop();
  ipfs::cmd::wallet::SetWallet("");
}

TEST_F(LocalStart, CoinsOfTheTotalSupplyJoinTheCoinTableOnce) {
  std::string answer = R"({"height":"3","result":[{"denom":"kqz","amount":"5"},{"denom":"gold","amount":"1"}]})";
  std::mutex mu;
  platform::http::Server server([&](platform::http::Request& req, platform::http::ResponseWriter& w) {
    std::string body;
    {
      std::lock_guard l(mu);
      body = req.path == "/supply/total" ? answer : "{}";
    }
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(req.path == "/supply/total" ? 200 : 404);
    (void)w.Write(body);
  });
  ASSERT_TRUE(server.Listen("127.0.0.1", 0));
  chain::BridgeOptions bo;
  bo.base = "127.0.0.1:" + std::to_string(server.Port());
  bo.logger = std::make_shared<const util::plog::Logger>();
  chain::Bridge bridge(bo);
  Coin kqz{0, "kqz"};
  ASSERT_TRUE(sql::Insert(db_->Engine(), kqz));
  ASSERT_TRUE(LoadCoins(*db_, bridge));
  ASSERT_TRUE(LoadCoins(*db_, bridge));
  auto coins = sql::Find<Coin>(db_->Engine());
  ASSERT_TRUE(coins);
  ASSERT_EQ(coins->size(), 2u);
  EXPECT_EQ((*coins)[0].Denom, "kqz");
  EXPECT_EQ((*coins)[1].Denom, "gold");
  {
    std::lock_guard l(mu);
    answer = R"({"height":"3","result":{"not":"a list"}})";
  }
  EXPECT_FALSE(LoadCoins(*db_, bridge));
  server.Shutdown(200ms);
}

// A network that has made no block yet has no supply: the start's load fails, and the loader
// tries again until the chain answers, then stops by itself; a stop while it waits ends it.
TEST_F(LocalStart, TheCoinLoadIsTriedAgainUntilTheChainHasASupply) {
  std::atomic<bool> ready{false};
  std::atomic<int> asked{0};
  platform::http::Server server([&](platform::http::Request& req, platform::http::ResponseWriter& w) {
    if (req.path == "/supply/total") ++asked;
    w.Header().Set("Content-Type", "application/json");
    if (req.path == "/supply/total" && ready) {
      w.WriteHeader(200);
      (void)w.Write(R"({"height":"1","result":[{"denom":"kqz","amount":"5"}]})");
      return;
    }
    w.WriteHeader(500);
    (void)w.Write(R"({"error":"stored supply should not have been nil"})");
  });
  ASSERT_TRUE(server.Listen("127.0.0.1", 0));
  chain::BridgeOptions bo;
  bo.base = "127.0.0.1:" + std::to_string(server.Port());
  bo.logger = std::make_shared<const util::plog::Logger>();
  auto bridge = std::make_shared<const chain::Bridge>(bo);
  auto log = std::make_shared<const util::plog::Logger>();
  {
    CoinLoader loader(*db_, bridge, log, 20ms);
    EXPECT_FALSE(loader.Start());
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (asked < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_GE(asked.load(), 3);
    EXPECT_TRUE(sql::Find<Coin>(db_->Engine())->empty());
    ready = true;
    bool filled = false;
    while (!filled && std::chrono::steady_clock::now() < until) {
      filled = sql::Count<Coin>(db_->Engine(), sql::Where("denom = ?", std::string("kqz"))).value_or(0) == 1;
      if (!filled) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(filled);
    // Once loaded it asks no more.
    std::this_thread::sleep_for(100ms);
    const int after = asked;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(asked.load(), after);
  }
  // A stop while the loader waits to try again returns at once and joins its thread.
  ready = false;
  (void)sql::Delete<Coin>(db_->Engine(), sql::Where("denom = ?", std::string("kqz")));
  {
    CoinLoader loader(*db_, bridge, log, std::chrono::hours(1));
    EXPECT_FALSE(loader.Start());
    loader.Stop();
  }
  server.Shutdown(200ms);
}

// The wait for the first block is quiet: a chain known to have no block is not asked (its REST
// server would log the refusal as an error), and its "no supply stored" answer before the second
// block writes one info line and no warning or error, however often it is tried. The same answer
// from a chain that has made blocks, or any other failure, is an error.
TEST_F(LocalStart, TheCoinLoadWaitsQuietlyForTheFirstBlockOnly) {
  std::atomic<int> asked{0};
  std::mutex mu;
  std::string failure;  // guarded by mu
  platform::http::Server server([&](platform::http::Request& req, platform::http::ResponseWriter& w) {
    if (req.path == "/supply/total") ++asked;
    std::lock_guard l(mu);
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(500);
    (void)w.Write(failure);
  });
  ASSERT_TRUE(server.Listen("127.0.0.1", 0));
  chain::BridgeOptions bo;
  bo.base = "127.0.0.1:" + std::to_string(server.Port());
  bo.logger = std::make_shared<const util::plog::Logger>();
  auto bridge = std::make_shared<const chain::Bridge>(bo);

  const std::string noSupply = R"({"error":"stored supply should not have been nil"})";
  struct Case {
    std::string name;
    std::string answer;
    CoinLoader::HeightFunc height;
    bool asks;   // whether the chain is asked
    bool error;  // whether the failures are error lines
  };
  const std::vector<Case> cases = {
      {"no supply, height unknown", noSupply, {}, true, false},
      {"no block yet", noSupply, [] { return std::optional<int64_t>(0); }, false, false},
      {"no supply at the first block", noSupply, [] { return std::optional<int64_t>(1); }, true, false},
      {"no supply after blocks", noSupply, [] { return std::optional<int64_t>(5); }, true, true},
      {"another failure at the first block", R"({"error":"database is locked"})",
       [] { return std::optional<int64_t>(1); }, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard l(mu);
      failure = c.answer;
    }
    asked = 0;
    auto lines = std::make_shared<platform::log::MemorySink>();
    util::plog::Logger::Options lo;
    lo.level = util::plog::Level::kDebug;
    lo.stderr_sink = lines;
    auto log = std::make_shared<const util::plog::Logger>(lo);
    {
      CoinLoader loader(*db_, bridge, log, 20ms, c.height);
      EXPECT_FALSE(loader.Start());
      // Every failed try writes one debug or error line.
      auto tries = [&] {
        int n = 0;
        for (const auto& line : lines->Lines()) {
          n += line.find("level=debug") != std::string::npos || line.find("level=error") != std::string::npos;
        }
        return n;
      };
      const auto until = std::chrono::steady_clock::now() + 60s;
      while (tries() < 4 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
      EXPECT_GE(tries(), 4);
    }
    if (c.asks) {
      EXPECT_GE(asked.load(), 4);
    } else {
      EXPECT_EQ(asked.load(), 0);
    }
    int errors = 0, infos = 0, warnings = 0;
    for (const auto& line : lines->Lines()) {
      errors += line.find("level=error") != std::string::npos;
      warnings += line.find("level=warning") != std::string::npos;
      infos += line.find("level=info") != std::string::npos;
    }
    EXPECT_EQ(warnings, 0) << lines->Text();
    if (c.error) {
      EXPECT_GE(errors, 3) << lines->Text();
    } else {
      EXPECT_EQ(errors, 0) << lines->Text();
      EXPECT_EQ(infos, 1) << lines->Text();
      EXPECT_NE(lines->Text().find("level=debug"), std::string::npos) << lines->Text();
    }
  }
  server.Shutdown(200ms);
}

}  // namespace
}  // namespace client::main

#include "client/task/engine.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "chain/db/index_dbs.h"
#include "client/chain/account.h"
#include "client/chain/bridge.h"
#include "client/task/content.h"
#include "client/util/aes/crypt.h"
#include "client/util/ecode/ecode.h"
#include "platform/concurrency/select.h"
#include "platform/http/server.h"
#include "platform/log/sink.h"
#include "platform/testing/temp_dir.h"

namespace client::task {
namespace {

namespace ecode = client::util::ecode;
using namespace db::user;  // NOLINT: task types and statuses read as in the rows

// Polls `pred` until it holds or a generous limit passes.
template <class P>
bool WaitFor(P pred, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writer_ = ::chain::db::InitClientDb(dir_.File(".cl"), false);
    ASSERT_TRUE(writer_);
    auto crypt = util::aes::Crypt::Open(dir_.path.string());
    ASSERT_TRUE(crypt);
    auto db = UserDb::Open(writer_, std::make_shared<util::aes::Crypt>(*crypt));
    ASSERT_TRUE(db);
    db_.emplace(*db);
  }

  std::unique_ptr<TaskEngine> MakeEngine(EngineOptions o = {}) {
    if (!o.watch_pause.count()) o.watch_pause = std::chrono::milliseconds(50);
    auto e = std::make_unique<TaskEngine>(*db_, std::move(o));
    // Stand-in workers: run until stopped, then store the task paused.
    for (int type : {kTaskPublish, kTaskDownload, kTaskCapture, kTaskP2p}) {
      e->RegisterWorker(type, [this](RunningTask& t) {
        ++started_;
        t.row.Status = kStatusRunning;
        (void)t.engine->Db().UpdateTask(t.row);
        platform::concurrency::Select().Recv(t.pause.Done()).Run();
        t.row.Status = kStatusPaused;
        (void)t.engine->Db().UpdateTask(t.row);
        ++ended_;
      });
    }
    return e;
  }

  int StatusOf(const std::string& id) {
    auto t = db_->GetTaskById(id);
    return t && *t ? (*t)->Status : -100;
  }

  Task Stored(std::string id, int type, int status, int64_t created = 0) {
    Task t;
    t.TaskId = std::move(id);
    t.Account = "acc";
    t.Type = type;
    t.Status = status;
    t.CreateTime = created ? created : std::time(nullptr);
    EXPECT_TRUE(db_->InsertTask(t));
    return t;
  }

  platform::testing::TempDir dir_;
  std::shared_ptr<platform::sql::Database> writer_;
  std::optional<UserDb> db_;
  std::atomic<int> started_{0}, ended_{0};
};

TEST_F(EngineTest, AdmissionStoresRefusedTasksPaused) {
  auto e = MakeEngine();
  e->StartDispatcher();
  DownloadTaskContent dl{.data_hash = "QmHash"};
  UploadTaskContent up{.data_hash = "QmUp"};

  ASSERT_TRUE(e->NewDBTask("acc", kTaskPublish, 0, up, "pub1"));
  ASSERT_TRUE(e->NewDBTask("acc", kTaskPublish, 0, up, "pub2"));
  EXPECT_EQ(StatusOf("pub2"), kStatusPaused);
  EXPECT_EQ((*db_->GetTaskById("pub1"))->Hash, "QmUp");
  auto refused = e->CheckLimit(kTaskPublish);
  ASSERT_FALSE(refused);
  EXPECT_EQ(ecode::MessageOf(refused.error()), ecode::TaskUploadLimitErr.Message());

  for (int i = 0; i < 5; ++i) {
    int type = i % 2 ? kTaskP2p : kTaskDownload;
    ASSERT_TRUE(e->NewDBTask("acc", type, 10, dl, "dl" + std::to_string(i)));
  }
  ASSERT_TRUE(e->NewDBTask("acc", kTaskDownload, 10, dl, "dl5"));
  EXPECT_EQ(StatusOf("dl5"), kStatusPaused);
  EXPECT_FALSE(e->IsRunning("dl5"));
  EXPECT_EQ(ecode::MessageOf(e->CheckLimit(kTaskP2p).error()), ecode::TaskDownloadLimitErr.Message());
  // Screenshots and watches are never counted.
  ASSERT_TRUE(e->NewDBTask("acc", kTaskCapture, 10, dl, "cap"));
  EXPECT_NE(StatusOf("cap"), kStatusPaused);
  EXPECT_TRUE(e->CheckLimit(kTaskCapture));
  EXPECT_TRUE(e->CheckLimit(kTaskTx));
  EXPECT_EQ((*db_->GetTaskById("cap"))->Hash, "");  // only types 1, 2 and 5 carry the hash

  EXPECT_TRUE(WaitFor([&] { return started_ == 7; }));
  EXPECT_EQ(e->PublishCount(), 1);
  EXPECT_EQ(e->DownloadCount(), 5);
  // The same id again is ignored.
  e->AddTask(*(*db_->GetTaskById("dl0")));
  EXPECT_EQ(e->DownloadCount(), 5);

  // A stored row the database refuses (same id) is DbErr and changes nothing.
  e->StopTask("pub1");
  auto dup = e->NewDBTask("acc", kTaskPublish, 0, up, "pub1");
  ASSERT_FALSE(dup);
  EXPECT_EQ(ecode::MessageOf(dup.error()), ecode::DbErr.Message());
  EXPECT_EQ(e->PublishCount(), 0);
  EXPECT_FALSE(e->NewDBTask("acc", kTaskPublish, 0, std::string("not json"), ""));
}

TEST_F(EngineTest, StopTaskWaitsForTheWorkerAndCountersDrop) {
  auto e = MakeEngine();
  e->StartDispatcher();
  ASSERT_TRUE(e->NewDBTask("acc", kTaskDownload, 1, DownloadTaskContent{.data_hash = "h"}, "t1"));
  ASSERT_TRUE(e->NewDBTask("acc", kTaskPublish, 1, UploadTaskContent{.data_hash = "p"}, "t2"));
  ASSERT_TRUE(WaitFor([&] { return started_ == 2; }));
  e->StopTask("t1");
  // StopTask returned only after the worker stored its pause and left.
  EXPECT_EQ(ended_, 1);
  EXPECT_EQ(StatusOf("t1"), kStatusPaused);
  EXPECT_FALSE(e->IsRunning("t1"));
  EXPECT_EQ(e->DownloadCount(), 0);
  e->StopTask("t1");  // no longer running: nothing
  e->StopTask("unknown");
  e->StopAllTask();
  EXPECT_EQ(ended_, 2);
  EXPECT_EQ(e->PublishCount(), 0);
}

TEST_F(EngineTest, AddTaskWaitsWhileTheQueueIsFull) {
  auto e = MakeEngine();
  for (size_t i = 0; i < kTaskQueueMax; ++i) e->AddTask(Stored("c" + std::to_string(i), kTaskCapture, 2));
  std::atomic<bool> added{false};
  std::thread extra([&] {
    e->AddTask(Stored("extra", kTaskCapture, 2));
    added = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(added);
  e->StartDispatcher();
  EXPECT_TRUE(WaitFor([&] { return added.load(); }));
  extra.join();
  EXPECT_TRUE(WaitFor([&] { return started_ == int(kTaskQueueMax) + 1; }));
}

TEST(ProgressQueueTest, KeepsTheNewestRowsWithoutAReader) {
  ProgressQueue q;
  for (int i = 0; i < 520; ++i) {
    Task t;
    t.TaskId = std::to_string(i);
    q.Push(std::move(t));
  }
  EXPECT_EQ(q.Len(), kProgressQueueMax);
  auto [ctx, cancel] = platform::concurrency::WithCancel(platform::concurrency::Background());
  for (int i = 520 - int(kProgressQueueMax); i < 520; ++i) {
    auto t = q.Pop(ctx);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->TaskId, std::to_string(i));
  }
  cancel();
  EXPECT_FALSE(q.Pop(ctx));
}

TEST_F(EngineTest, ReloadAfterRestart) {
  int64_t now = std::time(nullptr);
  Stored("run", kTaskDownload, kStatusRunning, now - 30);
  Stored("queued-dl", kTaskDownload, kStatusQueued, now - 20);  // not reloaded
  Stored("p2p-q", kTaskP2p, kStatusQueued, now - 10);
  Stored("p2p-r", kTaskP2p, kStatusRunning, now - 5);
  Task wait = Stored("wait", kTaskDownload, kStatusWaitTx);
  Task txdone = Stored("txdone", kTaskTx, kStatusDone);
  wait.NextId = "txdone";
  ASSERT_TRUE(db_->UpdateTask(wait));
  Task wait2 = Stored("wait2", kTaskDownload, kStatusWaitTx);
  Stored("txpending", kTaskTx, kStatusFailed);
  wait2.NextId = "txpending";
  ASSERT_TRUE(db_->UpdateTask(wait2));

  auto lines = std::make_shared<platform::log::MemorySink>();
  EngineOptions o;
  o.logger = std::make_shared<util::plog::Logger>(util::plog::Logger::Options{.stderr_sink = lines});
  auto e = MakeEngine(o);
  e->StartDispatcher();
  e->LoadRunningDownloadTask("acc");
  e->LoadRunningP2pTask("acc");
  EXPECT_TRUE(WaitFor([&] { return started_ == 3; }));
  EXPECT_TRUE(e->IsRunning("run"));
  EXPECT_TRUE(e->IsRunning("p2p-q"));
  EXPECT_TRUE(e->IsRunning("p2p-r"));
  EXPECT_FALSE(e->IsRunning("queued-dl"));
  EXPECT_EQ(StatusOf("wait"), kStatusDone);
  EXPECT_EQ(StatusOf("wait2"), kStatusWaitTx);
  e->LoadRunningDownloadTask("other");  // another account's: nothing
  EXPECT_EQ(e->DownloadCount(), 3);
  std::string log = lines->Text();
  EXPECT_NE(log.find("添加未完成的任务"), std::string::npos) << log;
  EXPECT_NE(log.find("task_id=p2p-r"), std::string::npos) << log;
}

struct FakeChain {
  std::mutex mu;
  std::map<std::string, TxAnswer> answers;
  std::map<std::string, int> asked;
  TxAnswer Ask(const std::string& hash) {
    std::lock_guard l(mu);
    ++asked[hash];
    auto it = answers.find(hash);
    return it == answers.end() ? TxAnswer{} : it->second;
  }
  int Asked(const std::string& hash) {
    std::lock_guard l(mu);
    return asked[hash];
  }
};

TEST_F(EngineTest, WatchesAreAskedInTurnAndEndAsTheChainSays) {
  auto chain = std::make_shared<FakeChain>();
  chain->answers["ok"] = {TxAnswer::kDone, ""};
  chain->answers["bad"] = {TxAnswer::kFailed, "余额不足"};
  chain->answers["del"] = {TxAnswer::kDone, ""};
  std::vector<std::pair<std::string, int64_t>> unpinned;
  std::mutex unpinMu;
  EngineOptions o;
  o.query_tx = [chain](const std::string& h) { return chain->Ask(h); };
  o.pin_rm = [&](const std::string& cid, std::chrono::seconds limit) -> platform::Result<void> {
    std::lock_guard l(unpinMu);
    unpinned.emplace_back(cid, limit.count());
    return {};
  };
  o.watch_pause = std::chrono::milliseconds(1000);
  auto e = MakeEngine(o);
  e->StartDispatcher();

  // A publish waiting for its transaction's watch: written before the watch exists, as the
  // publish worker does (a watch that ends first finds nobody waiting).
  Task publish = Stored("pub", kTaskPublish, kStatusWaitTx);
  publish.NextId = "w-ok";
  ASSERT_TRUE(db_->UpdateTask(publish));
  // A transaction that never arrives comes first; the others still end within seconds.
  ASSERT_TRUE(e->NewTxTask("acc", "lost", 3, "转账", "w-lost"));
  ASSERT_TRUE(e->NewTxTask("acc", "ok", 2, "购买资源", "w-ok"));
  ASSERT_TRUE(e->NewTxTask("acc", "bad", 3, "转账", "w-bad"));
  TxTaskContent del{"del", kTxKindDelete, "删除资源", "QmGone"};
  ASSERT_TRUE(e->NewDBTask("acc", kTaskTx, 0, del, "w-del"));

  EXPECT_TRUE(WaitFor([&] { return StatusOf("w-ok") == kStatusDone; }, std::chrono::seconds(30)));
  EXPECT_TRUE(WaitFor([&] { return StatusOf("w-bad") == kStatusFailed; }, std::chrono::seconds(30)));
  EXPECT_TRUE(WaitFor([&] { return StatusOf("w-del") == kStatusDone; }, std::chrono::seconds(30)));
  EXPECT_EQ((*db_->GetTaskById("w-bad"))->Msg, "余额不足");
  EXPECT_TRUE(WaitFor([&] { return StatusOf("pub") == kStatusDone; }));
  // The pin goes after the watch's row is written.
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard l(unpinMu);
    return !unpinned.empty();
  }));
  {
    std::lock_guard l(unpinMu);
    ASSERT_EQ(unpinned.size(), 1u);
    EXPECT_EQ(unpinned[0], (std::pair<std::string, int64_t>("QmGone", 600)));
  }
  // The lost one keeps being asked, round after round, and stays running.
  EXPECT_TRUE(WaitFor([&] { return chain->Asked("lost") >= 3; }));
  EXPECT_EQ(StatusOf("w-lost"), kStatusRunning);
  EXPECT_TRUE(e->IsRunning("w-lost"));

  // The final rows of the watches reached the progress queue; the publish did not.
  std::set<std::string> pushed;
  auto [ctx, cancel] = platform::concurrency::WithTimeout(platform::concurrency::Background(), std::chrono::seconds(1));
  while (e->Progress().Len() > 0) {
    auto t = e->Progress().Pop(ctx);
    if (t) pushed.insert(t->TaskId);
  }
  EXPECT_TRUE(pushed.count("w-ok"));
  EXPECT_FALSE(pushed.count("pub"));

  e->StopTask("w-lost");
  EXPECT_FALSE(e->IsRunning("w-lost"));
}

// A deletion's pin removal may take its whole 600 s limit; meanwhile the other watches still end
// and new tasks still start.
TEST_F(EngineTest, ASlowPinRemovalHoldsNoOtherWatchOrTask) {
  auto chain = std::make_shared<FakeChain>();
  chain->answers["del"] = {TxAnswer::kDone, ""};
  chain->answers["ok"] = {TxAnswer::kDone, ""};
  std::atomic<bool> release{false};
  std::atomic<int> removing{0};
  EngineOptions o;
  o.query_tx = [chain](const std::string& h) { return chain->Ask(h); };
  o.pin_rm = [&](const std::string&, std::chrono::seconds) -> platform::Result<void> {
    ++removing;
    // Held until the test lets go (10 minutes at most, should it fail first).
    for (int i = 0; i < 60000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return platform::Err("node busy");
  };
  auto e = MakeEngine(o);
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag = true; }
  } letGo{release};
  e->StartDispatcher();
  ASSERT_TRUE(e->NewDBTask("acc", kTaskTx, 0, TxTaskContent{"del", kTxKindDelete, "删除资源", "QmGone"}, "w-del"));
  ASSERT_TRUE(WaitFor([&] { return removing.load() == 1; }));
  EXPECT_EQ(StatusOf("w-del"), kStatusDone);

  ASSERT_TRUE(e->NewTxTask("acc", "ok", 3, "转账", "w-ok"));
  ASSERT_TRUE(e->NewDBTask("acc", kTaskDownload, 1, DownloadTaskContent{.data_hash = "h"}, "dl"));
  EXPECT_TRUE(WaitFor([&] { return StatusOf("w-ok") == kStatusDone; }));
  EXPECT_TRUE(WaitFor([&] { return started_ == 1; }));
  EXPECT_FALSE(release.load());  // all of it while the removal was still under way
  release = true;
  e->Stop();  // joins the removal's thread too
  EXPECT_EQ(removing.load(), 1);
}

TEST_F(EngineTest, AReloadedOldWatchIsAskedOnceBeforeItTimesOut) {
  auto chain = std::make_shared<FakeChain>();
  chain->answers["late"] = {TxAnswer::kDone, ""};
  EngineOptions o;
  o.query_tx = [chain](const std::string& h) { return chain->Ask(h); };
  o.tx_timeout = std::chrono::seconds(1200);
  auto e = MakeEngine(o);
  int64_t old = std::time(nullptr) - 5000;
  for (auto [id, hash] : {std::pair{"found", "late"}, std::pair{"gone", "never"}}) {
    Task t = Stored(id, kTaskTx, kStatusTxTimeout, old);
    t.Content = *platform::json::Marshal(TxTaskContent{hash, 3, "转账", ""});
    t.CreateTime = old;
    ASSERT_TRUE(db_->UpdateTask(t));
  }
  Task publish = Stored("pub", kTaskPublish, kStatusWaitTx);
  publish.NextId = "gone";
  ASSERT_TRUE(db_->UpdateTask(publish));
  e->StartDispatcher();
  e->LoadUnfinishedTxTask("acc");
  EXPECT_TRUE(WaitFor([&] { return StatusOf("found") == kStatusDone; }));
  EXPECT_TRUE(WaitFor([&] { return !e->IsRunning("gone"); }));
  EXPECT_EQ(chain->Asked("never"), 1);
  auto gone = db_->GetTaskById("gone");
  EXPECT_EQ((*gone)->Status, kStatusTxTimeout);
  EXPECT_EQ((*gone)->Msg, "交易超时");
  EXPECT_EQ(StatusOf("pub"), kStatusTxTimeout);
}

}  // namespace
}  // namespace client::task

namespace client::task {
namespace {

// The program's transaction question over a stand-in chain REST server: only what the chain
// says about the transaction ends a watch; an unreachable server leaves it pending.
TEST(QueryTxFromBridgeTest, OnlyTheChainsAnswerEndsAWatch) {
  std::mutex mu;
  std::string body;
  platform::http::Server server([&](platform::http::Request& r, platform::http::ResponseWriter& w) {
    std::lock_guard l(mu);
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write(r.path == "/copyright/txhash/ABC" ? body : "{}");
  });
  ASSERT_TRUE(server.Listen("127.0.0.1", 0));
  auto bridge = std::make_shared<chain::Bridge>(
      chain::BridgeOptions{.base = "127.0.0.1:" + std::to_string(server.Port())});
  auto ask = QueryTxFromBridge(bridge);
  auto reply = [&](std::string data) {
    std::lock_guard l(mu);
    body = nlohmann::json{{"status", "1"}, {"message", ""}, {"data", data}, {"total", "0"}}.dump();
  };
  reply("[]");
  EXPECT_EQ(ask("ABC").kind, TxAnswer::kPending);
  reply(R"([{"blocknum":"8","raw_log":"","status":"1","txhash":"ABC"}])");
  EXPECT_EQ(ask("ABC").kind, TxAnswer::kDone);
  reply(R"([{"blocknum":"8","raw_log":"insufficient funds","status":"0","txhash":"ABC"}])");
  TxAnswer failed = ask("ABC");
  EXPECT_EQ(failed.kind, TxAnswer::kFailed);
  EXPECT_EQ(failed.msg, chain::QueryTxStatus(*bridge, "ABC").error().Text());
  EXPECT_FALSE(failed.msg.empty());
  {
    std::lock_guard l(mu);
    body = "not json";  // an answer that does not decode says nothing about the transaction
  }
  EXPECT_EQ(ask("ABC").kind, TxAnswer::kPending);

  // Nobody listening: pending as well.
  int port = server.Port();
  server.Shutdown();
  auto gone = std::make_shared<chain::Bridge>(chain::BridgeOptions{.base = "127.0.0.1:" + std::to_string(port)});
  EXPECT_EQ(QueryTxFromBridge(gone)("ABC").kind, TxAnswer::kPending);
}

}  // namespace
}  // namespace client::task

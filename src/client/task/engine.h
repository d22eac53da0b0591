// The task engine: the client's publish, download, screenshot, torrent and chain-transaction
// tasks.
//
// A task is a row of the `task` table. `NewDBTask` stores it and, when the engine admits it,
// hands it to `AddTask`, which puts it in the engine's map and on the dispatcher's queue (room
// for 100; `AddTask` waits while it is full, so start the dispatcher before reloading more
// tasks than that). Admission is one publish at a time and at most five downloads (types 2 and
// 5); screenshot downloads and chain-transaction watches are not counted. A task the engine
// refuses is stored paused (status 4) and not queued.
//
// The dispatcher starts one worker thread per task of type 1, 2, 4 or 5, taking the worker
// function from the engine's registry; the worker runs until its task ends or its pause
// context ends (`StopTask`). Type-3 tasks are watches that the dispatcher runs itself: every
// pending watch is asked in turn about its transaction, one request at a time, and a round is
// followed by a pause of `watch_pause`, so each is asked about once per round and a
// transaction that never arrives does not hold the others up. A watch ends done (5), failed
// (−1, with the chain's translated error) or, once `tx_timeout` has passed since the task was
// created and it has been asked at least once, timed out (7, "交易超时"); the publish task
// whose `next_id` names it takes the same final status, without a progress push.
//
// The progress queue carries copies of task rows to the one reader that forwards them to the
// front-end; it holds `kProgressQueueMax` rows and drops the oldest when full, so a producer
// never waits.
//
// All calls are safe from any thread. The engine owns its dispatcher and worker threads and
// joins them in `Stop` (and its destructor).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/db/user/user_db.h"
#include "client/util/plog/plog.h"
#include "platform/concurrency/chan.h"
#include "platform/concurrency/context.h"
#include "platform/concurrency/mutex.h"
#include "platform/concurrency/thread.h"
#include "platform/json/record.h"

namespace client::chain {
class Bridge;
}

namespace client::task {

namespace cc = platform::concurrency;
using db::user::Task;

inline constexpr size_t kTaskQueueMax = 100;
inline constexpr size_t kProgressQueueMax = 512;
inline constexpr int kMaxDownloads = 5;
inline constexpr const char* kTxTimeoutMsg = "交易超时";

// Rows on their way to the front-end. Any number of producers, one reader.
class ProgressQueue {
 public:
  ProgressQueue() : ch_(cc::Chan<Task>::Make(kProgressQueueMax)) {}
  // Adds a copy of the row, dropping the oldest entry first when the queue is full. Never waits.
  void Push(Task row);
  // The oldest row; none when `ctx` ends first.
  std::optional<Task> Pop(const cc::Context& ctx);
  size_t Len() const { return ch_.Len(); }

 private:
  cc::Chan<Task> ch_;
};

class TaskEngine;

// What a worker gets: its task's row (the worker's own copy) and the context that ends when the
// task is stopped.
struct RunningTask {
  Task row;
  cc::Context pause;
  TaskEngine* engine = nullptr;
};
using Worker = std::function<void(RunningTask&)>;

// The chain's answer about a transaction, as a watch needs it.
struct TxAnswer {
  enum Kind { kPending, kDone, kFailed };
  Kind kind = kPending;
  std::string msg;  // the failure's text for the user
};

struct EngineOptions {
  // Asks the chain about a transaction hash. `QueryTxFromBridge` builds the program's one.
  std::function<TxAnswer(const std::string& hash)> query_tx;
  // Drops the recursive pin of a content identifier within the time limit; none to skip. Called
  // on a thread of the engine's own after a deletion's watch has ended done, so a slow removal
  // holds no other watch or task.
  std::function<platform::Result<void>(const std::string& cid, std::chrono::seconds limit)> pin_rm;
  std::chrono::milliseconds watch_pause{1000};
  std::chrono::seconds tx_timeout{1200};
  std::shared_ptr<const util::plog::Logger> logger;
};

// The program's transaction question: the chain REST server's transaction look-up. A failed
// transaction is failed with its translated log; an exchange that did not reach the chain, or
// whose answer did not decode, leaves the watch pending, since it says nothing about the
// transaction.
std::function<TxAnswer(const std::string&)> QueryTxFromBridge(std::shared_ptr<const chain::Bridge> bridge);

class TaskEngine {
 public:
  TaskEngine(db::user::UserDb db, EngineOptions options);
  ~TaskEngine();
  TaskEngine(const TaskEngine&) = delete;
  TaskEngine& operator=(const TaskEngine&) = delete;

  // Sets the worker of a task type (1, 2, 4 or 5). Call before the dispatcher starts.
  void RegisterWorker(int type, Worker worker);
  void StartDispatcher();
  // Stops every task and the dispatcher and joins their threads. Rows stay as they are.
  void Stop();

  // Stores a new task (status 2, a new id when `task_id` is empty; the hash is the content's
  // data_hash for types 1, 2 and 5) and queues it, or stores it paused when `CheckLimit`
  // refuses. `DbErr` when the row cannot be stored; the content must be a JSON object.
  platform::Result<void> NewDBTask(const std::string& account, int type, int64_t total,
                                   const std::string& content_json, const std::string& task_id);
  template <class Content>
  platform::Result<void> NewDBTask(const std::string& account, int type, int64_t total,
                                   const Content& content, const std::string& task_id) {
    auto text = platform::json::Marshal(content);
    if (!text) return platform::Err(text.error());
    return NewDBTask(account, type, total, *text, task_id);
  }
  // A watch of a broadcast transaction of the given kind.
  platform::Result<void> NewTxTask(const std::string& account, const std::string& tx_hash, int32_t kind,
                                   const std::string& remark, const std::string& task_id);
  // `TaskUploadLimitErr` for a publish while one is counted, `TaskDownloadLimitErr` for a
  // download while five are; none otherwise.
  platform::Result<void> CheckLimit(int type) const;

  // Queues a stored task unless its id is already in the engine; waits while the queue is full.
  void AddTask(Task row);
  // Stops a task the engine runs and waits until its worker has ended; nothing otherwise. Not
  // for the task's own worker (it would wait for itself).
  void StopTask(const std::string& task_id);
  void StopAllTask();
  bool IsRunning(const std::string& task_id) const;
  // True once `Stop` has begun: a worker whose pause comes from it leaves its row as it is, so
  // the next start reloads the task.
  bool Stopping() const { return stop_.Err().has_value(); }
  int PublishCount() const { return publishing_.load(); }
  int DownloadCount() const { return downloading_.load(); }

  // The reloads after a start. Each logs and skips what the database cannot answer.
  void LoadRunningDownloadTask(const std::string& account);
  void LoadRunningP2pTask(const std::string& account);
  void LoadTask(const std::string& account, int type, int status);
  void LoadUnfinishedTxTask(const std::string& account);
  platform::Result<void> DelRunningCapture() { return db_.DelRunningCapture(); }

  ProgressQueue& Progress() { return progress_; }
  const db::user::UserDb& Db() const { return db_; }

 private:
  struct Entry {
    Task row;
    cc::Context pause;
    cc::CancelFunc signal;
    cc::Chan<cc::Empty> done = cc::Chan<cc::Empty>::Make(0);  // closed when the task left the engine
    bool pausing = false;   // guarded by mu_
    bool finished = false;  // guarded by mu_
    // Watch state, touched by the dispatcher only.
    bool asked = false;
  };
  using EntryPtr = std::shared_ptr<Entry>;

  // Puts the row in the map and counts it; null when its id is there already.
  EntryPtr Register(Task row) EXCLUDES(mu_);
  void Enqueue(EntryPtr e);
  void Finish(const EntryPtr& e) EXCLUDES(mu_);
  void Dispatch();
  void StartWorker(const EntryPtr& e);
  // Asks about one watch; true when it ended.
  bool AskWatch(Entry& e);
  void EndWatch(Entry& e, int status, const std::string& msg, const std::string& data_hash, int32_t kind);
  int64_t NowUnix() const;

  db::user::UserDb db_;
  EngineOptions opts_;
  std::shared_ptr<const util::plog::Logger> log_;
  ProgressQueue progress_;
  cc::Chan<EntryPtr> queue_ = cc::Chan<EntryPtr>::Make(kTaskQueueMax);
  cc::Context stop_;
  cc::CancelFunc stopSignal_;

  cc::Mutex admit_;
  mutable cc::Mutex mu_;
  std::map<std::string, EntryPtr> tasks_ GUARDED_BY(mu_);
  std::map<int, Worker> workers_ GUARDED_BY(mu_);
  std::atomic<int> publishing_{0};
  std::atomic<int> downloading_{0};

  cc::ThreadGroup workerThreads_;
  cc::Thread dispatcher_;
  std::atomic<bool> started_{false};
};

}  // namespace client::task

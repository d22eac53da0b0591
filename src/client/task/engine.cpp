#include "client/task/engine.h"

#include "client/chain/account.h"
#include "client/task/content.h"
#include "client/util/ecode/ecode.h"
#include "platform/concurrency/select.h"

namespace client::task {

namespace ecode = client::util::ecode;
namespace sql = platform::sql;
using db::user::kStatusDone;
using db::user::kStatusFailed;
using db::user::kStatusPaused;
using db::user::kStatusQueued;
using db::user::kStatusRunning;
using db::user::kStatusTxTimeout;
using db::user::kStatusWaitTx;
using db::user::kTaskCapture;
using db::user::kTaskDownload;
using db::user::kTaskP2p;
using db::user::kTaskPublish;
using db::user::kTaskTx;
using platform::Err;
using platform::Result;

// ---- progress queue ----

void ProgressQueue::Push(Task row) {
  // Another producer or the reader may change the queue between the steps; try until the row
  // is in. Each failed attempt dropped one entry, so this ends.
  for (;;) {
    if (ch_.TrySend(row)) return;
    (void)ch_.TryRecv();
  }
}

std::optional<Task> ProgressQueue::Pop(const cc::Context& ctx) {
  std::optional<Task> out;
  cc::Select().Recv(ch_, [&](Task t) { out = std::move(t); }).Done(ctx).Run();
  return out;
}

// ---- the transaction question ----

std::function<TxAnswer(const std::string&)> QueryTxFromBridge(std::shared_ptr<const chain::Bridge> bridge) {
  return [bridge](const std::string& hash) -> TxAnswer {
    auto st = chain::QueryTxStatus(*bridge, hash);
    if (st) return TxAnswer{st->known ? TxAnswer::kDone : TxAnswer::kPending, ""};
    const platform::Error& e = st.error();
    if (e.Is(ecode::IoReaderErr.AsError()) || e.Is(ecode::CallChainErr.AsError())) return TxAnswer{};
    return TxAnswer{TxAnswer::kFailed, ecode::MessageOf(e)};
  };
}

// ---- the engine ----

TaskEngine::TaskEngine(db::user::UserDb db, EngineOptions options)
    : db_(std::move(db)), opts_(std::move(options)) {
  log_ = opts_.logger ? opts_.logger : std::make_shared<util::plog::Logger>();
  auto [ctx, cancel] = cc::WithCancel(cc::Background());
  stop_ = ctx;
  stopSignal_ = cancel;
}

TaskEngine::~TaskEngine() { Stop(); }

int64_t TaskEngine::NowUnix() const {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void TaskEngine::RegisterWorker(int type, Worker worker) {
  cc::ScopedLock l(mu_);
  workers_[type] = std::move(worker);
}

void TaskEngine::StartDispatcher() {
  if (started_.exchange(true)) return;
  dispatcher_ = cc::Thread("task-dispatch", [this] { Dispatch(); });
}

void TaskEngine::Stop() {
  stopSignal_();
  std::vector<EntryPtr> all;
  {
    cc::ScopedLock l(mu_);
    for (auto& [id, e] : tasks_) {
      e->pausing = true;
      all.push_back(e);
    }
  }
  for (auto& e : all) e->signal();
  dispatcher_.Join();
  workerThreads_.JoinAll();
  // What the dispatcher never took leaves the engine here.
  while (auto got = queue_.TryRecv()) {
    if (!got->ok) break;
    Finish(got->value);
  }
  for (auto& e : all) Finish(e);
}

Result<void> TaskEngine::CheckLimit(int type) const {
  if (type == kTaskPublish && publishing_.load() > 0) return Err(ecode::TaskUploadLimitErr.AsError());
  if ((type == kTaskDownload || type == kTaskP2p) && downloading_.load() >= kMaxDownloads) {
    return Err(ecode::TaskDownloadLimitErr.AsError());
  }
  return {};
}

Result<void> TaskEngine::NewDBTask(const std::string& account, int type, int64_t total,
                                   const std::string& content_json, const std::string& task_id) {
  Task row;
  row.TaskId = task_id.empty() ? db::user::NewUUID() : task_id;
  row.Account = account;
  row.Type = type;
  row.Total = total;
  row.Content = content_json;
  row.Status = kStatusQueued;
  row.CreateTime = row.UpdateTime = NowUnix();
  if (type == kTaskPublish || type == kTaskDownload || type == kTaskP2p) {
    struct HashOnly {
      std::string data_hash;
      static constexpr auto JsonFields() {
        return pj::Fields("task.content", pj::Field("data_hash", &HashOnly::data_hash));
      }
    } h;
    if (auto r = platform::json::Unmarshal(content_json, h); !r) return Err(r.error());
    row.Hash = h.data_hash;
  }
  EntryPtr admitted;
  {
    // Admission, storing and counting are one step, so two creators cannot both pass the check.
    cc::ScopedLock l(admit_);
    bool ok = static_cast<bool>(CheckLimit(type));
    if (!ok) row.Status = kStatusPaused;
    if (auto r = db_.InsertTask(row); !r) {
      log_->Error("store task", {{"task_id", row.TaskId}, {"err", r.error().Text()}});
      return Err(ecode::DbErr.AsError());
    }
    if (ok) admitted = Register(row);
  }
  if (admitted) Enqueue(std::move(admitted));
  return {};
}

Result<void> TaskEngine::NewTxTask(const std::string& account, const std::string& tx_hash, int32_t kind,
                                   const std::string& remark, const std::string& task_id) {
  TxTaskContent c{tx_hash, kind, remark, ""};
  return NewDBTask(account, kTaskTx, 0, c, task_id);
}

TaskEngine::EntryPtr TaskEngine::Register(Task row) {
  cc::ScopedLock l(mu_);
  if (tasks_.count(row.TaskId)) return nullptr;
  auto e = std::make_shared<Entry>();
  auto [ctx, cancel] = cc::WithCancel(cc::Background());
  e->pause = ctx;
  e->signal = cancel;
  e->row = std::move(row);
  if (e->row.Type == kTaskPublish) ++publishing_;
  if (e->row.Type == kTaskDownload || e->row.Type == kTaskP2p) ++downloading_;
  tasks_[e->row.TaskId] = e;
  return e;
}

void TaskEngine::Enqueue(EntryPtr e) {
  bool sent = false;
  cc::Select().Send(queue_, e, [&] { sent = true; }).Done(stop_).Run();
  if (!sent) Finish(e);
}

void TaskEngine::AddTask(Task row) {
  if (auto e = Register(std::move(row))) Enqueue(std::move(e));
}

void TaskEngine::Finish(const EntryPtr& e) {
  {
    cc::ScopedLock l(mu_);
    if (e->finished) return;
    e->finished = true;
    auto it = tasks_.find(e->row.TaskId);
    if (it != tasks_.end() && it->second == e) tasks_.erase(it);
    if (e->row.Type == kTaskPublish) --publishing_;
    if (e->row.Type == kTaskDownload || e->row.Type == kTaskP2p) --downloading_;
  }
  e->done.Close();
}

bool TaskEngine::IsRunning(const std::string& task_id) const {
  cc::ScopedLock l(mu_);
  return tasks_.count(task_id) > 0;
}

void TaskEngine::StopTask(const std::string& task_id) {
  EntryPtr e;
  {
    cc::ScopedLock l(mu_);
    auto it = tasks_.find(task_id);
    if (it == tasks_.end() || it->second->pausing) return;
    e = it->second;
    e->pausing = true;
  }
  e->signal();
  // A task still waiting in the queue leaves when the dispatcher takes it; without a running
  // dispatcher nobody will, so it leaves here.
  if (!started_.load()) Finish(e);
  cc::Select().Recv(e->done).Done(stop_).Run();
}

void TaskEngine::StopAllTask() {
  std::vector<EntryPtr> all;
  {
    cc::ScopedLock l(mu_);
    for (auto& [id, e] : tasks_) {
      if (e->pausing) continue;
      e->pausing = true;
      all.push_back(e);
    }
  }
  for (auto& e : all) {
    e->signal();
    if (!started_.load()) Finish(e);
  }
  for (auto& e : all) cc::Select().Recv(e->done).Done(stop_).Run();
}

// ---- reloads ----

void TaskEngine::LoadTask(const std::string& account, int type, int status) {
  auto rows = db_.TasksOf(account, type, status);
  if (!rows) {
    log_->Error("load tasks", {{"type", std::to_string(type)}, {"err", rows.error().Text()}});
    return;
  }
  for (auto& row : *rows) {
    log_->Info("添加未完成的任务", {{"task_id", row.TaskId}});
    AddTask(std::move(row));
  }
}

void TaskEngine::LoadRunningDownloadTask(const std::string& account) {
  LoadTask(account, kTaskDownload, kStatusRunning);
  auto waiting = db_.TasksOf(account, kTaskDownload, kStatusWaitTx);
  if (!waiting) {
    log_->Error("load waiting downloads", {{"err", waiting.error().Text()}});
    return;
  }
  for (auto& row : *waiting) {
    if (row.NextId.empty()) continue;
    auto next = db_.GetTaskById(row.NextId);
    if (!next || !*next || (*next)->Status != kStatusDone) continue;
    row.Status = kStatusDone;
    if (auto r = db_.UpdateTask(row); !r) log_->Error("finish download", {{"task_id", row.TaskId}, {"err", r.error().Text()}});
  }
}

void TaskEngine::LoadRunningP2pTask(const std::string& account) {
  LoadTask(account, kTaskP2p, kStatusQueued);
  LoadTask(account, kTaskP2p, kStatusRunning);
}

void TaskEngine::LoadUnfinishedTxTask(const std::string& account) {
  LoadTask(account, kTaskTx, kStatusRunning);
  LoadTask(account, kTaskTx, kStatusTxTimeout);
}

// ---- the dispatcher ----

void TaskEngine::StartWorker(const EntryPtr& e) {
  Worker worker;
  {
    cc::ScopedLock l(mu_);
    auto it = workers_.find(e->row.Type);
    if (it != workers_.end()) worker = it->second;
  }
  if (!worker) {
    log_->Error("no worker for the task type", {{"task_id", e->row.TaskId}, {"type", std::to_string(e->row.Type)}});
    Finish(e);
    return;
  }
  workerThreads_.Go("task-" + e->row.TaskId.substr(0, 8), [this, e, worker] {
    RunningTask rt{e->row, e->pause, this};
    worker(rt);
    Finish(e);
  });
}

void TaskEngine::EndWatch(Entry& e, int status, const std::string& msg, const std::string& data_hash,
                          int32_t kind) {
  e.row.Status = status;
  e.row.Msg = msg;
  if (auto r = db_.UpdateTask(e.row); !r) {
    log_->Error("update transaction task", {{"task_id", e.row.TaskId}, {"err", r.error().Text()}});
  }
  progress_.Push(e.row);
  // The task waiting for this transaction ends the same way; the front-end reads it from the
  // lists, no push.
  auto linked = sql::Find<Task>(db_.Engine(), sql::Where("next_id = ?", e.row.TaskId));
  if (!linked) {
    log_->Error("find the task waiting for a transaction", {{"task_id", e.row.TaskId}, {"err", linked.error().Text()}});
  } else {
    for (auto& t : *linked) {
      t.Status = status;
      t.Msg = msg;
      if (auto r = db_.UpdateTask(t); !r) {
        log_->Error("update waiting task", {{"task_id", t.TaskId}, {"err", r.error().Text()}});
      }
    }
  }
  if (status == kStatusDone && kind == kTxKindDelete && opts_.pin_rm && !data_hash.empty()) {
    // The removal may take up to its whole limit (the node's garbage collection holds the pins
    // meanwhile); on the dispatcher it would hold every other watch and every task start that
    // long, so it runs on a thread of the engine's own, joined by `Stop`.
    workerThreads_.Go("pin-rm", [pinRm = opts_.pin_rm, log = log_, data_hash] {
      if (auto r = pinRm(data_hash, std::chrono::seconds(600)); !r) {
        log->Error("remove pin", {{"hash", data_hash}, {"err", r.error().Text()}});
      }
    });
  }
}

bool TaskEngine::AskWatch(Entry& e) {
  TxTaskContent c;
  if (auto r = platform::json::Unmarshal(e.row.Content, c); !r) {
    EndWatch(e, kStatusFailed, r.error().Text(), "", 0);
    return true;
  }
  TxAnswer a = opts_.query_tx ? opts_.query_tx(c.tx_hash) : TxAnswer{};
  e.asked = true;
  switch (a.kind) {
    case TxAnswer::kDone:
      EndWatch(e, kStatusDone, "", c.data_hash, c.active);
      return true;
    case TxAnswer::kFailed:
      EndWatch(e, kStatusFailed, a.msg, c.data_hash, c.active);
      return true;
    case TxAnswer::kPending:
      break;
  }
  if (NowUnix() - e.row.CreateTime >= opts_.tx_timeout.count()) {
    EndWatch(e, kStatusTxTimeout, kTxTimeoutMsg, c.data_hash, c.active);
    return true;
  }
  return false;
}

void TaskEngine::Dispatch() {
  using Clock = std::chrono::steady_clock;
  std::vector<EntryPtr> watches;
  Clock::time_point nextRound = Clock::now();
  while (!stop_.Err()) {
    EntryPtr got;
    bool due = false;
    cc::Select s;
    s.Recv(queue_, [&](EntryPtr e) { got = std::move(e); }).Done(stop_);
    if (!watches.empty()) {
      auto wait = nextRound - Clock::now();
      if (wait <= Clock::duration::zero()) {
        s.Default([&] { due = true; });
      } else {
        s.Timeout(wait, [&] { due = true; });
      }
    }
    s.Run();
    if (stop_.Err()) break;
    if (got) {
      if (got->pause.Err()) {
        Finish(got);  // stopped while it waited in the queue
      } else if (got->row.Type == kTaskTx) {
        got->row.Status = kStatusRunning;
        if (auto r = db_.UpdateTask(got->row); !r) {
          log_->Error("start transaction task", {{"task_id", got->row.TaskId}, {"err", r.error().Text()}});
        }
        watches.push_back(std::move(got));
      } else {
        StartWorker(got);
      }
      continue;
    }
    if (!due) continue;
    // One round: every pending watch is asked once, one request at a time.
    for (size_t i = 0; i < watches.size() && !stop_.Err();) {
      EntryPtr& e = watches[i];
      if (e->pause.Err() || AskWatch(*e)) {
        Finish(e);
        watches.erase(watches.begin() + static_cast<long>(i));
      } else {
        ++i;
      }
    }
    nextRound = Clock::now() + opts_.watch_pause;
  }
  for (auto& e : watches) Finish(e);
}

}  // namespace client::task

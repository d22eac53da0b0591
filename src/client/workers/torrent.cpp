// The torrent download (type 5): the stored meta-information into the task's download path,
// resumable across stops and restarts through the resume data kept beside the download.
#include <filesystem>

#include "client/p2p/client.h"
#include "client/task/content.h"
#include "client/util/path/path.h"
#include "client/workers/progress.h"
#include "client/workers/workers.h"
#include "platform/concurrency/select.h"
#include "platform/json/record.h"

namespace client::workers {

namespace fs = std::filesystem;
namespace cc = platform::concurrency;

std::string ResumeFileOf(const std::string& download_path) { return download_path + ".resume"; }

void RunTorrent(task::RunningTask& t, const WorkerDeps& deps) {
  Reporter rep(t, *deps.logger);
  task::P2pContent c;
  if (auto r = platform::json::Unmarshal(t.row.Content, c); !r) {
    rep.Fail("task content: " + r.error().Text());
    return;
  }
  if (!deps.bt) {
    rep.Fail("BitTorrent client not started");
    return;
  }
  auto meta = t.engine->Db().GetP2pMetaInfo(c.data_hash);
  if (!meta) {
    rep.Fail(meta.error().Text());
    return;
  }
  if (!*meta || (*meta)->Status != 1) {
    rep.Fail("种子信息不存在");
    return;
  }
  const fs::path target(c.download_path);
  const std::string resume = ResumeFileOf(c.download_path);
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  // A torrent left in the session by an earlier run of this task goes first.
  if (deps.bt->Has(c.data_hash)) (void)deps.bt->Drop(c.data_hash);
  auto added = deps.bt->AddResumable((*meta)->MetaInfo, target.parent_path().string(), util::path::Base(c.download_path),
                                     resume);
  if (!added) {
    rep.Fail(added.error().Text());
    return;
  }
  const std::string hash = *added;
  t.row.Status = db::user::kStatusRunning;
  t.row.Msg.clear();
  rep.Write();
  for (;;) {
    auto p = deps.bt->TorrentProgress(hash);
    if (!p) {
      rep.Fail(p.error().Text());
      return;
    }
    if (!p->error.empty()) {
      (void)deps.bt->PauseAndSaveResume(hash, resume, std::chrono::seconds(5));
      (void)deps.bt->Drop(hash);
      rep.Fail(p->error);
      return;
    }
    // The engine counts pad bytes between files; the row counts the files' bytes (its total, as
    // the route measured it), so the engine's figure is scaled to it.
    if (t.row.Total <= 0) t.row.Total = p->wanted;
    const int64_t now = p->wanted > 0 ? static_cast<int64_t>(static_cast<__int128>(p->done) * t.row.Total / p->wanted) : 0;
    if (p->finished) {
      // No seeding: the download is handed to the user and leaves the session.
      (void)deps.bt->Drop(hash);
      fs::remove(resume, ec);
      rep.Done();
      return;
    }
    rep.Bytes(now);
    bool paused = false;
    cc::Select().Done(t.pause, [&] { paused = true; }).Timeout(std::chrono::milliseconds(500)).Run();
    if (paused || t.pause.Err()) {
      if (auto r = deps.bt->PauseAndSaveResume(hash, resume, std::chrono::seconds(5)); !r) {
        deps.logger->Warn("torrent resume data", {{"task_id", t.row.TaskId}, {"err", r.error().Text()}});
      }
      (void)deps.bt->Drop(hash);
      t.row.Now = now;
      rep.Paused();
      return;
    }
  }
}

void RegisterWorkers(task::TaskEngine& engine, const WorkerDeps& deps) {
  engine.RegisterWorker(db::user::kTaskPublish, [&deps](task::RunningTask& t) { RunPublish(t, deps); });
  engine.RegisterWorker(db::user::kTaskDownload, [&deps](task::RunningTask& t) { RunDownload(t, deps); });
  engine.RegisterWorker(db::user::kTaskCapture, [&deps](task::RunningTask& t) { RunCapture(t, deps); });
  engine.RegisterWorker(db::user::kTaskP2p, [&deps](task::RunningTask& t) { RunTorrent(t, deps); });
}

}  // namespace client::workers

// The lists of completed and uploading tasks, and the deletion and stopping of one task.
#include <chrono>
#include <filesystem>
#include <system_error>

#include "client/api/binder.h"
#include "client/api/envelope.h"
#include "client/api/torrents.h"
#include "client/chain/resource.h"
#include "client/task/content.h"
#include "client/task/engine.h"
#include "client/util/ecode/ecode.h"

namespace client::api {

namespace http = platform::http;
namespace ecode = util::ecode;
namespace pj = platform::json;
using db::user::Task;

namespace {

constexpr const char* kFileMissing = "文件不存在";

struct taskRes {
  std::string task_id, data_hash;
  int32_t type = 0;
  int64_t size = 0;
  std::string title;
  int64_t update_time = 0;
  std::string price, play_path, publisher_id;
  bool is_dir = false;
  std::string msg;
  bool is_buy = false;
  std::string publish_price;
  static constexpr auto JsonFields() {
    using R = taskRes;
    return pj::Fields("torrent.taskRes", pj::Field("task_id", &R::task_id), pj::Field("data_hash", &R::data_hash),
                      pj::Field("type", &R::type), pj::Field("size", &R::size), pj::Field("title", &R::title),
                      pj::Field("update_time", &R::update_time), pj::Field("price", &R::price),
                      pj::Field("play_path", &R::play_path), pj::Field("publisher_id", &R::publisher_id),
                      pj::Field("is_dir", &R::is_dir), pj::Field("msg", &R::msg), pj::Field("is_buy", &R::is_buy),
                      pj::Field("publish_price", &R::publish_price));
  }
};

struct CompleteTaskRes {
  int64_t per_page = 0;
  int64_t total = 0;
  std::vector<taskRes> data;  // null when the page lists no task
  static constexpr auto JsonFields() {
    using R = CompleteTaskRes;
    return pj::Fields("torrent.CompleteTaskRes", pj::Field("per_page", &R::per_page), pj::Field("total", &R::total),
                      pj::Field("data", &R::data));
  }
};

struct CompleteTaskReq : ReqLoginBase {
  int32_t TaskType = 0;
  static constexpr auto FormFields() {
    return std::tuple_cat(ReqBase::FormFields(), form::Fields(form::Field("task_type", &CompleteTaskReq::TaskType)));
  }
};

struct StopDownloadReq : ReqLoginBase {
  std::string TaskId;
  static constexpr auto FormFields() {
    return std::tuple_cat(ReqBase::FormFields(),
                          form::Fields(form::Field("task_id", &StopDownloadReq::TaskId).Required()));
  }
};

bool Missing(const std::string& path) {
  auto e = util::files::CheckSourceExist(path);
  return !e || !*e;
}

void GetCompleteTask(const Services& s, http::Request& req, http::ResponseWriter& w) {
  CompleteTaskReq rec;
  if (auto r = ParseReqForm(req, rec, s.Db()); !r) return ErrorRes(w, r.error());
  BoundPage(rec.Page, rec.PageSize);
  const db::user::UserDb* db = s.Db();
  const std::string& account = rec.User.Address;
  platform::Result<db::user::Page<Task>> page;
  switch (rec.TaskType) {
    case 1:
      page = db->GetUploadingTaskList(account, db::user::kStatusRunning, rec.Page, rec.PageSize);
      break;
    case 2:
      page = db->GetDownloadTaskList(account, db::user::kStatusDone, rec.Page, rec.PageSize);
      break;
    default:
      page = db->GetCompleteTaskList(account, rec.Page, rec.PageSize);
  }
  if (!page) return ErrorRes(w, ecode::DbErr.AsError());
  CompleteTaskRes res;
  res.per_page = rec.PageSize;
  res.total = page->count;
  for (const Task& t : page->rows) {
    taskRes out;
    out.task_id = t.TaskId;
    out.type = t.Type;
    out.size = t.Total;
    out.update_time = t.UpdateTime;
    if (t.Type == db::user::kTaskPublish) {
      task::UploadTaskContent c;
      if (!pj::Unmarshal(t.Content, c)) continue;
      out.data_hash = c.data_hash;
      out.title = c.title;
      out.price = c.price;
      out.play_path = c.video_path;
      out.publisher_id = c.publisher_id;
      out.is_dir = c.is_dir;
    } else if (t.Type == db::user::kTaskDownload) {
      task::DownloadTaskContent c;
      if (!pj::Unmarshal(t.Content, c)) continue;
      out.data_hash = c.data_hash;
      out.title = c.title;
      out.price = c.price;
      out.publish_price = c.publish_price;
      out.play_path = c.download_path;
      out.publisher_id = c.publisher_id;
      out.is_dir = c.is_dir;
      if (Missing(c.download_path)) out.msg = kFileMissing;
      if (!s.bridge) {
        out.msg = "chain bridge not started";
      } else if (auto rel = chain::RelationCopyrightWithAccount(*s.bridge, account, c.data_hash); !rel) {
        out.msg = InfoText(rel.error());
      } else if (*rel == 1) {
        out.is_buy = true;
      }
    } else if (t.Type == db::user::kTaskP2p) {
      task::P2pContent c;
      if (!pj::Unmarshal(t.Content, c)) continue;
      out.data_hash = c.data_hash;
      out.title = c.title;
      out.play_path = c.download_path;
      out.is_dir = c.is_dir;
      if (Missing(c.download_path)) out.msg = kFileMissing;
    }
    res.data.push_back(std::move(out));
  }
  SuccessRes(w, res);
}

// The task with that id, whichever local account started it: `DbErr` when the database fails,
// `TaskNotExistErr` when there is none.
platform::Result<Task> TaskById(const db::user::UserDb& db, const StopDownloadReq& rec) {
  auto t = db.GetTaskById(rec.TaskId);
  if (!t) return std::unexpected(ecode::DbErr.AsError());
  if (!*t) return std::unexpected(ecode::TaskNotExistErr.AsError());
  return std::move(**t);
}

void StopInEngine(const Services& s, const std::string& id) {
  // Without the engine no worker runs, so there is nothing to stop.
  if (s.engine != nullptr) s.engine->StopTask(id);
}

// Removes the task's own file or folder: a link is removed as a link, never followed.
void RemovePath(const Services& s, const std::string& path, std::string_view what) {
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) s.Log().Warn(what, {{"err", ec.message()}, {"path", path}});
}

void DelDownload(const Services& s, http::Request& req, http::ResponseWriter& w) {
  StopDownloadReq rec;
  if (auto r = ParseReqForm(req, rec, s.Db()); !r) return ErrorRes(w, r.error());
  const db::user::UserDb& db = *s.Db();
  auto t = TaskById(db, rec);
  if (!t) return ErrorRes(w, t.error());
  switch (t->Type) {
    case db::user::kTaskPublish: {
      task::UploadTaskContent c;
      if (!pj::Unmarshal(t->Content, c)) return ErrorRes(w, ecode::JsonUnmarshalErr.AsError());
      // Its worker may still be writing under the video path.
      StopInEngine(s, t->TaskId);
      if (!db.DelTaskById(t->TaskId)) return ErrorRes(w, ecode::DbErr.AsError());
      RemovePath(s, c.video_path, "rm error");
      break;
    }
    case db::user::kTaskDownload:
    case db::user::kTaskCapture: {
      task::DownloadTaskContent c;
      if (!pj::Unmarshal(t->Content, c)) return ErrorRes(w, ecode::JsonUnmarshalErr.AsError());
      if (t->Status == db::user::kStatusWaitTx) return ErrorRes(w, ecode::TaskNextStopErr.AsError());
      StopInEngine(s, t->TaskId);
      if (!db.DelTaskById(t->TaskId)) return ErrorRes(w, ecode::DbErr.AsError());
      RemovePath(s, c.download_path, "rm error");
      if (t->Type == db::user::kTaskDownload) {
        platform::Result<void> r = s.ipfs ? s.ipfs->PinRm(t->Hash, std::chrono::seconds(1800))
                                          : platform::Err("ipfs node not started");
        if (!r) s.Log().Warn("pin rm err", {{"err", r.error().Text()}});
      }
      break;
    }
    case db::user::kTaskP2p: {
      task::P2pContent c;
      if (!pj::Unmarshal(t->Content, c)) return ErrorRes(w, ecode::JsonUnmarshalErr.AsError());
      StopInEngine(s, t->TaskId);
      RemovePath(s, c.download_path, "rm error");
      if (!db.DelTaskById(t->TaskId)) return ErrorRes(w, ecode::DbErr.AsError());
      break;
    }
    default:
      return ErrorRes(w, ecode::TaskNotExistErr.AsError());
  }
  SuccessRes(w);
}

void StopDownload(const Services& s, http::Request& req, http::ResponseWriter& w) {
  StopDownloadReq rec;
  if (auto r = ParseReqForm(req, rec, s.Db()); !r) return ErrorRes(w, r.error());
  auto t = TaskById(*s.Db(), rec);
  if (!t) return ErrorRes(w, t.error());
  if (t->Type == db::user::kTaskDownload && t->Status != db::user::kStatusRunning) {
    if (t->Status == db::user::kStatusDone) return ErrorRes(w, ecode::TaskHasCompleted.AsError());
    if (t->Status == db::user::kStatusWaitTx) return ErrorRes(w, ecode::TaskNextStopErr.AsError());
    return ErrorRes(w, ecode::TaskHasStopped.AsError());
  }
  if (t->Type == db::user::kTaskP2p && t->Status != db::user::kStatusRunning) {
    if (t->Status == db::user::kStatusQueued) return ErrorRes(w, ecode::TaskStopAnalysingError.AsError());
    if (t->Status == db::user::kStatusDone) return ErrorRes(w, ecode::TaskHasCompleted.AsError());
    return ErrorRes(w, ecode::TaskHasStopped.AsError());
  }
  StopInEngine(s, t->TaskId);
  SuccessRes(w);
}

template <void (*F)(const Services&, http::Request&, http::ResponseWriter&)>
http::Handler Bind(const Services& s) {
  return [&s](http::Request& req, http::ResponseWriter& w) { F(s, req, w); };
}

}  // namespace

void AddTorrentTaskHandlers(HandlerSet& set, const Services& s) {
  set.Add("torrent", "GetCompleteTask", Bind<GetCompleteTask>(s));
  set.Add("torrent", "DelDownload", Bind<DelDownload>(s));
  set.Add("torrent", "StopDownload", Bind<StopDownload>(s));
}

}  // namespace client::api

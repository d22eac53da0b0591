// Single task records: the folder of a publish or download, the raw record of any task, and the
// retry or cancellation of a transaction watch that timed out. Each needs a selected account but
// finds the task by its id alone: the ids are random, and the front-end follows a task by its id
// whichever local account started it.
#include "client/api/accounts.h"
#include "client/api/binder.h"
#include "client/api/envelope.h"
#include "client/api/records.h"
#include "client/chain/copyright.h"
#include "client/task/content.h"
#include "client/task/engine.h"
#include "client/util/ecode/ecode.h"

namespace client::api {

namespace http = platform::http;
namespace ecode = util::ecode;
namespace pj = platform::json;
using db::user::Task;

namespace {

struct TaskInfoReq : ReqLoginBase {
  std::string TaskId;
  static constexpr auto FormFields() {
    return std::tuple_cat(ReqBase::FormFields(), form::Fields(form::Field("task_id", &TaskInfoReq::TaskId)));
  }
};

struct HashReq : ReqLoginBase {
  std::string TaskId;
  static constexpr auto FormFields() {
    return std::tuple_cat(ReqBase::FormFields(), form::Fields(form::Field("task_id", &HashReq::TaskId).Required()));
  }
};

struct ExpireReq : ReqLoginBase {
  std::string TaskId;
  int32_t Status = 0;
  static constexpr auto FormFields() {
    return std::tuple_cat(ReqBase::FormFields(), form::Fields(form::Field("task_id", &ExpireReq::TaskId).Required(),
                                                              form::Field("status", &ExpireReq::Status).Required()));
  }
};

struct TaskInfoRes {
  int64_t create_time = 0;
  std::string download_path;
  static constexpr auto JsonFields() {
    return pj::Fields("task.InfoRes", pj::Field("create_time", &TaskInfoRes::create_time),
                      pj::Field("download_path", &TaskInfoRes::download_path));
  }
};

// The lexical clean-up of a slash-separated path: one slash between elements, no "." elements,
// ".." taking back the element before it, "." for nothing left.
std::string CleanPath(const std::string& p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string e = p.substr(i, j - i);
    if (e.empty() || e == ".") {
    } else if (e == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
    } else {
      parts.push_back(e);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// The path without its last element.
std::string DirOf(const std::string& p) {
  const size_t cut = p.rfind('/');
  return CleanPath(cut == std::string::npos ? std::string() : p.substr(0, cut + 1));
}

// The task of that id: `DbErr`, or `TaskNotExistErr` when there is none.
platform::Result<Task> TaskById(const Services& s, const std::string& id) {
  auto row = s.Db()->GetTaskById(id);
  if (!row) {
    s.Log().Error("get task", {{"err", row.error().Text()}});
    return std::unexpected(ecode::DbErr.AsError());
  }
  if (!*row) return std::unexpected(ecode::TaskNotExistErr.AsError());
  return std::move(**row);
}

void TaskInfo(const Services& s, http::Request& req, http::ResponseWriter& w) {
  TaskInfoReq rec;
  if (auto r = ParseReqForm(req, rec, s.Db()); !r) return ErrorRes(w, r.error());
  auto t = TaskById(s, rec.TaskId);
  if (!t) return ErrorRes(w, t.error());
  std::string path;
  bool ok = false;
  switch (t->Type) {
    case db::user::kTaskPublish: {
      task::UploadTaskContent c;
      ok = pj::Unmarshal(t->Content, c).has_value();
      path = c.upload_dir;
      break;
    }
    case db::user::kTaskDownload: {
      task::DownloadTaskContent c;
      ok = pj::Unmarshal(t->Content, c).has_value();
      path = c.download_path;
      break;
    }
    case db::user::kTaskP2p: {
      task::P2pContent c;
      ok = pj::Unmarshal(t->Content, c).has_value();
      path = c.download_path;
      break;
    }
    default:
      return ErrorRes(w, ecode::TaskNotExistErr.AsError());
  }
  if (!ok) return ErrorRes(w, ecode::JsonUnmarshalErr.AsError());
  SuccessRes(w, TaskInfoRes{t->CreateTime, DirOf(path)});
}

void Tx(const Services& s, http::Request& req, http::ResponseWriter& w) {
  HashReq rec;
  if (auto r = ParseReqForm(req, rec, s.Db()); !r) return ErrorRes(w, r.error());
  auto t = TaskById(s, rec.TaskId);
  if (!t) return ErrorRes(w, t.error());
  SuccessRes(w, TaskRes::From(*t));
}

void ReTry(const Services& s, http::Request& req, http::ResponseWriter& w) {
  ExpireReq rec;
  if (auto r = ParseReqForm(req, rec, s.Db()); !r) return ErrorRes(w, r.error());
  auto t = TaskById(s, rec.TaskId);
  if (!t) return ErrorRes(w, t.error());
  const bool retry = rec.Status == 1;
  if (t->Status != db::user::kStatusTxTimeout) {
    return ErrorRes(w, ecode::TxExpireErr.SetArgs(retry ? "重试" : "取消").AsError());
  }
  if (retry) {
    task::TxTaskContent c;
    if (!pj::Unmarshal(t->Content, c)) return ErrorRes(w, ecode::JsonUnmarshalErr.AsError());
    if (!s.bridge) return ErrorRes(w, platform::Error("chain bridge not started"));
    if (auto r = chain::tx::Retry(*s.bridge, c.tx_hash); !r) return ErrorRes(w, r.error());
    if (s.engine == nullptr) return ErrorRes(w, platform::Error("task engine not started"));
    s.engine->AddTask(*t);
    return SuccessRes(w, t->TaskId);
  }
  t->Status = db::user::kStatusFailed;
  // A cancellation that was not stored has not happened: the task would come back at the next
  // reload, so the caller is told.
  if (auto r = s.Db()->UpdateTask(*t); !r) {
    s.Log().Error("cancel task", {{"err", r.error().Text()}});
    return ErrorRes(w, ecode::DbErr.AsError());
  }
  SuccessRes(w, t->TaskId);
}

template <void (*F)(const Services&, http::Request&, http::ResponseWriter&)>
http::Handler Bind(const Services& s) {
  return [&s](http::Request& req, http::ResponseWriter& w) { F(s, req, w); };
}

}  // namespace

void AddTaskHandlers(HandlerSet& set, const Services& s) {
  set.Add("task", "Info", Bind<TaskInfo>(s));
  set.Add("tx", "Tx", Bind<Tx>(s));
  set.Add("tx", "ReTry", Bind<ReTry>(s));
}

}  // namespace client::api

// The player and the content list of finished tasks. The player is handed a signature that
// lets it decrypt a resource's copy, so the signature is made only for a regular file that lies
// inside one of the selected account's own tasks for that resource (the encrypted copy of a
// publish, or the download's path), after links are resolved; any other path answers
// `PlayerErr`.
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <nlohmann/json.hpp>

#include "client/api/economics/common.h"
#include "client/api/economics/economics.h"
#include "client/chain/resource.h"
#include "client/db/user/user_db.h"
#include "client/task/content.h"
#include "client/util/player/player.h"
#include "client/util/video/video.h"
#include "platform/concurrency/thread.h"
#include "platform/json/record.h"
#include "platform/json/value.h"
#include "platform/sql/orm.h"

namespace client::api::economics {

namespace fs = std::filesystem;
namespace pj = platform::json;

namespace {

struct PlayVideoReq : ReqLoginBase {
  std::string DataHash, FilePath;
  static constexpr auto FormFields() {
    return std::tuple_cat(ReqBase::FormFields(),
                          form::Fields(form::Field("data_hash", &PlayVideoReq::DataHash).Required(),
                                       form::Field("file_path", &PlayVideoReq::FilePath).Required()));
  }
};

struct ContentListReq : ReqLoginBase {
  std::string TaskId;
  static constexpr auto FormFields() {
    return std::tuple_cat(ReqBase::FormFields(),
                          form::Fields(form::Field("task_id", &ContentListReq::TaskId).Required()));
  }
};

struct PlayVideoRes {
  int32_t status = 0;  // 0 running, 1 closed normally, -1 failed
  std::string msg;
  static constexpr auto JsonFields() {
    return pj::Fields("player.PlayVideoRes", pj::Field("status", &PlayVideoRes::status),
                      pj::Field("msg", &PlayVideoRes::msg));
  }
};

// One player per file path. A record that has ended (closed or failed) is answered once and
// removed, so the next request for the path starts a new player; a failure is not answered
// for ever after.
class Players {
 public:
  // The record for `path`: a new one (status 0) with its player started, or the one present. A
  // player that cannot be started, or whose watching thread cannot be had (the machine out of
  // threads), answers its failure (status -1) at once, with a log line, and leaves no record:
  // nothing runs, so the next request tries again.
  PlayVideoRes Open(const Services& s, const std::string& path, const std::string& time_text, const std::string& sign,
                    const std::string& group) {
    auto started = std::make_shared<std::promise<platform::Result<void>>>();
    std::shared_future<platform::Result<void>> start;
    bool ours = false;
    {
      std::lock_guard l(mu_);
      auto it = map_.find(path);
      if (it != map_.end()) {
        auto pending = starting_.find(path);
        if (pending == starting_.end()) {
          PlayVideoRes out = it->second;
          if (out.status != 0) map_.erase(it);
          return out;
        }
        // Still starting for another request: this one answers what that start comes to.
        start = pending->second;
      } else {
        // Reserved while the player starts: a second request for the path meanwhile starts no
        // second one and waits for this start's outcome.
        map_[path] = PlayVideoRes{};
        start = started->get_future().share();
        starting_[path] = start;
        ours = true;
      }
    }
    if (!ours) {
      const auto& r = start.get();
      return r ? PlayVideoRes{} : PlayVideoRes{-1, r.error().Text()};
    }
    // The watching thread starts the player itself, so a thread that cannot be had leaves no
    // process behind that nobody would wait for; the route waits only for the start.
    try {
      threads_.Go("player", [this, path, time_text, sign, group, started] {
        auto player = util::player::StartPlayer(path, time_text, sign, group);
        if (!player) {
          forget(path);
          started->set_value(std::unexpected(player.error()));
          return;
        }
        {
          std::lock_guard l(mu_);
          starting_.erase(path);
        }
        started->set_value({});
        auto r = util::player::WaitPlayer(*player);
        std::lock_guard l(mu_);
        auto it = map_.find(path);
        if (it == map_.end()) return;
        if (r) {
          it->second.status = 1;
        } else {
          it->second.msg = r.error().Text();
          it->second.status = -1;
        }
      });
    } catch (const std::system_error& e) {
      forget(path);
      const std::string why = std::string("player start: no thread to watch it: ") + e.what();
      started->set_value(std::unexpected(platform::Error(why)));
      s.Log().Error("player start", {{"err", why}});
      return PlayVideoRes{-1, why};
    }
    if (const auto& r = start.get(); !r) {
      s.Log().Error("player start", {{"err", r.error().Text()}});
      return PlayVideoRes{-1, r.error().Text()};
    }
    return PlayVideoRes{};
  }

 private:
  void forget(const std::string& path) {
    std::lock_guard l(mu_);
    map_.erase(path);
    starting_.erase(path);
  }

  std::mutex mu_;
  std::map<std::string, PlayVideoRes> map_;  // guarded by mu_
  // The starts still under way, by path: what a second request for the path waits for.
  std::map<std::string, std::shared_future<platform::Result<void>>> starting_;  // guarded by mu_
  // Last, so that the players' threads are joined before the map goes away.
  platform::concurrency::ThreadGroup threads_;
};

// True when `file` (resolved) is `root` (resolved) or lies under it.
bool Inside(const fs::path& file, const std::string& root_text) {
  if (root_text.empty()) return false;
  std::error_code ec;
  const fs::path root = fs::canonical(root_text, ec);
  if (ec) return false;
  auto f = file.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++f) {
    if (f == file.end() || *f != *r) return false;
  }
  return true;
}

// The resolved path of a regular file inside one of the account's publish or download tasks of
// `data_hash`; none otherwise.
std::optional<fs::path> PlayablePath(const Services& s, const std::string& account, const std::string& data_hash,
                                     const std::string& file_path) {
  const db::user::UserDb* db = s.Db();
  if (db == nullptr) return std::nullopt;
  std::error_code ec;
  const fs::path file = fs::canonical(file_path, ec);
  if (ec || !fs::is_regular_file(file, ec)) return std::nullopt;
  auto rows = platform::sql::Find<db::user::Task>(
      db->Engine(), platform::sql::Where("account = ?", account).And("hash = ?", data_hash));
  if (!rows) return std::nullopt;
  for (const auto& t : *rows) {
    std::string root;
    if (t.Type == db::user::kTaskPublish) {
      auto c = pj::Unmarshal<task::UploadTaskContent>(t.Content);
      if (c) root = c->video_path;
    } else if (t.Type == db::user::kTaskDownload) {
      auto c = pj::Unmarshal<task::DownloadTaskContent>(t.Content);
      if (c) root = c->download_path;
    }
    if (Inside(file, root)) return file;
  }
  return std::nullopt;
}

void PlayVideo(const Services& s, Players& players, http::Request& req, http::ResponseWriter& w) {
  PlayVideoReq rec;
  if (auto r = ParseReqForm(req, rec, s.Db()); !r) return ErrorRes(w, r.error());
  auto b = BridgeOf(s);
  if (!b) return ErrorRes(w, b.error());
  auto cp = chain::CopyrightQuery(**b, rec.DataHash);
  if (!cp) return ErrorRes(w, cp.error());
  if (cp->datahash.empty()) return ErrorRes(w, ecode::DataHashNotExistErr.AsError());
  auto rel = chain::RelationCopyrightWithAccount(**b, rec.User.Address, rec.DataHash);
  if (!rel) return ErrorRes(w, rel.error());
  if (*rel != 1 && *rel != 2) return ErrorRes(w, ecode::SourceNotBuyErr.AsError());
  auto file = PlayablePath(s, rec.User.Address, rec.DataHash, rec.FilePath);
  if (!file) return ErrorRes(w, ecode::PlayerErr.AsError());
  const std::string path = file->string();
  const std::string& group = cp->password;
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  auto head = util::video::GetHeaderHash(path);
  if (!head) {
    s.Log().Error("header hash", {{"err", head.error().Text()}});
    return ErrorRes(w, ecode::HeaderHashErr.AsError());
  }
  auto sign = util::player::CreatePlayerSign(*head, group, now);
  if (!sign) {
    s.Log().Error("player sign", {{"err", sign.error().Text()}});
    return ErrorRes(w, ecode::PlayerSignErr.AsError());
  }
  SuccessRes(w, players.Open(s, path, std::to_string(now), *sign, group));
}

// Entries deeper than this are left out.
constexpr int kMaxTreeDepth = 256;

// The tree of a task's path. Links inside it are left out, not followed: a downloaded folder may
// hold links (to its own parent, or out of it), and following them could list without end or
// show files that the player refuses. The task's own path is followed when it is a link.
std::optional<nlohmann::ordered_json> ContentTree(const Services& s, const fs::path& path, int depth) {
  if (depth > kMaxTreeDepth) return std::nullopt;
  std::error_code ec;
  const fs::file_status st = depth == 0 ? fs::status(path, ec) : fs::symlink_status(path, ec);
  if (ec) {
    s.Log().Error("content list", {{"err", ec.message()}});
    return std::nullopt;
  }
  const std::string name = path.filename().empty() ? path.parent_path().filename().string() : path.filename().string();
  if (fs::is_directory(st)) {
    std::vector<std::string> names;
    fs::directory_iterator it(path, ec);
    if (ec) {
      s.Log().Error("content list", {{"err", ec.message()}});
      return std::nullopt;
    }
    for (const auto& e : it) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    nlohmann::ordered_json content = nlohmann::ordered_json::array();
    int64_t size = 0;
    for (const auto& n : names) {
      auto sub = ContentTree(s, path / n, depth + 1);
      if (!sub) continue;
      size += (*sub)["size"].get<int64_t>();
      content.push_back(std::move(*sub));
    }
    nlohmann::ordered_json out;
    out["is_dir"] = true;
    out["name"] = name;
    out["size"] = size;
    out["abs_path"] = path.string();
    out["content"] = std::move(content);
    return out;
  }
  if (!fs::is_regular_file(st) || !util::video::IsCryptoVideo(name)) return std::nullopt;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  nlohmann::ordered_json out;
  out["is_dir"] = false;
  out["name"] = name;
  out["size"] = static_cast<int64_t>(size);
  out["abs_path"] = path.string();
  out["content"] = nlohmann::ordered_json::array();
  return out;
}

void DownloadContentList(const Services& s, http::Request& req, http::ResponseWriter& w) {
  ContentListReq rec;
  if (auto r = ParseReqForm(req, rec, s.Db()); !r) return ErrorRes(w, r.error());
  const db::user::UserDb* db = s.Db();
  if (db == nullptr) return ErrorRes(w, ecode::DbErr.AsError());
  auto row = db->GetTaskById(rec.TaskId);
  if (!row) {
    s.Log().Error("task by id", {{"err", row.error().Text()}});
    return ErrorRes(w, ecode::DbErr.AsError());
  }
  if (!*row) return ErrorRes(w, ecode::TaskNotExistErr.AsError());
  const db::user::Task& t = **row;
  std::string root;
  if (t.Type == db::user::kTaskPublish) {
    auto c = pj::Unmarshal<task::UploadTaskContent>(t.Content);
    if (!c) return ErrorRes(w, ecode::JsonUnmarshalErr.AsError());
    root = c->video_path;
  } else if (t.Type == db::user::kTaskDownload) {
    auto c = pj::Unmarshal<task::DownloadTaskContent>(t.Content);
    if (!c) return ErrorRes(w, ecode::JsonUnmarshalErr.AsError());
    root = c->download_path;
  } else {
    return ErrorRes(w, ecode::PlayerErr.AsError());
  }
  auto tree = root.empty() ? std::nullopt : ContentTree(s, root, 0);
  if (!tree) return ErrorRes(w, ecode::FileNotFoundErr.AsError());
  SuccessOrdered(w, *tree);
}

}  // namespace

void AddPlayerHandlers(HandlerSet& set, const Services& s) {
  auto players = std::make_shared<Players>();
  set.Add("player", "PlayVideo", [&s, players](http::Request& req, http::ResponseWriter& w) {
    PlayVideo(s, *players, req, w);
  });
  set.Add("player", "DownloadContentList", Bind<DownloadContentList>(s));
}

}  // namespace client::api::economics

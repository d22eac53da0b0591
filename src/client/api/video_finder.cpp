#include "client/api/video_finder.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <thread>

#include "client/api/sysinfo.h"
#include "client/util/ecode/ecode.h"
#include "client/util/video/video.h"
#include "platform/sql/orm.h"

namespace client::api {

namespace cc = platform::concurrency;
using db::user::VideSearch;

FindVideoRes VideoSearch::Snapshot() const {
  std::lock_guard l(mu_);
  return res_;
}
int32_t VideoSearch::Status() const {
  std::lock_guard l(mu_);
  return res_.status;
}
void VideoSearch::Append(VideoFileInfo f) {
  std::lock_guard l(mu_);
  res_.list->push_back(std::move(f));
}
void VideoSearch::SetProcess(int32_t p) {
  std::lock_guard l(mu_);
  res_.process = p;
}
void VideoSearch::SetStatus(int32_t s) {
  std::lock_guard l(mu_);
  res_.status = s;
}
void VideoSearch::Finish() {
  std::lock_guard l(mu_);
  res_.status = 1;
  res_.process = 1000;
}

VideoFinder::VideoFinder(const db::user::UserDb* db, const CpuSampler* cpu, const util::plog::Logger& log)
    : db_(db), cpu_(cpu), log_(log) {}

VideoFinder::~VideoFinder() { Stop(); }

void VideoFinder::Stop() {
  {
    std::lock_guard l(mu_);
    stopped_ = true;
    if (cancel_) cancel_();
  }
  walks_.JoinAll();
}

platform::Result<FindVideoRes> VideoFinder::Find(const std::string& path, bool reload) {
  if (db_ != nullptr) {
    if (reload) {
      (void)platform::sql::Delete<VideSearch>(db_->Engine(), platform::sql::Where("path = ?", path));
    } else {
      auto row = db_->GetVideoSearch(path);
      if (!row) return std::unexpected(util::ecode::DbErr.AsError());
      if (*row) {
        FindVideoRes res;
        // A stored text that does not decode fully answers what did decode.
        (void)platform::json::Unmarshal((*row)->Content, res);
        if (!res.list) res.list.emplace();
        return res;
      }
    }
  }
  return StartOrJoin(path, reload)->Snapshot();
}

std::shared_ptr<VideoSearch> VideoFinder::StartOrJoin(const std::string& path, bool reload) {
  std::lock_guard l(mu_);
  if (!started_ || path != path_ || reload) {
    started_ = true;
    path_ = path;
    if (cancel_) cancel_();
    auto [ctx, cancel] = cc::WithCancel(cc::Background());
    cancel_ = cancel;
    res_ = std::make_shared<VideoSearch>();
    if (stopped_) {
      cancel();
    } else {
      walks_.Go("video-walk", [this, ctx = ctx, path, rec = res_] { Walk(ctx, path, rec); });
    }
  }
  return res_;
}

void VideoFinder::Walk(const cc::Context& ctx, const std::string& path, std::shared_ptr<VideoSearch> rec) {
  log_.Info("start search video");
  if (!ReadFirstDir(ctx, path, *rec)) {
    log_.Error("search video", {{"err", "context canceled"}});
    rec->SetStatus(-1);
    return;
  }
  rec->Finish();
  Store(path, rec->Snapshot());
  log_.Info("start search video success");
}

void VideoFinder::Store(const std::string& path, const FindVideoRes& res) {
  if (db_ == nullptr) return;
  auto text = platform::json::Marshal(res);
  if (!text) return;
  VideSearch row;
  row.Path = path;
  row.Content = *text;
  row.CreateTime = row.UpdateTime = static_cast<int64_t>(std::time(nullptr));
  if (platform::sql::Insert(db_->Engine(), row)) return;
  // The folder has a row already: its content and times are replaced.
  (void)platform::sql::UpdateWhere(db_->Engine(), row, {"content", "create_time", "update_time"},
                                   platform::sql::Where("path = ?", path));
}

namespace {

std::string Join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace

// The folder's entries sorted by name, with the type the listing gives (the entry itself, not
// what a link points to); false when it cannot be listed.
bool VideoFinder::List(const std::string& dir, std::vector<DirEntry>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    out.push_back(DirEntry{std::string(n), e->d_type});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return true;
}

// The entry's kind without following a link: the listing's type, or lstat where the file
// system gives none. False when it cannot be read.
bool VideoFinder::Kind(const std::string& path, unsigned char type, bool& dir) {
  if (type != DT_UNKNOWN) {
    dir = type == DT_DIR;
    return true;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  dir = S_ISDIR(st.st_mode);
  return true;
}

void VideoFinder::AddVideo(const std::string& name, const std::string& path, VideoSearch& rec) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    log_.Error("read file stat", {{"path", path}});
    return;
  }
  rec.Append(VideoFileInfo{name, static_cast<int64_t>(st.st_mtime), static_cast<int64_t>(st.st_size), path});
}

bool VideoFinder::ReadFirstDir(const cc::Context& ctx, const std::string& dir, VideoSearch& rec) {
  std::vector<DirEntry> entries;
  if (!List(dir, entries)) return true;  // an unreadable folder is a finished search without videos
  const size_t n = entries.size();
  for (size_t i = 0; i < n; ++i) {
    if (ctx.Err()) return false;
    const std::string full = Join(dir, entries[i].name);
    bool isDir = false;
    if (Kind(full, entries[i].type, isDir)) {
      if (isDir) {
        if (!ReadVideo(ctx, full, entries[i].name, DT_DIR, rec)) {
          if (ctx.Err()) return false;
          log_.Error("get video err", {{"path", full}});
        }
      } else if (util::video::IsVideo(entries[i].name)) {
        AddVideo(entries[i].name, full, rec);
      }
    }
    rec.SetProcess(static_cast<int32_t>(static_cast<double>(i + 1) / static_cast<double>(n) * 1000));
  }
  return true;
}

bool VideoFinder::ReadVideo(const cc::Context& ctx, const std::string& path, const std::string& name,
                            unsigned char type, VideoSearch& rec) {
  bool isDir = false;
  if (!Kind(path, type, isDir)) {
    log_.Error("read file stat", {{"path", path}});
    return true;
  }
  if (ctx.Err()) return false;
  if (isDir) {
    std::vector<DirEntry> entries;
    if (!List(path, entries)) {
      log_.Error("read dir", {{"path", path}});
      return true;
    }
    for (const auto& e : entries) {
      if (ctx.Err()) return false;
      if (e.type != DT_UNKNOWN && e.type != DT_DIR) {
        // A file, link or other non-folder whose kind the listing gave: only a video costs more.
        if (util::video::IsVideo(e.name)) AddVideo(e.name, Join(path, e.name), rec);
      } else if (!ReadVideo(ctx, Join(path, e.name), e.name, e.type, rec)) {
        return false;
      }
      if (cpu_ != nullptr && cpu_->Percent() >= 80) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  if (util::video::IsVideo(name)) AddVideo(name, path, rec);
  return true;
}

}  // namespace client::api

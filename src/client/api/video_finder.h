// The local video finder: one walk at a time over a folder the user names, on a thread the
// finder owns, listing every video file below it. Entries are read without following links (the
// listing's entry type, lstat where the file system gives none, and lstat for a video's size and
// time), so a symbolic link is never walked into and a link loop cannot trap the walk. Asking
// for another folder, or asking again with reload, cancels the running walk (its record ends
// with status -1) and starts a new one; a poll for the folder being walked answers the same
// growing record. A finished
// result is stored per folder in the `VideSearch` table and answered from there until reload.
//
// Progress is the per mille of the folder's top-level entries handled. While the machine's
// load is 80 per cent or more, the walk pauses 1 ms after each entry of a sub-folder.
//
// Any thread may call Find; replies encode a snapshot taken under the record's lock. Stop (or
// the destructor) cancels the walk and joins its thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/db/user/user_db.h"
#include "client/util/plog/plog.h"
#include "platform/concurrency/context.h"
#include "platform/concurrency/thread.h"
#include "platform/json/record.h"

namespace client::api {

class CpuSampler;

struct VideoFileInfo {
  std::string name;
  int64_t modify_time = 0;
  int64_t size = 0;
  std::string path;
  static constexpr auto JsonFields() {
    using R = VideoFileInfo;
    return platform::json::Fields("sys.FileInfo", platform::json::Field("name", &R::name),
                                  platform::json::Field("modify_time", &R::modify_time),
                                  platform::json::Field("size", &R::size), platform::json::Field("path", &R::path));
  }
};

struct FindVideoRes {
  std::optional<std::vector<VideoFileInfo>> list = std::vector<VideoFileInfo>{};
  int32_t status = 0;   // 0 walking, 1 finished, -1 stopped by a newer walk
  int32_t process = 0;  // per mille of the top-level entries
  static constexpr auto JsonFields() {
    using R = FindVideoRes;
    return platform::json::Fields("sys.FindVideoRes", platform::json::Field("list", &R::list),
                                  platform::json::Field("status", &R::status),
                                  platform::json::Field("process", &R::process));
  }
};

// One walk's record; the walk appends to it while replies read it.
class VideoSearch {
 public:
  FindVideoRes Snapshot() const;
  // The status alone, without copying the list.
  int32_t Status() const;
  void Append(VideoFileInfo f);
  void SetProcess(int32_t p);
  void SetStatus(int32_t s);
  void Finish();  // status 1, process 1000

 private:
  mutable std::mutex mu_;
  FindVideoRes res_;  // guarded by mu_
};

class VideoFinder {
 public:
  // `db` may be null (nothing is stored then); `cpu` may be null (no pauses).
  VideoFinder(const db::user::UserDb* db, const CpuSampler* cpu, const util::plog::Logger& log);
  ~VideoFinder();
  VideoFinder(const VideoFinder&) = delete;
  VideoFinder& operator=(const VideoFinder&) = delete;

  // The route's answer for `path`: the stored result unless `reload`, else the record of the
  // walk that is running or was started for it. `DbErr` when the stored row cannot be read.
  platform::Result<FindVideoRes> Find(const std::string& path, bool reload);

  // Start or join (no stored result consulted).
  std::shared_ptr<VideoSearch> StartOrJoin(const std::string& path, bool reload);

  void Stop();

 private:
  void Walk(const platform::concurrency::Context& ctx, const std::string& path, std::shared_ptr<VideoSearch> rec);
  struct DirEntry {
    std::string name;
    unsigned char type;  // the listing's entry type (DT_*)
  };
  static bool List(const std::string& dir, std::vector<DirEntry>& out);
  static bool Kind(const std::string& path, unsigned char type, bool& dir);
  void AddVideo(const std::string& name, const std::string& path, VideoSearch& rec);
  // The top level and the sub-trees; false when cancelled.
  bool ReadFirstDir(const platform::concurrency::Context& ctx, const std::string& dir, VideoSearch& rec);
  bool ReadVideo(const platform::concurrency::Context& ctx, const std::string& path, const std::string& name,
                 unsigned char type, VideoSearch& rec);
  void Store(const std::string& path, const FindVideoRes& res);

  const db::user::UserDb* db_;
  const CpuSampler* cpu_;
  const util::plog::Logger& log_;

  std::mutex mu_;
  platform::concurrency::CancelFunc cancel_;  // guarded by mu_
  std::shared_ptr<VideoSearch> res_;          // guarded by mu_
  std::string path_;                          // guarded by mu_
  bool started_ = false;                      // guarded by mu_
  bool stopped_ = false;                      // guarded by mu_
  platform::concurrency::ThreadGroup walks_;
};

}  // namespace client::api

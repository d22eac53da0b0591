// The resource route groups of the local API: publishing (hashing jobs and publish tasks),
// downloads, resource information, the file tool and the edit, buy and delete transactions.
//
// The handlers create and manage task rows through the task engine; the engine's workers do the
// transfers. Hashing jobs run on threads owned by the group that `AddResourceHandlers` installs:
// the group lives as long as the handler set that holds it, and cancels and joins its jobs when
// it goes. The pure pieces below are exposed for tests and benchmarks.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/api/routes.h"
#include "client/api/services.h"
#include "platform/error.h"
#include "platform/json/record.h"

namespace client::api {

// source.Hash, source.HashStatus, source.Publish, source.UploadingList, source.StartPublish,
// source.StopPublish, source.RemovePublish, source.Download, source.DownloadList,
// source.StartDownload, source.RestartDownload, source.PreStatus, source.HashInfo,
// source.InfoWithCreator, source.Ipfs, source.HashBuyers, source.MySource,
// source.MySourceAside, source.Edit, source.Buy, source.Delete and tool.FilesInfo.
void AddResourceHandlers(HandlerSet& set, const Services& s);

namespace resources {

// The day's publish price for the n-th publish of the day: 0.01 for every started block of ten,
// as decimal text without trailing zeros ("0.01", "0.02", "0.1", "0.11", "1").
std::string FilePrice(int64_t n);

// How many blocks the chain is estimated to be ahead of the newest local block, from that
// block's height and time texts ("2006-01-02T15:04:05.999Z") at `now`. The error when either
// text does not read.
platform::Result<int64_t> BlocksBehind(const std::string& height, const std::string& time,
                                       std::chrono::system_clock::time_point now);
inline constexpr int64_t kMaxBlocksBehind = 100;

// A save name from outside (a chain record or torrent info): one path element, "/", "\\", NUL
// and control characters turned into "_"; an empty, "." or ".." name becomes `fallback`.
std::string SafeSaveName(const std::string& name, const std::string& fallback);

// The file check of a path to publish: every file below it is a video by the video tool's probe.
bool CheckFile(const std::string& path, const util::plog::Logger& log);

// The publish tree of a path: folders and video files (by extension), sizes by lstat, links
// never followed, children in name order. `FileTypeErr` for anything else inside.
struct DirStruct {
  bool is_dir = false;
  std::string name;
  int64_t size = 0;
  std::string price;
  std::optional<std::vector<DirStruct>> content;
  static constexpr auto JsonFields() {
    namespace pj = platform::json;
    return pj::Fields("tool.DirStruct", pj::Field("is_dir", &DirStruct::is_dir), pj::Field("name", &DirStruct::name),
                      pj::Field("size", &DirStruct::size), pj::Field("price", &DirStruct::price),
                      pj::Field("content", &DirStruct::content));
  }
};
platform::Result<DirStruct> GetDirStruct(const std::string& path, const util::plog::Logger& log);

}  // namespace resources

}  // namespace client::api

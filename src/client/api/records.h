// The reply records of the frame's own handlers and broadcasters, declared once for JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/chain/records.h"
#include "client/db/user/tables.h"
#include "platform/json/record.h"

namespace client::api {

namespace pj = platform::json;

struct ContractRes {
  int64_t id = 0;
  std::string name, note, account;
  static constexpr auto JsonFields() {
    return pj::Fields("structs.Contract", pj::Field("id", &ContractRes::id), pj::Field("name", &ContractRes::name),
                      pj::Field("note", &ContractRes::note), pj::Field("account", &ContractRes::account));
  }
};

struct MemoryRes {
  uint64_t total = 0, free = 0;
  static constexpr auto JsonFields() {
    return pj::Fields("sys.Memory", pj::Field("total", &MemoryRes::total), pj::Field("free", &MemoryRes::free));
  }
};

struct MinerDiskRes {
  std::string mount;
  int64_t total = 0, sys_used = 0, sys_free = 0, repo_used = 0, repo_free = 0, limit = 0;
  static constexpr auto JsonFields() {
    using R = MinerDiskRes;
    return pj::Fields("sys.MinerDisk", pj::Field("mount", &R::mount), pj::Field("total", &R::total),
                      pj::Field("sys_used", &R::sys_used), pj::Field("sys_free", &R::sys_free),
                      pj::Field("repo_used", &R::repo_used), pj::Field("repo_free", &R::repo_free),
                      pj::Field("limit", &R::limit));
  }
};

struct BandwidthRes {
  int64_t total_in = 0, total_out = 0, rate_in = 0, rate_out = 0;
  static constexpr auto JsonFields() {
    using R = BandwidthRes;
    return pj::Fields("ipfs.BandwidthStatus", pj::Field("total_in", &R::total_in), pj::Field("total_out", &R::total_out),
                      pj::Field("rate_in", &R::rate_in), pj::Field("rate_out", &R::rate_out));
  }
};

struct MonitorRes {
  int64_t cpu = 0;
  MemoryRes memory;
  MinerDiskRes disk;
  int64_t net = 0;
  int64_t start_time = 0;
  BandwidthRes bandwidth;
  static constexpr auto JsonFields() {
    using R = MonitorRes;
    return pj::Fields("sys.MonitorRes", pj::Field("cpu", &R::cpu), pj::Field("memory", &R::memory),
                      pj::Field("disk", &R::disk), pj::Field("net", &R::net), pj::Field("start_time", &R::start_time),
                      pj::Field("bandwidth", &R::bandwidth));
  }
};

struct MinerInfoRes {
  chain::InfoRes other_info;
  static constexpr auto JsonFields() {
    return pj::Fields("sys.MinerInfoRes", pj::Field("other_info", &MinerInfoRes::other_info));
  }
};

struct DiskInfoRes {
  uint64_t free = 0;
  static constexpr auto JsonFields() { return pj::Fields("sys.DiskInfoRes", pj::Field("free", &DiskInfoRes::free)); }
};

struct DiskRes {
  std::string mount;
  uint64_t total = 0, free = 0;
  static constexpr auto JsonFields() {
    return pj::Fields("sys.Disk", pj::Field("mount", &DiskRes::mount), pj::Field("total", &DiskRes::total),
                      pj::Field("free", &DiskRes::free));
  }
};

struct PathFree {
  std::string path;
  uint64_t free = 0;
  static constexpr auto JsonFields() {
    return pj::Fields("sys.PathFree", pj::Field("path", &PathFree::path), pj::Field("free", &PathFree::free));
  }
};

struct DownloadUsageRes {
  PathFree download, ipfs;
  static constexpr auto JsonFields() {
    return pj::Fields("sys.DownloadUsageRes", pj::Field("download", &DownloadUsageRes::download),
                      pj::Field("ipfs", &DownloadUsageRes::ipfs));
  }
};

struct DownloadPathHistoryRes {
  int64_t id = 0;
  std::string path;
  uint64_t free = 0;
  int64_t update_time = 0;
  static constexpr auto JsonFields() {
    using R = DownloadPathHistoryRes;
    return pj::Fields("sys.DownloadPathHistoryRes", pj::Field("id", &R::id), pj::Field("path", &R::path),
                      pj::Field("free", &R::free), pj::Field("update_time", &R::update_time));
  }
};

struct BlockInfoRes {
  double local_height = 0;
  double remote_height = 0;
  static constexpr auto JsonFields() {
    return pj::Fields("socketio.BlockInfoRes", pj::Field("local_height", &BlockInfoRes::local_height),
                      pj::Field("remote_height", &BlockInfoRes::remote_height));
  }
};

struct DownloadingInfoReq {
  std::string data_hash;
  static constexpr auto JsonFields() {
    return pj::Fields("socketio.DownloadingInfoReq", pj::Field("data_hash", &DownloadingInfoReq::data_hash));
  }
};

// The task row as the progress channel sends it.
struct TaskRes {
  std::string task_id, account;
  int32_t type = 0;
  std::string msg;
  int64_t now = 0, total = 0, process = 0, speed_byte = 0, left_time = 0;
  std::string next_id, hash;
  int32_t status = 0;
  std::string content;
  int64_t create_time = 0, update_time = 0;
  static TaskRes From(const db::user::Task& t) {
    return TaskRes{t.TaskId, t.Account, t.Type,      t.Msg,    t.Now,     t.Total,   t.Process,  t.SpeedByte,
                   t.LeftTime, t.NextId, t.Hash,     t.Status, t.Content, t.CreateTime, t.UpdateTime};
  }
  static constexpr auto JsonFields() {
    using R = TaskRes;
    return pj::Fields("user.Task", pj::Field("task_id", &R::task_id), pj::Field("account", &R::account),
                      pj::Field("type", &R::type), pj::Field("msg", &R::msg), pj::Field("now", &R::now),
                      pj::Field("total", &R::total), pj::Field("process", &R::process),
                      pj::Field("speed_byte", &R::speed_byte), pj::Field("left_time", &R::left_time),
                      pj::Field("next_id", &R::next_id), pj::Field("hash", &R::hash), pj::Field("status", &R::status),
                      pj::Field("content", &R::content), pj::Field("create_time", &R::create_time),
                      pj::Field("update_time", &R::update_time));
  }
};

}  // namespace client::api

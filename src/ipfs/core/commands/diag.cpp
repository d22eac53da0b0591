#include "ipfs/core/commands/diag.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "ipfs/cmds/encoding.h"
#include "ipfs/cmds/request.h"
#include "ipfs/cmds/response.h"
#include "ipfs/commands/context.h"
#include "ipfs/core/commands/cmdenv/cmdenv.h"
#include "ipfs/core/commands/version.h"
#include "ipfs/core/node/builder.h"
#include "platform/gotext/duration.h"
#include "platform/gotext/tabwriter.h"
#include "platform/json/value.h"

namespace ipfs::core::commands {

using platform::Err;
using platform::Result;
using Json = nlohmann::ordered_json;

namespace {

bool flag(const cmds::Request& req, const char* name) {
  auto it = req.Options.find(name);
  if (it == req.Options.end()) return false;
  const bool* b = it->second.As<bool>();
  return b && *b;
}

// ---- diag sys ----

struct SysReport {
  Json Value;
  static constexpr std::string_view kTypeName = "map[string]interface {}";
  Result<std::string> MarshalJSON() const { return platform::json::MarshalValue(Value); }
  Result<void> UnmarshalJSON(std::string_view text) {
    auto v = platform::json::ParseValue(text);
    if (!v) return std::unexpected(v.error());
    Value = std::move(*v);
    return {};
  }
};

std::string ipfsPath() {
  const char* p = std::getenv("IPFS_PATH");
  if (p && *p) return p;
  const char* home = std::getenv("HOME");
  return home ? std::string(home) + "/.ipfs" : ".ipfs";
}

std::string fsType(unsigned long magic) {
  static const std::map<unsigned long, const char*> names = {
      {0xEF53, "ext4"},       {0x9123683E, "btrfs"}, {0x58465342, "xfs"},
      {0x01021994, "tmpfs"},  {0x794C7630, "overlayfs"}, {0x6969, "nfs"},
      {0x65735546, "fuse"},   {0x2FC12FC1, "zfs"},   {0x4d44, "vfat"},
  };
  auto it = names.find(magic);
  if (it != names.end()) return it->second;
  std::ostringstream ss;
  ss << "0x" << std::hex << magic;
  return ss.str();
}

// The disk figures of the file system holding `path` (or its nearest existing parent).
Result<Json> diskSpaceInfo(std::string path) {
  std::error_code ec;
  while (!path.empty() && !std::filesystem::exists(path, ec)) {
    auto parent = std::filesystem::path(path).parent_path().string();
    if (parent == path) break;
    path = parent.empty() ? "." : parent;
  }
  struct statvfs vs {};
  struct statfs fs {};
  if (::statvfs(path.c_str(), &vs) != 0 || ::statfs(path.c_str(), &fs) != 0) {
    return Err("statfs " + path + ": " + std::strerror(errno));
  }
  Json d = Json::object();
  d["fstype"] = fsType(static_cast<unsigned long>(fs.f_type));
  d["total_space"] = static_cast<uint64_t>(vs.f_blocks) * vs.f_frsize;
  d["free_space"] = static_cast<uint64_t>(vs.f_bavail) * vs.f_frsize;
  return d;
}

Result<Json> memInfo() {
  std::ifstream f("/proc/meminfo");
  if (!f) return Err("this operation is not supported on your platform");
  std::map<std::string, uint64_t> kb;
  std::string key;
  uint64_t value;
  std::string unit;
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream ls(line);
    if (ls >> key >> value) kb[key.substr(0, key.size() - 1)] = value;
  }
  auto get = [&](const char* k) { return kb.count(k) ? kb[k] * 1024 : 0; };
  Json m = Json::object();
  m["swap"] = get("SwapTotal") - std::min(get("SwapTotal"), get("SwapFree"));
  m["virt"] = get("MemTotal") - std::min(get("MemTotal"), get("MemAvailable"));
  return m;
}

Result<Json> interfaceAddresses() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Err(std::string("route ip+net: ") + std::strerror(errno));
  Json out = Json::array();
  for (auto* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
      out.push_back("/ip4/" + std::string(buf));
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, buf, sizeof buf);
      out.push_back("/ip6/" + std::string(buf));
    }
  }
  ::freeifaddrs(list);
  if (out.empty()) return Json(nullptr);
  return out;
}

int liveThreads() {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); ++it) {
    ++n;
  }
  return n;
}

std::shared_ptr<cmds::Command> sysDiagCmd() {
  auto c = std::make_shared<cmds::Command>();
  c->Helptext.Tagline = "Print system diagnostic information.";
  c->Helptext.ShortDescription = "\nPrints out information about your computer to aid in easier debugging.\n";
  c->Type = cmds::ValueType::Of<SysReport>();
  c->Run = [](cmds::Request&, cmds::ResponseEmitter& re,
              const cmds::Environment& env) -> Result<void> {
    Json info = Json::object();
    const int cpus = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    info["runtime"] = {{"os", "linux"},
                       {"arch", "amd64"},
                       {"compiler", "gcc"},
                       {"version", currentVersion().Compiler},
                       {"numcpu", cpus},
                       {"maxprocs", cpus},
                       {"threads", liveThreads()}};
    const char* ld = std::getenv("LD_LIBRARY_PATH");
    const char* ip = std::getenv("IPFS_PATH");
    info["environment"] = {{"IPFS_PATH", ip ? ip : ""}, {"LD_LIBRARY_PATH", ld ? ld : ""}};
    auto disk = diskSpaceInfo(ipfsPath());
    if (!disk) return std::unexpected(disk.error());
    info["diskinfo"] = std::move(*disk);
    auto mem = memInfo();
    if (!mem) return std::unexpected(mem.error());
    info["memory"] = std::move(*mem);
    auto n = cmdenv::GetNode(env);
    if (!n) return std::unexpected(n.error());
    auto addrs = interfaceAddresses();
    if (!addrs) return std::unexpected(addrs.error());
    info["net"] = {{"interface_addresses", std::move(*addrs)}, {"online", (*n)->IsOnline}};
    info["ipfs_version"] = std::string(CurrentVersionNumber);
    info["ipfs_commit"] = std::string(CurrentCommit);
    return cmds::EmitOnce(re, SysReport{std::move(info)});
  };
  return c;
}

// ---- diag cmds ----

struct ReqLogList {
  std::vector<ipfs::commands::ReqLogEntry> entries;
  static constexpr std::string_view kTypeName = "[]*commands.ReqLogEntry";
  Result<std::string> MarshalJSON() const {
    std::string out = "[";
    for (size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i].JSON();
    return out + "]";
  }
  Result<void> UnmarshalJSON(std::string_view) { return Err("not decodable"); }
};

Result<std::shared_ptr<ipfs::commands::ReqLog>> reqLogOf(const cmds::Environment& env) {
  auto ctx = cmdenv::ContextOf(env);
  if (!ctx) return std::unexpected(ctx.error());
  return (*ctx)->ReqLog;
}

std::string reqLogTable(const std::vector<ipfs::commands::ReqLogEntry>& entries, bool verbose,
                        const platform::gotext::Time& now) {
  std::string t;
  if (verbose) t += "ID\t";
  t += "Command\t";
  if (verbose) t += "Arguments\tOptions\t";
  t += "Active\tStartTime\tRunTime\n";
  for (const auto& e : entries) {
    if (verbose) t += std::to_string(e.ID) + "\t";
    t += e.Command + "\t";
    if (verbose) {
      std::string args;
      for (size_t i = 0; i < e.Args.size(); ++i) args += (i ? " " : "") + e.Args[i];
      t += "[" + args + "]\t[";
      for (const auto& [k, v] : e.Options) t += k + "=" + v.Text() + ",";
      t += "]\t";
    }
    const int64_t run = e.Active ? now.Sub(e.StartTime) : e.EndTime.Sub(e.StartTime);
    t += std::string(e.Active ? "true" : "false") + "\t" + e.StartTime.Format("Jan _2 15:04:05") +
         "\t" + platform::gotext::FormatDuration(run) + "\n";
  }
  return platform::gotext::TabAlign(t, 4, 2);
}

}  // namespace

std::shared_ptr<cmds::Command> ActiveReqsCmd() {
  auto c = std::make_shared<cmds::Command>();
  c->Helptext.Tagline = "List commands run on this IPFS node.";
  c->Helptext.ShortDescription = "\nLists running and recently run commands.\n";
  c->Options = {cmds::BoolOption({"verbose", "v", "Print extra information."})};
  c->Type = cmds::ValueType::Of<ReqLogList>();
  c->Run = [](cmds::Request&, cmds::ResponseEmitter& re,
              const cmds::Environment& env) -> Result<void> {
    auto log = reqLogOf(env);
    if (!log) return std::unexpected(log.error());
    return cmds::EmitOnce(re, ReqLogList{(*log)->Report()});
  };
  c->Encoders["text"] = cmds::MakeTypedEncoder<ReqLogList>(
      [](const cmds::Request& req, cmds::Writer& w, const ReqLogList& l) {
        return w.Write(reqLogTable(l.entries, flag(req, "verbose"), platform::gotext::Time::Now()));
      });

  auto clear = std::make_shared<cmds::Command>();
  clear->Helptext.Tagline = "Clear inactive requests from the log.";
  clear->Run = [](cmds::Request&, cmds::ResponseEmitter&, const cmds::Environment& env) -> Result<void> {
    auto log = reqLogOf(env);
    if (!log) return std::unexpected(log.error());
    (*log)->ClearInactive();
    return {};
  };
  auto setTime = std::make_shared<cmds::Command>();
  setTime->Helptext.Tagline = "Set how long to keep inactive requests in the log.";
  setTime->Arguments = {cmds::StringArg("time", true, false, "Time to keep inactive requests in log.")};
  setTime->Run = [](cmds::Request& req, cmds::ResponseEmitter&,
                    const cmds::Environment& env) -> Result<void> {
    auto d = platform::gotext::ParseDuration(req.Arguments.at(0));
    if (!d) return std::unexpected(d.error());
    auto log = reqLogOf(env);
    if (!log) return std::unexpected(log.error());
    (*log)->SetKeepTime(std::chrono::nanoseconds(*d));
    return {};
  };
  c->Subcommands["clear"] = clear;
  c->Subcommands["set-time"] = setTime;
  return c;
}

std::shared_ptr<cmds::Command> DiagCmd() {
  auto c = std::make_shared<cmds::Command>();
  c->Helptext.Tagline = "Generate diagnostic reports.";
  c->Subcommands["sys"] = sysDiagCmd();
  c->Subcommands["cmds"] = ActiveReqsCmd();
  return c;
}

}  // namespace ipfs::core::commands

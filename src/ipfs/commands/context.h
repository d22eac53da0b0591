// The environment every command of the node's tree runs with: the repository path, how to read
// its configuration and build the node, the loaded plugins, and the log of requests that came
// in over HTTP. The node, the configuration and the core API view are made on first use, once.
//
// One context serves the runner's command lines of a process; each HTTP listener of the daemon
// works on its own copy (`Copy`), which shares the request log, the loader and the constructor
// but fills its own caches.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ipfs/cmds/http/handler.h"
#include "ipfs/cmds/request.h"
#include "ipfs/cmds/option.h"
#include "ipfs/config/config.h"
#include "platform/concurrency/context.h"
#include "platform/gotext/time.h"
#include "platform/error.h"

namespace ipfs::core::node { struct IpfsNode; }
namespace ipfs::core::coreapi { class CoreAPI; }
namespace ipfs::plugin::loader { class PluginLoader; }

namespace ipfs::commands {

using platform::Result;

class ReqLog;

// One request that arrived over HTTP.
struct ReqLogEntry {
  platform::gotext::Time StartTime;
  platform::gotext::Time EndTime;  // the zero time while active
  bool Active = false;
  std::string Command;  // the command path's names joined by "/"
  cmds::OptMap Options;
  std::vector<std::string> Args;
  int ID = 0;

  // A copy without the back reference to its log.
  ReqLogEntry Copy() const;
  // {"StartTime","EndTime","Active","Command","Options","Args","ID"}, times in RFC 3339 with
  // fractional seconds.
  std::string JSON() const;

 private:
  friend class ReqLog;
  ReqLog* log_ = nullptr;
};

class ReqLog {
 public:
  // Numbers the entry and appends it; the log keeps it (and hands it back for Finish).
  std::shared_ptr<ReqLogEntry> AddEntry(ReqLogEntry e);
  void Finish(const std::shared_ptr<ReqLogEntry>& e);
  // Drops every finished entry whose end is not in the future; `keep` stays as it was.
  void ClearInactive();
  void SetKeepTime(std::chrono::nanoseconds keep);
  // Copies of the entries, oldest first.
  std::vector<ReqLogEntry> Report() const;

 private:
  void cleanup(std::chrono::nanoseconds keep);  // mu_ held

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<ReqLogEntry>> requests_;
  int nextID_ = 0;
  std::chrono::nanoseconds keep_{0};
};

class Context final : public cmds::http::RequestLogger,
                      public std::enable_shared_from_this<Context> {
 public:
  using NodeFunc = std::function<Result<std::shared_ptr<core::node::IpfsNode>>()>;
  using ConfigFunc = std::function<Result<config::Config>(const std::string&)>;

  Context() : ReqLog(std::make_shared<commands::ReqLog>()) {}

  std::string ConfigRoot;
  std::shared_ptr<commands::ReqLog> ReqLog;
  std::shared_ptr<plugin::loader::PluginLoader> Plugins;
  ConfigFunc LoadConfig;
  bool Gateway = false;

  // The configuration: the cached one, else read with LoadConfig ("nil LoadConfig function"
  // without one).
  Result<std::shared_ptr<const config::Config>> GetConfig();
  // The node: the cached one, else built with the constructor ("nil ConstructNode function"
  // without one); a built node's configuration is cached too. A cached node that has since
  // stopped is not handed out again: the constructor is asked for a new one.
  Result<std::shared_ptr<core::node::IpfsNode>> GetNode();
  // The core API view over the node; a gateway context fetches from the network only when
  // the configuration's Gateway.NoFetch is false.
  Result<std::shared_ptr<core::coreapi::CoreAPI>> GetAPI();
  // The node's context, or a background context when there is no node.
  platform::concurrency::Context RequestContext();
  // Closes the node if one was built.
  void Close();

  // Calls the node constructor without caching (the runner's own commands use it).
  Result<std::shared_ptr<core::node::IpfsNode>> ConstructNode();
  void SetConstructNode(NodeFunc f);

  // A copy with every field as it is now (same request log, loader and constructor) and the
  // caches as they are; later fills of either are not seen by the other.
  std::shared_ptr<Context> Copy();

  // Records a request that arrived over HTTP; the returned function marks it finished.
  std::function<void()> LogRequest(const cmds::Request& req) override;

 private:
  std::mutex mu_;
  std::shared_ptr<const config::Config> config_;           // guarded by mu_
  std::shared_ptr<core::node::IpfsNode> node_;             // guarded by mu_
  std::shared_ptr<core::coreapi::CoreAPI> api_;            // guarded by mu_
  NodeFunc construct_;                                     // guarded by mu_
  std::mutex buildMu_;  // one node construction at a time; never held with mu_ waiting on it
};

}  // namespace ipfs::commands

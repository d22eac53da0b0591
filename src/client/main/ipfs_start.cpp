#include "client/main/ipfs_start.h"

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "client/ipfs/api/api_client.h"
#include "ipfs/cmd/ipfs/run/daemon.h"
#include "ipfs/cmd/ipfs/run/runner.h"
#include "ipfs/httpapi/api.h"
#include "ipfs/log/eventlog.h"
#include "ipfs/log/log.h"
#include "ipfs/repo/fsrepo/fsrepo.h"
#include "platform/concurrency/context.h"
#include "platform/concurrency/select.h"

namespace client::main {

namespace fs = std::filesystem;
namespace cc = platform::concurrency;
using platform::Err;
using platform::Result;

std::string IpfsRepoPath(const std::string& repo_path) { return (fs::path(repo_path) / "data").string(); }

namespace {

Result<void> Run(const client::util::plog::Logger& log, std::vector<std::string> line) {
  line.insert(line.begin(), "ipfs");
  auto r = ::ipfs::cmd::ipfs_run::mainRetRun(line);
  if (!r) {
    std::string text;
    for (size_t i = 1; i < line.size(); ++i) text += (i > 1 ? " " : "") + line[i];
    log.Error("ipfs command failed", {{"cmd", text}, {"err", r.error().Text()}});
  }
  return r;
}

}  // namespace

// Peers of the network dial the swarm over QUIC on its UDP port, so that is the swarm's one
// address, as the node's own init writes it; the setting only moves the port. Writing it at
// every start also brings a repository from an earlier build back to it.
Result<void> SetAddresses(const std::string& repoPath, const IpfsStartSettings& s) {
  auto repo = ::ipfs::repo::fsrepo::Open(repoPath);
  if (!repo) return std::unexpected(repo.error());
  Result<void> r = (*repo)->SetConfigKey("Addresses.API", nlohmann::ordered_json("/ip4/127.0.0.1/tcp/" + std::to_string(s.api_port)));
  if (r) r = (*repo)->SetConfigKey("Addresses.Gateway", nlohmann::ordered_json("/ip4/127.0.0.1/tcp/" + std::to_string(s.gateway_port)));
  if (r) {
    r = (*repo)->SetConfigKey("Addresses.Swarm",
                              nlohmann::ordered_json::array({"/ip4/0.0.0.0/udp/" + std::to_string(s.swarm_port) + "/quic"}));
  }
  auto closed = (*repo)->Close();
  if (!r) return r;
  return closed;
}

IpfsNodeStart::~IpfsNodeStart() = default;

Result<void> IpfsNodeStart::Start(const IpfsStartSettings& s, const client::util::plog::Logger& log) {
  const std::string repoPath = fs::absolute(IpfsRepoPath(s.repo_path)).string();
  std::error_code ec;
  fs::create_directories(repoPath, ec);
  if (ec) return Err("cannot create the IPFS repository folder " + repoPath + ": " + ec.message());
  ::setenv("GOLOG_FILE", (fs::path(repoPath) / "logs.log").c_str(), 1);
  ::setenv("IPFS_PATH", repoPath.c_str(), 1);
  ::ipfs::log::InitCore();
  ::ipfs::log::ReSetLogger();

  std::vector<std::vector<std::string>> lines{{"version"}};
  // A repository that exists keeps its keys: init would only refuse it, with an error a user
  // takes for a failure.
  if (::ipfs::repo::fsrepo::IsInitialized(repoPath)) {
    log.Info("ipfs repository reused", {{"path", repoPath}});
  } else {
    lines.push_back({"init"});
  }
  lines.push_back({"bootstrap", "rm", "all"});
  // No seed is set for this network: nothing to add (an empty add would only log "no bootstrap
  // peers to add").
  if (!s.seed.empty()) lines.push_back({"bootstrap", "add", s.seed});
  for (const auto& p : s.saved_peers) lines.push_back({"bootstrap", "add", p});
  for (auto& line : lines) {
    if (Aborted()) return Err("the IPFS node's start was interrupted");
    (void)Run(log, std::move(line));
  }
  if (auto r = SetAddresses(repoPath, s); !r) {
    log.Error("cannot set the IPFS node's addresses", {{"err", r.error().Text()}});
  }

  // The daemon runs until the interrupt handler of its command line cancels it.
  auto ready = ::ipfs::cmd::ipfs_run::DaemonReady();
  auto ended = cc::Chan<bool>::Make(1);
  {
    std::lock_guard l(mu_);
    if (aborted_) return Err("the IPFS node's start was interrupted");
    daemonDone_->store(false);
  }
  daemon_ = cc::Thread("ipfs-daemon", [this, log, ended, done = daemonDone_]() {
    (void)Run(log, {"daemon"});
    done->store(true);
    (void)ended.TrySend(true);
  });
  std::string failure;
  bool isReady = false;
  cc::Select()
      .Recv(ready, [&](::ipfs::cmd::ipfs_run::DaemonStatus st, bool ok) {
        isReady = ok && st.Ready;
        if (!isReady) failure = ok ? st.Err : "the IPFS daemon ended before it was ready";
      })
      .Recv(ended, [&] { failure = "the IPFS daemon ended before it was ready"; })
      .Run();
  if (!isReady) return Err(failure.empty() ? std::string("the IPFS daemon did not start") : failure);

  (void)Run(log, {"id"});

  auto http = ::ipfs::httpapi::NewPathApi(repoPath);
  if (!http) return Err("cannot reach the IPFS node's API: " + http.error().Text());
  auto api = std::make_shared<client::ipfs::api::ApiClient>(*http);
  {
    std::lock_guard l(mu_);
    api_ = api;
  }
  const auto ctx = cc::Background();
  // The watermark's key takes numbers only, so its text value is refused: that refusal is
  // expected and logged at debug level with its reason, and start-up goes on. Any other
  // failure is a fault.
  struct Setting {
    std::string key, value;
    bool refusal_expected;
  };
  for (const auto& [key, value, expected] : std::vector<Setting>{
           {"Datastore.StorageMax", "1G", false}, {"Datastore.StorageGCWatermark", "90", true}}) {
    if (auto r = api->Http().Request("config", {key, value}).Exec(ctx); !r) {
      // Only the type refusal itself is expected; any other failure of the same key (the
      // repository unwritable, the node gone) is a fault like any other.
      if (expected && r.error().Text().find("cannot unmarshal") != std::string::npos) {
        log.Debug("ipfs config refused as expected",
                  {{"key", key}, {"reason", "the key takes a number, the value is a text"}, {"err", r.error().Text()}});
      } else {
        log.Error("ipfs config failed", {{"key", key}, {"err", r.error().Text()}});
      }
    }
  }
  if (auto r = api->Http().Request("log/level", {"all", "info"}).Exec(ctx); !r) {
    log.Error("ipfs log level failed", {{"err", r.error().Text()}});
  }
  return {};
}

std::shared_ptr<client::ipfs::api::ApiClient> IpfsNodeStart::Api() const {
  std::lock_guard l(mu_);
  return api_;
}

void IpfsNodeStart::Abort() {
  std::lock_guard l(mu_);
  aborted_ = true;
}

bool IpfsNodeStart::Aborted() const {
  std::lock_guard l(mu_);
  return aborted_;
}

bool IpfsNodeStart::WaitStopped(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!daemonDone_->load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return daemonDone_->load();
}

}  // namespace client::main

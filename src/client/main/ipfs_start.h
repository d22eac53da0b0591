// Start-up of the embedded IPFS node: its repository folder, its log file, the node's command
// lines run in this process (version, init, bootstrap), the daemon on a thread of its own, the
// wait for its readiness, then the API client and the node settings the program wants, set
// through the node's HTTP API.
//
// Start and Stop are called from the start-up thread and the signal clean-up; Stop may come
// at any time (also during Start, from the signal thread) and waits for the daemon's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/util/plog/plog.h"
#include "platform/concurrency/thread.h"
#include "platform/error.h"

namespace client::ipfs::api { class ApiClient; }

namespace client::main {

struct IpfsStartSettings {
  // The repository folder (`repo_path`); the node's repository is its "data" folder.
  std::string repo_path;
  // The network's IPFS seed peer (a "/p2p/" multiaddress); empty for none.
  std::string seed;
  // The peers saved in the address book, added to the bootstrap list after the seed.
  std::vector<std::string> saved_peers;
  uint16_t api_port = 5001;
  uint16_t gateway_port = 8080;
  // The swarm's UDP port; it listens over QUIC only, on every interface.
  uint16_t swarm_port = 4001;
};

class IpfsNodeStart {
 public:
  IpfsNodeStart() = default;
  ~IpfsNodeStart();
  IpfsNodeStart(const IpfsNodeStart&) = delete;
  IpfsNodeStart& operator=(const IpfsNodeStart&) = delete;

  // Runs the start-up steps. A failed command line before the daemon is logged and start-up
  // goes on; a daemon that cannot start is the error (with the daemon's own text).
  platform::Result<void> Start(const IpfsStartSettings& s, const client::util::plog::Logger& log);
  // The API client built from the repository's "api" file, once Start succeeded.
  std::shared_ptr<client::ipfs::api::ApiClient> Api() const;
  // Stops a start-up in progress: no further command line runs and no daemon starts.
  void Abort();
  // Waits (at most `limit`) for the daemon's thread, which the interrupt or termination signal
  // that led here has already asked to stop. False: it was still running when the limit passed.
  bool WaitStopped(std::chrono::milliseconds limit);

 private:
  bool Aborted() const;

  mutable std::mutex mu_;
  std::shared_ptr<client::ipfs::api::ApiClient> api_;  // guarded by mu_
  bool aborted_ = false;                                // guarded by mu_
  std::shared_ptr<std::atomic<bool>> daemonDone_ = std::make_shared<std::atomic<bool>>(true);
  platform::concurrency::Thread daemon_;
};

// The repository of the node under `repo_path`.
std::string IpfsRepoPath(const std::string& repo_path);

// Writes the listen addresses of `s` into the configuration of the (closed) repository at
// `repoPath`: the API and the gateway on TCP on the loopback interface, the swarm on QUIC on
// every interface. Start calls it after the node's init; the repository is closed again after.
platform::Result<void> SetAddresses(const std::string& repoPath, const IpfsStartSettings& s);

}  // namespace client::main

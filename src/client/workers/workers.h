// The task engine's workers: publish (type 1), IPFS download (type 2), screenshot download
// (type 4) and torrent download (type 5).
//
// Each worker runs on the thread the engine starts for its task and returns when the task
// ends or its pause context ends; it writes the row's now, process (per mille), speed_byte and
// left_time about once a second through `UpdateTask` and the engine's progress queue. A failure
// ends the task with status −1 and a readable message; no secret (the wallet password, the
// resource's password group) reaches a log or a message.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/task/engine.h"

namespace client::chain {
class Bridge;
}
namespace client::ipfs::api {
class ApiClient;
}
namespace client::p2p {
class Client;
}
namespace client::util::aes {
class Crypt;
}

namespace client::workers {

// What the workers reach outside their task. Members that are null make the worker that needs
// them fail its task with a message naming the missing part.
struct WorkerDeps {
  std::shared_ptr<const ipfs::api::ApiClient> ipfs;
  std::shared_ptr<const chain::Bridge> bridge;
  std::shared_ptr<const util::aes::Crypt> crypt;
  p2p::Client* bt = nullptr;
  // The account that supplied a block (by CID text); the block exchange's supplier record in
  // the program.
  std::function<std::optional<std::string>(const std::string& cid)> supplier;
  std::shared_ptr<const util::plog::Logger> logger;
};

// Registers the four workers with the engine. Call before `StartDispatcher`; `deps` must
// outlive the engine's workers (the engine's `Stop` joins them).
void RegisterWorkers(task::TaskEngine& engine, const WorkerDeps& deps);

// The workers themselves, for callers that register them one by one.
void RunPublish(task::RunningTask& t, const WorkerDeps& deps);
void RunDownload(task::RunningTask& t, const WorkerDeps& deps);
void RunCapture(task::RunningTask& t, const WorkerDeps& deps);
void RunTorrent(task::RunningTask& t, const WorkerDeps& deps);

}  // namespace client::workers

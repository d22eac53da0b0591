// The push channel's request events and its three broadcasters, each on a thread of its own
// that `Broadcasters` owns and joins (Stop or the destructor):
// - block: every 2 s the local height and the network height estimated from the newest block's
//   age (one block per 30 s beyond a 30 s allowance), to the room "block" as "block_info";
// - monitor: the processor load of the last second, memory, the repository volume's figures and
//   the IPFS traffic, to "monitor" as "monitor_info", one pass about every 3 s; a pass whose
//   figures cannot be read is logged ("ws monitor") and skipped, and the next pass goes on;
// - progress: every task row from the task engine's progress queue, "msg" emptied unless the
//   task failed (status -1), to "task" as "downloading_info", 100 ms apart.
// Every event carries one text argument holding the record's JSON.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "client/api/records.h"
#include "client/api/services.h"
#include "client/api/socketio/server.h"
#include "platform/concurrency/context.h"
#include "platform/concurrency/thread.h"
#include "platform/gotext/time.h"

namespace client::api {

inline constexpr const char* kOnEventTask = "downloading";
inline constexpr const char* kOnEventBlockInfo = "block";
inline constexpr const char* kOnEventMonitor = "monitor";
inline constexpr const char* kRoomTask = "task";
inline constexpr const char* kRoomBlockInfo = "block";
inline constexpr const char* kRoomMonitor = "monitor";
inline constexpr const char* kEmitEventTask = "downloading_info";
inline constexpr const char* kEmitEventBlockInfo = "block_info";
inline constexpr const char* kEmitEventMonitor = "monitor_info";
inline constexpr int64_t kHiddenBlockNum = 2;

// Registers "downloading", "block" and "monitor" on the server.
void RegisterEvents(socketio::Server& sio);

// The heights carried from one block pass to the next.
struct BlockState {
  double local = 0;
  double remote = 0;
};
// One pass of the block broadcaster: none when the engine node does not exist yet (nothing is
// pushed), else the figures to push. `latest` asks the chain bridge for the newest block.
std::optional<BlockInfoRes> BlockPass(std::optional<int64_t> engine_height,
                                      const std::function<platform::Result<chain::BlockHeader>()>& latest,
                                      const platform::gotext::Time& now, BlockState& state,
                                      const util::plog::Logger& log);

// The monitor's figures, with `cpu` the load of the last second; the IPFS node's calls end when
// `ctx` does.
platform::Result<MonitorRes> MonitorFigures(const Services& s, int64_t cpu,
                                            const platform::concurrency::Context& ctx = {});

// The JSON text a task row is pushed as.
std::string ProgressText(const db::user::Task& row);

struct BroadcastOptions {
  std::chrono::milliseconds block_every{2000};
  std::chrono::milliseconds monitor_pause{2000};
  std::chrono::milliseconds progress_pause{100};
  // The progress source: the task engine's queue unless replaced (tests use a stand-in).
  std::function<std::optional<db::user::Task>(const platform::concurrency::Context&)> next_progress;
};

class Broadcasters {
 public:
  Broadcasters(socketio::Server& sio, const Services& s, BroadcastOptions options = {});
  ~Broadcasters();
  Broadcasters(const Broadcasters&) = delete;
  Broadcasters& operator=(const Broadcasters&) = delete;

  void Start();
  void Stop();

 private:
  void BlockInfoThread();
  void MonitorThread();
  void DownloadProcessThread();

  socketio::Server& sio_;
  const Services& s_;
  BroadcastOptions opt_;
  platform::concurrency::Context ctx_;
  platform::concurrency::CancelFunc cancel_;
  platform::concurrency::ThreadGroup threads_;
  bool started_ = false;
};

}  // namespace client::api

#include "client/api/push.h"

#include <cmath>

#include "client/api/socketio/packet.h"
#include "client/api/sysinfo.h"
#include "client/chain/copyright.h"
#include "client/core/globals.h"
#include "client/task/engine.h"
#include "platform/gotext/strconv.h"

namespace client::api {

namespace cc = platform::concurrency;

void RegisterEvents(socketio::Server& sio) {
  sio.On(kOnEventTask, [](socketio::Socket& so, const std::vector<std::string>& args) {
    std::string text;
    if (!args.empty()) {
      auto v = socketio::JsonStringValue(args[0]);
      if (!v) return so.Close();
      text = std::move(*v);
    }
    DownloadingInfoReq req;
    if (!platform::json::Unmarshal(text, req)) return;
    so.Join(kRoomTask);
  });
  sio.On(kOnEventBlockInfo, [](socketio::Socket& so, const std::vector<std::string>& args) {
    if (!args.empty() && !socketio::JsonStringValue(args[0])) return so.Close();
    so.Join(kRoomBlockInfo);
  });
  sio.On(kOnEventMonitor, [](socketio::Socket& so, const std::vector<std::string>&) { so.Join(kRoomMonitor); });
}

std::optional<BlockInfoRes> BlockPass(std::optional<int64_t> engine_height,
                                      const std::function<platform::Result<chain::BlockHeader>()>& latest,
                                      const platform::gotext::Time& now, BlockState& st,
                                      const util::plog::Logger& log) {
  if (!engine_height) return std::nullopt;
  auto last = [&] { return BlockInfoRes{st.local, st.remote}; };
  if (*engine_height <= kHiddenBlockNum) return last();
  auto head = latest();
  if (!head) {
    log.Info("block info", {{"err", head.error().Text()}});
    return last();
  }
  auto t = platform::gotext::Time::Parse("2006-01-02T15:04:05.9999999Z", head->time);
  if (!t) {
    log.Info("block time", {{"err", t.error().Text()}});
    return last();
  }
  double lag = static_cast<double>(now.Sub(*t)) / 1e9 - 30;
  lag = std::round(lag * 10) / 10;
  auto h = platform::gotext::ParseFloat(head->height, 64);
  if (!h || !std::isfinite(*h)) {
    log.Info("block height", {{"err", h ? std::string("out of range") : h.error().Text()}});
    st.local = 0;
    return last();
  }
  st.local = *h;
  st.remote = st.local + std::floor(lag / 30);
  return last();
}

platform::Result<MonitorRes> MonitorFigures(const Services& s, int64_t cpu, const cc::Context& ctx) {
  MonitorRes res;
  res.cpu = cpu;
  auto mem = ReadMemory();
  if (!mem) return std::unexpected(mem.error());
  res.memory = MemoryRes{mem->total, mem->available};
  res.start_time = core::StartTime.load();
  auto repo = s.RepoStatus(ctx);
  if (!repo) return std::unexpected(repo.error());
  const db::user::UserDb* db = s.Db();
  if (db == nullptr) return platform::Err("local database not open");
  auto path = db->GetConfigKey("repo_path");
  if (!path) return std::unexpected(path.error());
  auto disk = Usage(*path);
  if (!disk) return std::unexpected(disk.error());
  auto limit = db->GetConfigKey("repo_limit");
  if (!limit) return std::unexpected(limit.error());
  auto d = ComputeMinerDisk(*disk, static_cast<int64_t>(repo->RepoSize), *limit);
  res.disk = MinerDiskRes{d.mount, d.total, d.sys_used, d.sys_free, d.repo_used, d.repo_free, d.limit};
  auto bw = s.Bandwidth(ctx);
  if (!bw) return std::unexpected(bw.error());
  res.bandwidth = BandwidthRes{bw->total_in, bw->total_out, bw->rate_in, bw->rate_out};
  return res;
}

std::string ProgressText(const db::user::Task& row) {
  TaskRes r = TaskRes::From(row);
  if (r.status != -1) r.msg.clear();
  auto text = platform::json::Marshal(r);
  return text ? *text : std::string();
}

Broadcasters::Broadcasters(socketio::Server& sio, const Services& s, BroadcastOptions options)
    : sio_(sio), s_(s), opt_(std::move(options)) {
  if (!opt_.next_progress && s_.progress != nullptr) {
    opt_.next_progress = [q = s_.progress](const cc::Context& ctx) { return q->Pop(ctx); };
  }
}

Broadcasters::~Broadcasters() { Stop(); }

void Broadcasters::Start() {
  if (started_) return;
  started_ = true;
  auto [ctx, cancel] = cc::WithCancel(cc::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  threads_.Go("ws-block", [this] { BlockInfoThread(); });
  threads_.Go("ws-monitor", [this] { MonitorThread(); });
  if (opt_.next_progress) threads_.Go("ws-progress", [this] { DownloadProcessThread(); });
}

void Broadcasters::Stop() {
  if (cancel_) cancel_();
  threads_.JoinAll();
}

void Broadcasters::BlockInfoThread() {
  BlockState st;
  auto latest = [this]() -> platform::Result<chain::BlockHeader> {
    if (!s_.bridge) return platform::Err("chain bridge not started");
    return chain::block::Info(*s_.bridge);
  };
  while (SleepFor(ctx_, opt_.block_every)) {
    std::optional<int64_t> h = s_.local_height ? s_.local_height() : std::nullopt;
    auto res = BlockPass(h, latest, platform::gotext::Time::Now(), st, s_.Log());
    if (!res) continue;
    auto text = platform::json::Marshal(*res);
    if (text) sio_.BroadcastTo(kRoomBlockInfo, kEmitEventBlockInfo, *text);
  }
}

void Broadcasters::MonitorThread() {
  // A failure that lasts (the IPFS node not up yet) is logged once, not every pass.
  std::string lastFailure;
  while (!ctx_.Err()) {
    // The load of the second just past, from the process's one sampler (or a sample of its own).
    int64_t cpu = 0;
    if (s_.cpu != nullptr) {
      if (!SleepFor(ctx_, std::chrono::milliseconds(1000))) return;
      cpu = s_.cpu->Percent();
    } else {
      auto p = SampleCpu(ctx_, std::chrono::milliseconds(1000));
      if (ctx_.Err()) return;
      cpu = p ? static_cast<int64_t>(*p) : 0;
    }
    // Under the broadcasters' context: Stop ends a call the IPFS node has not answered yet (the
    // node may be stopping on the same signal) instead of waiting for it.
    auto res = MonitorFigures(s_, cpu, ctx_);
    if (ctx_.Err()) return;
    if (!res) {
      if (res.error().Text() != lastFailure) {
        lastFailure = res.error().Text();
        s_.Log().Error("ws monitor", {{"err", lastFailure}});
      }
    } else {
      lastFailure.clear();
      if (auto text = platform::json::Marshal(*res)) sio_.BroadcastTo(kRoomMonitor, kEmitEventMonitor, *text);
    }
    if (!SleepFor(ctx_, opt_.monitor_pause)) return;
  }
}

void Broadcasters::DownloadProcessThread() {
  while (!ctx_.Err()) {
    auto row = opt_.next_progress(ctx_);
    if (!row) continue;
    sio_.BroadcastTo(kRoomTask, kEmitEventTask, ProgressText(*row));
    if (!SleepFor(ctx_, opt_.progress_pause)) return;
  }
}

}  // namespace client::api

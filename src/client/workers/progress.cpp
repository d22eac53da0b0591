#include "client/workers/progress.h"

#include <algorithm>

namespace client::workers {

int64_t PerMille(int64_t now, int64_t total) {
  if (total <= 0 || now <= 0) return 0;
  if (now >= total) return 1000;
  // now < total here, so now × 1000 ÷ total < 1000; split to keep the product in range.
  const int64_t whole = now / total;  // 0
  const int64_t rest = now % total;
  __int128 v = static_cast<__int128>(rest) * 1000 / total;
  return whole * 1000 + static_cast<int64_t>(v);
}

Figures Measure(int64_t now, int64_t total, int64_t delta, std::chrono::milliseconds elapsed) {
  Figures f;
  f.process = PerMille(now, total);
  if (elapsed.count() > 0 && delta > 0) {
    f.speed = static_cast<int64_t>(static_cast<__int128>(delta) * 1000 / elapsed.count());
  }
  if (f.speed > 0 && total > now) f.left = (total - now + f.speed - 1) / f.speed;
  return f;
}

Reporter::Reporter(task::RunningTask& t, const util::plog::Logger& log)
    : t_(t), log_(log), last_(Clock::now()), lastBytes_(t.row.Now) {}

void Reporter::Bytes(int64_t now, bool force) {
  auto at = Clock::now();
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(at - last_);
  if (!force && elapsed < std::chrono::seconds(1)) return;
  auto f = Measure(now, t_.row.Total, now - lastBytes_, elapsed);
  t_.row.Now = now;
  t_.row.Process = f.process;
  t_.row.SpeedByte = f.speed;
  t_.row.LeftTime = f.left;
  last_ = at;
  lastBytes_ = now;
  Write();
}

void Reporter::Write() {
  if (auto r = t_.engine->Db().UpdateTask(t_.row); !r) {
    log_.Error("update task", {{"task_id", t_.row.TaskId}, {"err", r.error().Text()}});
  }
  t_.engine->Progress().Push(t_.row);
}

void Reporter::Fail(const std::string& msg) {
  log_.Error("task failed", {{"task_id", t_.row.TaskId}, {"err", msg}});
  t_.row.Status = db::user::kStatusFailed;
  t_.row.Msg = msg;
  t_.row.SpeedByte = 0;
  t_.row.LeftTime = 0;
  Write();
}

void Reporter::Done() {
  t_.row.Status = db::user::kStatusDone;
  t_.row.Msg.clear();
  if (t_.row.Total > 0) t_.row.Now = t_.row.Total;
  t_.row.Process = 1000;
  t_.row.SpeedByte = 0;
  t_.row.LeftTime = 0;
  Write();
}

void Reporter::Paused() {
  if (!t_.engine->Stopping()) t_.row.Status = db::user::kStatusPaused;
  t_.row.SpeedByte = 0;
  t_.row.LeftTime = 0;
  Write();
}

}  // namespace client::workers

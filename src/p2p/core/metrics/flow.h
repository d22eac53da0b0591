// Flow meters: byte counters with a total and a smoothed per-second rate. Marking is one atomic
// addition; a sweeper samples every active meter once a second, turns the bytes since the last
// sample into an instant rate and smooths it (exponentially weighted, time constant one second).
// A meter whose rate decays to nothing goes idle and costs nothing until it is marked again.
//
// One sweeper serves the whole process (GlobalSweeper); tests make their own with a fake clock
// and call Sample themselves. Meters, registries and sweepers may be used from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/concurrency/mutex.h"
#include "platform/concurrency/thread.h"

namespace p2p::core::metrics::flow {

using Clock = std::chrono::steady_clock;

struct Snapshot {
  double Rate = 0;     // bytes per second
  uint64_t Total = 0;  // bytes
  Clock::time_point LastUpdate{};
};

class Sweeper;

// A meter is used only while its sweeper lives (the registries and counters that hand meters out
// keep their sweeper alive); it does not own the sweeper, which holds its active meters.
class Meter : public std::enable_shared_from_this<Meter> {
 public:
  explicit Meter(Sweeper* sweeper);
  // Adds n bytes; the first bytes of an idle meter announce it to the sweeper.
  void Mark(uint64_t n);
  // The figures of the last sample.
  Snapshot GetSnapshot() const;
  // Total, rate and pending bytes back to zero.
  void Reset();

 private:
  friend class Sweeper;
  Sweeper* sweeper_;
  std::atomic<uint64_t> accumulator_{0};
  Snapshot snapshot_;  // guarded by the sweeper's snapshot lock
  bool active_ = false;  // guarded by the sweeper's lock: in the active list
};

class Sweeper {
 public:
  // `now` reads the clock. With `run_thread` a thread of the sweeper samples every second while
  // some meter is active; without it the owner calls Sample.
  Sweeper(std::function<Clock::time_point()> now, bool run_thread);
  ~Sweeper();
  Sweeper(const Sweeper&) = delete;
  Sweeper& operator=(const Sweeper&) = delete;

  // One sample at the clock's current time.
  void Sample();
  Clock::time_point Now() const { return now_(); }

 private:
  friend class Meter;
  void Announce(std::shared_ptr<Meter> m);
  void Run() NO_THREAD_SAFETY_ANALYSIS;

  std::function<Clock::time_point()> now_;
  mutable std::shared_mutex snapshot_mu_;  // meters' snapshots
  platform::concurrency::Mutex mu_;
  platform::concurrency::CondVar cv_;
  std::vector<std::shared_ptr<Meter>> pending_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<Meter>> active_ GUARDED_BY(mu_);
  Clock::time_point last_sample_ GUARDED_BY(mu_);
  bool stop_ GUARDED_BY(mu_) = false;
  platform::concurrency::Thread thread_;
};

// The process-wide sweeper on the steady clock.
std::shared_ptr<Sweeper> GlobalSweeper();

// Meters by name, made on first use.
class MeterRegistry {
 public:
  explicit MeterRegistry(std::shared_ptr<Sweeper> sweeper) : sweeper_(std::move(sweeper)) {}
  std::shared_ptr<Meter> Get(const std::string& name);
  // Calls f for every meter (order unspecified).
  void ForEach(const std::function<void(const std::string&, const Meter&)>& f) const;
  // Removes every meter whose last change lies before t.
  void TrimIdle(Clock::time_point t);
  void Clear();

 private:
  std::shared_ptr<Sweeper> sweeper_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Meter>> meters_;
};

}  // namespace p2p::core::metrics::flow

// Summaries: quantiles of the observations of a sliding time window, with the sum and count of
// every observation ever made.
//
// The window is cut into `age_buckets` slots of max_age/age_buckets each; an observation goes
// to the slot of its time, and quantiles are taken over the slots of the last max_age (so the
// window covers between max_age less one slot and max_age). Each slot keeps at most
// `max_samples` weighted samples: when full, it is resampled to half as many samples of equal
// weight at evenly spaced ranks. That bounds memory under any load; the rank error stays near
// 2/max_samples of the slot's observations (about 0.05% with the default).
// A quantile of an empty window is NaN.
//
// Observations are spread over a few shards by the observing thread, each with its own slots and
// mutex, and a scrape merges them: threads serving requests side by side then rarely meet on a
// lock, and the occasional resampling of a full slot holds up only the threads of its shard. Each
// shard keeps at most `max_samples` a slot, so memory stays bounded by the shard count times
// that; the merged rank error stays within the per-shard bound, as each shard's error is
// relative to its own observations.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/log/clock.h"
#include "platform/metrics/vec.h"

namespace platform::metrics {

struct SummaryOpts {
  // Quantile (0..1) and the allowed error that the caller states for it.
  std::vector<std::pair<double, double>> objectives;
  std::chrono::nanoseconds max_age = std::chrono::minutes(10);
  int age_buckets = 5;
  size_t max_samples = 4096;
  std::shared_ptr<const log::Clock> clock = log::SystemClock();
};

// Quantiles in 0..1, age_buckets >= 1, max_age > 0, max_samples >= 2.
Result<void> CheckSummaryOpts(const SummaryOpts& opts);

class Summary {
 public:
  // `opts` must have passed CheckSummaryOpts.
  explicit Summary(SummaryOpts opts);
  void Observe(double v);
  void Write(Metric& m) const;

 private:
  struct Slot {
    int64_t epoch = 0;
    bool used = false;
    std::vector<std::pair<double, double>> samples;  // value, weight
  };
  int64_t EpochOf(log::TimePoint t) const;
  static void Compact(Slot& slot, size_t keep);

  struct alignas(64) Shard {
    mutable std::mutex mu;
    std::vector<Slot> slots;  // guarded by mu
    uint64_t count = 0;       // guarded by mu
    double sum = 0;           // guarded by mu
  };
  Shard& ShardOfThisThread();

  const SummaryOpts opts_;
  const int64_t slot_ns_;
  std::vector<Shard> shards_;
};

class SummaryVec : public MetricVec<Summary> {
 public:
  // Raises Panic for options that CheckSummaryOpts refuses (they are fixed by the calling code).
  SummaryVec(const Opts& opts, SummaryOpts summary, std::vector<std::string> labels = {});
};

}  // namespace platform::metrics

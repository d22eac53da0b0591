// Histograms: observations counted in cumulative buckets by upper bound, with their sum and
// count. The +Inf bucket is implicit. Observing is lock-free; a scrape that runs while other
// threads observe may see a sum that lags the counts by those observations.
#pragma once

#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/metrics/vec.h"

namespace platform::metrics {

// `count` bounds start, start+width, ...; raises Panic when count < 1.
std::vector<double> LinearBuckets(double start, double width, int count);
// `count` bounds start, start*factor, ...; raises Panic when count < 1, start <= 0 or
// factor <= 1.
std::vector<double> ExponentialBuckets(double start, double factor, int count);
// .005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10
std::vector<double> DefaultBuckets();

// Bounds must rise strictly; a trailing +Inf is dropped. Empty bounds mean DefaultBuckets.
Result<std::vector<double>> CheckBuckets(std::vector<double> bounds);

class Histogram {
 public:
  // `bounds` must have passed CheckBuckets.
  explicit Histogram(std::vector<double> bounds);
  void Observe(double v);
  void Write(Metric& m) const;
  uint64_t Count() const;
  double Sum() const { return sum_.load(std::memory_order_relaxed); }

 private:
  const std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // one per bound, then +Inf
  std::atomic<double> sum_{0};
};

class HistogramVec : public MetricVec<Histogram> {
 public:
  // Raises Panic for bounds that CheckBuckets refuses (they are fixed by the calling code).
  HistogramVec(const Opts& opts, std::vector<double> bounds, std::vector<std::string> labels = {});
};

}  // namespace platform::metrics

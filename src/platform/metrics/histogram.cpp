#include "platform/metrics/histogram.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace platform::metrics {

std::vector<double> LinearBuckets(double start, double width, int count) {
  if (count < 1) throw Panic("LinearBuckets needs a positive count");
  std::vector<double> b(count);
  for (int i = 0; i < count; ++i) {
    b[i] = start;
    start += width;
  }
  return b;
}

std::vector<double> ExponentialBuckets(double start, double factor, int count) {
  if (count < 1) throw Panic("ExponentialBuckets needs a positive count");
  if (start <= 0) throw Panic("ExponentialBuckets needs a positive start value");
  if (factor <= 1) throw Panic("ExponentialBuckets needs a factor greater than 1");
  std::vector<double> b(count);
  for (int i = 0; i < count; ++i) {
    b[i] = start;
    start *= factor;
  }
  return b;
}

std::vector<double> DefaultBuckets() {
  return {.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10};
}

Result<std::vector<double>> CheckBuckets(std::vector<double> bounds) {
  if (bounds.empty()) return DefaultBuckets();
  if (std::isinf(bounds.back()) && bounds.back() > 0) bounds.pop_back();
  for (size_t i = 0; i < bounds.size(); ++i) {
    if (std::isnan(bounds[i])) return Err("histogram bucket bound is NaN");
    if (i > 0 && !(bounds[i] > bounds[i - 1])) {
      return Err("histogram buckets must be in increasing order");
    }
  }
  return bounds;
}

Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)),
      counts_(std::make_unique<std::atomic<uint64_t>[]>(bounds_.size() + 1)) {}

void Histogram::Observe(double v) {
  // First bound at or above v; NaN lands in +Inf (and makes the sum NaN).
  size_t i = std::isnan(v) ? bounds_.size()
                           : std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin();
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

uint64_t Histogram::Count() const {
  uint64_t n = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) n += counts_[i].load(std::memory_order_relaxed);
  return n;
}

void Histogram::Write(Metric& m) const {
  m.buckets.resize(bounds_.size());
  uint64_t cumulative = 0;
  for (size_t i = 0; i < bounds_.size(); ++i) {
    cumulative += counts_[i].load(std::memory_order_relaxed);
    m.buckets[i] = {bounds_[i], cumulative};
  }
  m.count = cumulative + counts_[bounds_.size()].load(std::memory_order_relaxed);
  m.sum = Sum();
}

namespace {
std::vector<double> MustBuckets(std::vector<double> bounds) {
  auto r = CheckBuckets(std::move(bounds));
  if (!r) throw Panic(r.error().Text());
  return *std::move(r);
}
}  // namespace

HistogramVec::HistogramVec(const Opts& opts, std::vector<double> bounds,
                           std::vector<std::string> labels)
    : MetricVec(Desc::Make(opts, MetricType::kHistogram, std::move(labels)),
                [b = MustBuckets(std::move(bounds))] { return std::make_unique<Histogram>(b); }) {}

}  // namespace platform::metrics

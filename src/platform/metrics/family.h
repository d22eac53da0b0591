// Collected values and the collector interface. A collector describes its metrics once (for
// registration) and, on every scrape, appends their current values as metric families. The
// built-in vectors are collectors; a component that computes its values on demand (a count of
// open connections, say) implements Collector itself and emits constant values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/metrics/desc.h"

namespace platform::metrics {

struct Bucket {
  double upper_bound = 0;
  // Observations less than or equal to upper_bound.
  uint64_t cumulative_count = 0;
};

struct Quantile {
  double quantile = 0;
  double value = 0;
};

// One series. `value` serves counters, gauges and untyped metrics; `count`, `sum` and `buckets`
// (without the +Inf bucket, whose count is `count`) serve histograms; `count`, `sum` and
// `quantiles` serve summaries.
struct Metric {
  std::vector<LabelPair> labels;
  double value = 0;
  uint64_t count = 0;
  double sum = 0;
  std::vector<Bucket> buckets;
  std::vector<Quantile> quantiles;
};

struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::kUntyped;
  std::vector<Metric> metrics;
};

class Collector {
 public:
  virtual ~Collector() = default;
  // The descriptors of every family this collector emits; fixed for its lifetime.
  virtual std::vector<Desc> Describe() const = 0;
  // Appends the current values. Called from the scraping thread while other threads update.
  virtual void Collect(std::vector<MetricFamily>& out) const = 0;
};

}  // namespace platform::metrics

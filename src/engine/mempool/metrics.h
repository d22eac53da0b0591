// The pool's metrics: its size, the sizes of admitted transactions, refused first-time checks
// and recheck answers. Built in a namespace with constant labels, or as no-ops; any thread may
// update them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/metrics/counter.h"
#include "platform/metrics/family.h"
#include "platform/metrics/histogram.h"

namespace engine::mempool {

class Metrics {
 public:
  // Discards every update.
  Metrics() = default;

  void SizeSet(double v) const;
  void TxSizeBytesObserve(double v) const;
  void FailedTxsAdd(double v) const;
  void RecheckTimesAdd(double v) const;
  // The collectors to register with a registry; empty for the no-op metrics.
  std::vector<std::shared_ptr<platform::metrics::Collector>> Collectors() const;

  // For tests: the current values (0 for the no-op metrics).
  double Size() const;
  double FailedTxs() const;
  double RecheckTimes() const;
  uint64_t TxSizeBytesCount() const;

 private:
  friend Metrics PrometheusMetrics(const std::string& ns,
                                   const std::vector<std::string>& labelsAndValues);
  std::vector<std::string> constValues_;
  std::shared_ptr<platform::metrics::GaugeVec> size_;
  std::shared_ptr<platform::metrics::HistogramVec> txSizeBytes_;
  std::shared_ptr<platform::metrics::CounterVec> failedTxs_;
  std::shared_ptr<platform::metrics::CounterVec> recheckTimes_;
  // The one series of each vector, bound to the constant label values; null for no-ops.
  platform::metrics::Gauge* sizeSeries_ = nullptr;
  platform::metrics::Histogram* txSizeBytesSeries_ = nullptr;
  platform::metrics::Counter* failedTxsSeries_ = nullptr;
  platform::metrics::Counter* recheckTimesSeries_ = nullptr;
};

// Metrics named NAMESPACE_mempool_*; `labelsAndValues` alternates label names and their values
// (a missing last value reads "unknown").
Metrics PrometheusMetrics(const std::string& ns, const std::vector<std::string>& labelsAndValues);
Metrics NopMetrics();

}  // namespace engine::mempool

// Counters (values that only go up) and gauges (values that go up and down). Updates are
// lock-free; any thread may update and collect at once.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/metrics/vec.h"

namespace platform::metrics {

class Counter {
 public:
  void Inc() { Add(1); }
  // Raises Panic("counter cannot decrease in value") for a negative v.
  void Add(double v);
  double Value() const { return value_.load(std::memory_order_relaxed); }
  void Write(Metric& m) const { m.value = Value(); }

 private:
  std::atomic<double> value_{0};
};

class Gauge {
 public:
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  void Add(double v) { value_.fetch_add(v, std::memory_order_relaxed); }
  void Sub(double v) { Add(-v); }
  double Value() const { return value_.load(std::memory_order_relaxed); }
  void Write(Metric& m) const { m.value = Value(); }

 private:
  std::atomic<double> value_{0};
};

class CounterVec : public MetricVec<Counter> {
 public:
  // A vector without variable labels has one series: WithLabelValues().
  explicit CounterVec(const Opts& opts, std::vector<std::string> labels = {})
      : MetricVec(Desc::Make(opts, MetricType::kCounter, std::move(labels)),
                  [] { return std::make_unique<Counter>(); }) {}
};

class GaugeVec : public MetricVec<Gauge> {
 public:
  explicit GaugeVec(const Opts& opts, std::vector<std::string> labels = {})
      : MetricVec(Desc::Make(opts, MetricType::kGauge, std::move(labels)),
                  [] { return std::make_unique<Gauge>(); }) {}
};

}  // namespace platform::metrics

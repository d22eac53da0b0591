// What a metric is: its fully-qualified name, help text, kind, constant labels and the names of
// its variable labels. The registry compares descriptors to refuse conflicting registrations.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace platform::metrics {

enum class MetricType { kCounter, kGauge, kHistogram, kSummary, kUntyped };

// "counter", "gauge", "histogram", "summary", "untyped".
std::string_view TypeName(MetricType type);

using LabelPair = std::pair<std::string, std::string>;

// How callers name a metric: the exposed name is namespace, subsystem and name joined by "_"
// (empty parts left out).
struct Opts {
  std::string namespace_;
  std::string subsystem;
  std::string name;
  std::string help;
  std::vector<LabelPair> const_labels;
};

// Joins the non-empty parts with "_"; an empty name gives "".
std::string BuildFQName(std::string_view namespace_, std::string_view subsystem,
                        std::string_view name);

struct Desc {
  std::string fq_name;
  std::string help;
  MetricType type = MetricType::kUntyped;
  // Sorted by name.
  std::vector<LabelPair> const_labels;
  // In the order callers give values.
  std::vector<std::string> variable_labels;

  static Desc Make(const Opts& opts, MetricType type, std::vector<std::string> variable_labels);
};

// Checks the metric name, the label names (valid, not reserved, not repeated; "le" is reserved
// for histograms and "quantile" for summaries) and the constant label values (valid UTF-8).
Result<void> Validate(const Desc& desc);

bool ValidMetricName(std::string_view name);
bool ValidLabelName(std::string_view name);
bool ValidUtf8(std::string_view s);

}  // namespace platform::metrics

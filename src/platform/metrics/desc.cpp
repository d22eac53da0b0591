#include "platform/metrics/desc.h"

#include <algorithm>
#include <set>

#include "platform/log/escape.h"

namespace platform::metrics {

std::string_view TypeName(MetricType type) {
  switch (type) {
    case MetricType::kCounter: return "counter";
    case MetricType::kGauge: return "gauge";
    case MetricType::kHistogram: return "histogram";
    case MetricType::kSummary: return "summary";
    case MetricType::kUntyped: return "untyped";
  }
  return "untyped";
}

std::string BuildFQName(std::string_view namespace_, std::string_view subsystem,
                        std::string_view name) {
  if (name.empty()) return "";
  std::string out;
  for (std::string_view part : {namespace_, subsystem, name}) {
    if (part.empty()) continue;
    if (!out.empty()) out += '_';
    out += part;
  }
  return out;
}

Desc Desc::Make(const Opts& opts, MetricType type, std::vector<std::string> variable_labels) {
  Desc d;
  d.fq_name = BuildFQName(opts.namespace_, opts.subsystem, opts.name);
  d.help = opts.help;
  d.type = type;
  d.const_labels = opts.const_labels;
  std::stable_sort(d.const_labels.begin(), d.const_labels.end(),
                   [](const LabelPair& a, const LabelPair& b) { return a.first < b.first; });
  d.variable_labels = std::move(variable_labels);
  return d;
}

bool ValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

bool ValidLabelName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

bool ValidUtf8(std::string_view s) {
  while (!s.empty()) {
    size_t n = log::ValidUtf8Prefix(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

Result<void> Validate(const Desc& d) {
  if (!ValidMetricName(d.fq_name)) return Err("\"" + d.fq_name + "\" is not a valid metric name");
  std::set<std::string_view> seen;
  auto check = [&](const std::string& label) -> Result<void> {
    if (!ValidLabelName(label) || label.starts_with("__")) {
      return Err("\"" + label + "\" is not a valid label name for metric \"" + d.fq_name + "\"");
    }
    if ((d.type == MetricType::kHistogram && label == "le") ||
        (d.type == MetricType::kSummary && label == "quantile")) {
      return Err("\"" + label + "\" is not allowed as label name in " +
                 std::string(TypeName(d.type)) + "s");
    }
    if (!seen.insert(label).second) {
      return Err("duplicate label names in metric \"" + d.fq_name + "\"");
    }
    return {};
  };
  for (const auto& [name, value] : d.const_labels) {
    if (auto r = check(name); !r) return r;
    if (!ValidUtf8(value)) {
      return Err("label value of \"" + name + "\" is not valid UTF-8");
    }
  }
  for (const auto& name : d.variable_labels) {
    if (auto r = check(name); !r) return r;
  }
  return {};
}

}  // namespace platform::metrics

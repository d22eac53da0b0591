// A family of series that share a descriptor and differ in the values of their variable labels.
// A series is made on the first request for its label values and lives as long as the vector,
// so callers may keep the returned reference. Lookups take a shared lock; making a series takes
// the exclusive one. Any thread may use a vector and its series.
#pragma once

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/metrics/family.h"

namespace platform::metrics {

template <class M>
class MetricVec : public Collector {
 public:
  using Factory = std::function<std::unique_ptr<M>()>;

  MetricVec(Desc desc, Factory factory) : desc_(std::move(desc)), factory_(std::move(factory)) {}

  const Desc& desc() const { return desc_; }

  // The series for `values`, given in the order of the variable label names. Fails when the
  // number of values is wrong or a value is not valid UTF-8.
  Result<M*> GetMetricWithLabelValues(std::span<const std::string_view> values) {
    if (values.size() != desc_.variable_labels.size()) {
      return Err("inconsistent label cardinality: expected " +
                 std::to_string(desc_.variable_labels.size()) + " label values but got " +
                 std::to_string(values.size()) + " for metric \"" + desc_.fq_name + "\"");
    }
    std::string key;
    for (std::string_view v : values) {
      if (!ValidUtf8(v)) {
        return Err("label value \"" + std::string(v) + "\" is not valid UTF-8");
      }
      key.append(v);
      key += '\xff';  // cannot occur inside valid UTF-8
    }
    {
      std::shared_lock lock(mu_);
      if (auto it = series_.find(key); it != series_.end()) return it->second.metric.get();
    }
    std::unique_lock lock(mu_);
    auto [it, inserted] = series_.try_emplace(key);
    if (inserted) {
      it->second.values.assign(values.begin(), values.end());
      it->second.metric = factory_();
    }
    return it->second.metric.get();
  }

  // The series whose variable labels have the given names and values, in any order.
  Result<M*> GetMetricWith(std::span<const LabelPair> labels) {
    if (labels.size() != desc_.variable_labels.size()) {
      return Err("inconsistent label cardinality: expected " +
                 std::to_string(desc_.variable_labels.size()) + " label values but got " +
                 std::to_string(labels.size()) + " for metric \"" + desc_.fq_name + "\"");
    }
    std::vector<std::string_view> values;
    for (const std::string& name : desc_.variable_labels) {
      auto it = std::find_if(labels.begin(), labels.end(),
                             [&](const LabelPair& p) { return p.first == name; });
      if (it == labels.end()) {
        return Err("label name \"" + name + "\" missing in label map for metric \"" +
                   desc_.fq_name + "\"");
      }
      values.push_back(it->second);
    }
    return GetMetricWithLabelValues(values);
  }

  // As GetMetricWithLabelValues, raising the error as a Panic: for label values fixed by the
  // calling code, where a mismatch is a programming fault.
  M& WithLabelValues(std::initializer_list<std::string_view> values = {}) {
    auto r = GetMetricWithLabelValues(std::span<const std::string_view>(values.begin(),
                                                                        values.size()));
    if (!r) throw Panic(r.error().Text());
    return **r;
  }
  M& WithLabelValues(std::span<const std::string> values) {
    std::vector<std::string_view> views(values.begin(), values.end());
    auto r = GetMetricWithLabelValues(views);
    if (!r) throw Panic(r.error().Text());
    return **r;
  }

  std::vector<Desc> Describe() const override { return {desc_}; }

  void Collect(std::vector<MetricFamily>& out) const override {
    MetricFamily family;
    family.name = desc_.fq_name;
    family.help = desc_.help;
    family.type = desc_.type;
    std::shared_lock lock(mu_);
    family.metrics.reserve(series_.size());
    for (const auto& [key, s] : series_) {
      Metric m;
      m.labels = desc_.const_labels;
      for (size_t i = 0; i < s.values.size(); ++i) {
        m.labels.emplace_back(desc_.variable_labels[i], s.values[i]);
      }
      std::sort(m.labels.begin(), m.labels.end());
      s.metric->Write(m);
      family.metrics.push_back(std::move(m));
    }
    out.push_back(std::move(family));
  }

 private:
  struct Series {
    std::vector<std::string> values;
    std::unique_ptr<M> metric;
  };
  const Desc desc_;
  const Factory factory_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Series> series_;  // guarded by mu_
};

}  // namespace platform::metrics

#include "platform/metrics/registry.h"

#include <algorithm>
#include <set>

#include "platform/metrics/exposition.h"

namespace platform::metrics {
namespace {

std::string IdOf(const Desc& d) {
  std::string id = d.fq_name;
  for (const auto& [name, value] : d.const_labels) {
    id += '\xff';
    id += name;
    id += '\xfe';
    id += value;
  }
  return id;
}

std::vector<std::string> LabelNamesOf(const Desc& d) {
  std::vector<std::string> names;
  for (const auto& [name, value] : d.const_labels) names.push_back(name);
  names.insert(names.end(), d.variable_labels.begin(), d.variable_labels.end());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

Result<void> Registry::Register(std::shared_ptr<Collector> collector) {
  return RegisterImpl(collector, nullptr);
}

Result<void> Registry::RegisterImpl(const std::shared_ptr<Collector>& c,
                                    std::shared_ptr<Collector>* existing) {
  if (!c) return Err("cannot register a null collector");
  std::vector<Desc> descs = c->Describe();
  for (const Desc& d : descs) {
    if (auto r = Validate(d); !r) return r;
  }
  std::lock_guard lock(mu_);
  // Every identity already taken by one collector: the same collector again.
  std::set<const Collector*> owners;
  size_t taken = 0;
  std::set<std::string> ids;
  for (const Desc& d : descs) {
    std::string id = IdOf(d);
    if (!ids.insert(id).second) {
      return Err("descriptor " + d.fq_name + " is described twice by one collector");
    }
    if (auto it = ids_.find(id); it != ids_.end()) {
      ++taken;
      owners.insert(it->second);
    }
  }
  if (taken > 0) {
    if (taken == descs.size() && owners.size() == 1 && existing != nullptr) {
      for (const auto& held : collectors_) {
        if (held.get() == *owners.begin()) *existing = held;
      }
    }
    if (taken == descs.size() && owners.size() == 1) return Err(kAlreadyRegistered);
    return Err("a descriptor of this collector already exists with the same fully-qualified "
               "name and const label values");
  }
  for (const Desc& d : descs) {
    if (auto it = names_.find(d.fq_name); it != names_.end()) {
      const Dims& dims = it->second;
      if (dims.help != d.help || dims.type != d.type || dims.label_names != LabelNamesOf(d)) {
        return Err("a previously registered descriptor with the same fully-qualified name as " +
                   d.fq_name + " has different label names or a different help string");
      }
    }
  }
  for (const Desc& d : descs) {
    ids_[IdOf(d)] = c.get();
    auto [it, inserted] = names_.try_emplace(d.fq_name);
    if (inserted) it->second = Dims{d.help, d.type, LabelNamesOf(d), 0};
    ++it->second.users;
  }
  collectors_.push_back(c);
  return {};
}

bool Registry::Unregister(const Collector& collector) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(collectors_.begin(), collectors_.end(),
                         [&](const auto& c) { return c.get() == &collector; });
  if (it == collectors_.end()) return false;
  for (const Desc& d : collector.Describe()) {
    ids_.erase(IdOf(d));
    if (auto n = names_.find(d.fq_name); n != names_.end() && --n->second.users == 0) {
      names_.erase(n);
    }
  }
  collectors_.erase(it);
  return true;
}

Result<std::vector<MetricFamily>> Registry::Gather() const {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    std::lock_guard lock(mu_);
    collectors = collectors_;
  }
  std::vector<MetricFamily> collected;
  for (const auto& c : collectors) c->Collect(collected);

  std::map<std::string, MetricFamily> merged;
  for (MetricFamily& f : collected) {
    auto [it, inserted] = merged.try_emplace(f.name);
    MetricFamily& into = it->second;
    if (inserted) {
      into.name = f.name;
      into.help = f.help;
      into.type = f.type;
    } else if (into.type != f.type || into.help != f.help) {
      return Err("collected metric family " + f.name +
                 " has a kind or help text that differs from another collector's");
    }
    for (Metric& m : f.metrics) {
      std::sort(m.labels.begin(), m.labels.end());
      into.metrics.push_back(std::move(m));
    }
  }
  std::vector<MetricFamily> out;
  out.reserve(merged.size());
  for (auto& [name, f] : merged) {
    std::stable_sort(f.metrics.begin(), f.metrics.end(), [](const Metric& a, const Metric& b) {
      size_t n = std::min(a.labels.size(), b.labels.size());
      for (size_t i = 0; i < n; ++i) {
        if (a.labels[i].second != b.labels[i].second) {
          return a.labels[i].second < b.labels[i].second;
        }
      }
      return a.labels.size() < b.labels.size();
    });
    for (size_t i = 1; i < f.metrics.size(); ++i) {
      if (f.metrics[i].labels == f.metrics[i - 1].labels) {
        return Err("collected metric " + name +
                   " was collected before with the same name and label values");
      }
    }
    out.push_back(std::move(f));
  }
  return out;
}

Result<std::string> Registry::Expose() const {
  auto families = Gather();
  if (!families) return std::unexpected(families.error());
  std::string out;
  WriteText(out, *families);
  return out;
}

Registry& DefaultRegistry() {
  static Registry registry;
  return registry;
}

}  // namespace platform::metrics

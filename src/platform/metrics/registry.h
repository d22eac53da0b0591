// The metrics registry: collectors are registered once and scraped together. The process has
// one default registry (the one the metrics HTTP servers serve); tests and components that
// want isolation make their own. All operations are thread-safe.
//
// Registration refuses a collector whose descriptors are invalid, that repeats a series
// identity (name and constant label values) already registered, or that uses a registered name
// with another help text, kind or set of label names. Registering a collector that describes
// exactly what another registered collector describes gives the "already registered" error;
// RegisterOrExisting answers the registered collector instead.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/metrics/family.h"

namespace platform::metrics {

inline constexpr const char* kAlreadyRegistered =
    "duplicate metrics collector registration attempted";

class Registry {
 public:
  Result<void> Register(std::shared_ptr<Collector> collector);

  // Registers `collector`, or returns the registered collector that describes the same
  // metrics when there is one (it must be of the same class).
  template <class C>
  Result<std::shared_ptr<C>> RegisterOrExisting(std::shared_ptr<C> collector) {
    std::shared_ptr<Collector> existing;
    if (auto r = RegisterImpl(collector, &existing); !r) {
      if (!existing) return std::unexpected(r.error());
      auto same = std::dynamic_pointer_cast<C>(existing);
      if (!same) return std::unexpected(r.error());
      return same;
    }
    return collector;
  }

  // Removes a registered collector; false when it was not registered.
  bool Unregister(const Collector& collector);

  // Every family, merged by name and sorted by name, with each family's series sorted by
  // their label values. Fails when collectors emit one series twice or one name with two kinds
  // or help texts.
  Result<std::vector<MetricFamily>> Gather() const;

  // Gather, written in the Prometheus text exposition format 0.0.4.
  Result<std::string> Expose() const;

 private:
  Result<void> RegisterImpl(const std::shared_ptr<Collector>& c,
                            std::shared_ptr<Collector>* existing);
  struct Dims {
    std::string help;
    MetricType type;
    std::vector<std::string> label_names;  // sorted, constant and variable
    int users = 0;
  };
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;  // guarded by mu_
  std::map<std::string, const Collector*> ids_;          // guarded by mu_
  std::map<std::string, Dims> names_;                    // guarded by mu_
};

// The process-wide registry.
Registry& DefaultRegistry();

}  // namespace platform::metrics

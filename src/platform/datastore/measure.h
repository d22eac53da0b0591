// The measuring wrapper: passes every operation to the datastore it wraps and counts it. For
// each operation (put, sync, get, has, getsize, delete, query, check, scrub, gc, du, batchput,
// batchdelete, batchcommit) the metrics are named prefix + "." + operation followed by
// "_total" (calls), ".errors_total" (failed calls) and ".latency_seconds" (a histogram), and for
// put, get and batchput also ".size_bytes" (a histogram of value sizes). The exposition format
// allows no dots in names, so the registry exposes each name with its dots turned into
// underscores ("flatfs.datastore.put_total" is scraped as "flatfs_datastore_put_total").
// Two wrappers with the same prefix share their metrics. Thread-safe as the wrapped store is.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/datastore/forwarding.h"

namespace platform::metrics {
class Registry;
}

namespace platform::datastore {

// The dotted metric name of an operation: MeasureMetricName("p", "put", "_total") is
// "p.put_total".
std::string MeasureMetricName(std::string_view prefix, std::string_view op,
                              std::string_view suffix);
// The name the registry exposes for a dotted name.
std::string ExposedMetricName(std::string_view dotted);

class MeasureDatastore final : public ForwardingDatastore {
 public:
  // Registers (or joins) the metrics of `prefix` in `registry`; a prefix that makes invalid
  // metric names is refused.
  static Result<std::shared_ptr<MeasureDatastore>> New(std::shared_ptr<Datastore> child,
                                                       std::string prefix,
                                                       metrics::Registry& registry);
  ~MeasureDatastore() override;

  struct Metrics;

 private:
  MeasureDatastore(std::shared_ptr<Datastore> child, std::shared_ptr<Metrics> m)
      : ForwardingDatastore(std::move(child)), m_(std::move(m)) {}

  // The call's start; End counts it under its operation (a read from memory only when it gave
  // the value, as the caller then asks no further), Close and Batch uncounted.
  uint64_t Begin(ForwardedOp op, std::string_view key) override;
  void End(ForwardedOp op, uint64_t token, bool ok, int64_t bytes) override;

  std::shared_ptr<Metrics> m_;
};

}  // namespace platform::datastore

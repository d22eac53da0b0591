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

#include "platform/datastore/datastore.h"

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

class MeasureDatastore final : public Datastore {
 public:
  // Registers (or joins) the metrics of `prefix` in `registry`; a prefix that makes invalid
  // metric names is refused.
  static Result<std::shared_ptr<MeasureDatastore>> New(std::shared_ptr<Datastore> child,
                                                       std::string prefix,
                                                       metrics::Registry& registry);
  ~MeasureDatastore() override;

  Result<Bytes> Get(const Key& k) override;
  Result<SharedBytes> GetShared(const Key& k) override;
  Result<SharedBytes> GetSharedCached(const Key& k) override;
  Result<uint64_t> GetCachedInto(const Key& k, Pieces into) override;
  Result<ValueFile> OpenCachedFile(const Key& k) override;
  Result<bool> Has(const Key& k) override;
  Result<int64_t> GetSize(const Key& k) override;
  Result<std::unique_ptr<Results>> Query(const datastore::Query& q) override;
  Result<void> Put(const Key& k, ByteView value) override;
  Result<void> Delete(const Key& k) override;
  Result<void> Sync(const Key& prefix) override;
  Result<void> Close() override;
  Result<std::unique_ptr<datastore::Batch>> Batch() override;
  Result<void> Check() override;
  Result<void> Scrub() override;
  Result<void> CollectGarbage() override;
  Result<uint64_t> DiskUsage() override;

  struct Metrics;

 private:
  MeasureDatastore(std::shared_ptr<Datastore> child, std::shared_ptr<Metrics> m)
      : child_(std::move(child)), m_(std::move(m)) {}

  std::shared_ptr<Datastore> child_;
  std::shared_ptr<Metrics> m_;
};

}  // namespace platform::datastore

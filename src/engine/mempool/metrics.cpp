#include "engine/mempool/metrics.h"

namespace engine::mempool {

using platform::metrics::CounterVec;
using platform::metrics::GaugeVec;
using platform::metrics::HistogramVec;
using platform::metrics::Opts;

Metrics PrometheusMetrics(const std::string& ns, const std::vector<std::string>& labelsAndValues) {
  Metrics m;
  std::vector<std::string> names;
  for (size_t i = 0; i < labelsAndValues.size(); i += 2) {
    names.push_back(labelsAndValues[i]);
    m.constValues_.push_back(i + 1 < labelsAndValues.size() ? labelsAndValues[i + 1] : "unknown");
  }
  const std::string sub = "mempool";
  m.size_ = std::make_shared<GaugeVec>(
      Opts{ns, sub, "size", "Size of the mempool (number of uncommitted transactions).", {}},
      names);
  m.txSizeBytes_ = std::make_shared<HistogramVec>(
      Opts{ns, sub, "tx_size_bytes", "Transaction sizes in bytes.", {}},
      platform::metrics::ExponentialBuckets(1, 3, 17), names);
  m.failedTxs_ = std::make_shared<CounterVec>(
      Opts{ns, sub, "failed_txs", "Number of failed transactions.", {}}, names);
  m.recheckTimes_ = std::make_shared<CounterVec>(
      Opts{ns, sub, "recheck_times", "Number of times transactions are rechecked in the mempool.",
           {}},
      names);
  const std::span<const std::string> values(m.constValues_);
  m.sizeSeries_ = &m.size_->WithLabelValues(values);
  m.txSizeBytesSeries_ = &m.txSizeBytes_->WithLabelValues(values);
  m.failedTxsSeries_ = &m.failedTxs_->WithLabelValues(values);
  m.recheckTimesSeries_ = &m.recheckTimes_->WithLabelValues(values);
  return m;
}

Metrics NopMetrics() { return Metrics(); }

void Metrics::SizeSet(double v) const {
  if (sizeSeries_) sizeSeries_->Set(v);
}
void Metrics::TxSizeBytesObserve(double v) const {
  if (txSizeBytesSeries_) txSizeBytesSeries_->Observe(v);
}
void Metrics::FailedTxsAdd(double v) const {
  if (failedTxsSeries_) failedTxsSeries_->Add(v);
}
void Metrics::RecheckTimesAdd(double v) const {
  if (recheckTimesSeries_) recheckTimesSeries_->Add(v);
}

std::vector<std::shared_ptr<platform::metrics::Collector>> Metrics::Collectors() const {
  if (!size_) return {};
  return {size_, txSizeBytes_, failedTxs_, recheckTimes_};
}

double Metrics::Size() const { return sizeSeries_ ? sizeSeries_->Value() : 0; }
double Metrics::FailedTxs() const { return failedTxsSeries_ ? failedTxsSeries_->Value() : 0; }
double Metrics::RecheckTimes() const {
  return recheckTimesSeries_ ? recheckTimesSeries_->Value() : 0;
}
uint64_t Metrics::TxSizeBytesCount() const {
  return txSizeBytesSeries_ ? txSizeBytesSeries_->Count() : 0;
}

}  // namespace engine::mempool

// The consensus metrics: gauges of the chain's progress and the validators' behaviour and a
// counter of block parts per peer, named NAMESPACE_consensus_*. Built once in a namespace with
// constant labels (the node's chain_id), or as no-ops; any thread may update them.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/metrics/counter.h"

namespace engine::consensus {

class Metrics {
 public:
  // Discards every update.
  Metrics() = default;

  // Gauge names: height, rounds, validators, validators_power, missing_validators,
  // missing_validators_power, byzantine_validators, byzantine_validators_power,
  // block_interval_seconds, num_txs, block_size_bytes, total_txs, latest_block_height,
  // fast_syncing; and, labelled by validator_address, validator_last_signed_height,
  // validator_missed_blocks, validator_power.
  void Set(const std::string& gauge, double v) const;
  void Add(const std::string& gauge, double v) const;
  void SetForValidator(const std::string& gauge, const std::string& address, double v) const;
  void AddForValidator(const std::string& gauge, const std::string& address, double v) const;
  void AddBlockParts(const std::string& peerID, double v) const;

  std::vector<std::shared_ptr<platform::metrics::Collector>> Collectors() const;
  // For tests: a gauge's current value (0 for the no-op metrics).
  double Value(const std::string& gauge) const;
  double ValidatorValue(const std::string& gauge, const std::string& address) const;

 private:
  friend Metrics PrometheusMetrics(const std::string& ns, const std::vector<std::string>& labelsAndValues);
  std::vector<std::string> constValues_;
  std::map<std::string, std::shared_ptr<platform::metrics::GaugeVec>> gauges_;
  std::shared_ptr<platform::metrics::CounterVec> blockParts_;
};

Metrics PrometheusMetrics(const std::string& ns, const std::vector<std::string>& labelsAndValues);
Metrics NopMetrics();

}  // namespace engine::consensus

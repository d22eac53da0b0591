#include "engine/consensus/metrics.h"

#include <tuple>

namespace engine::consensus {

using platform::metrics::CounterVec;
using platform::metrics::GaugeVec;
using platform::metrics::Opts;

namespace {
// Name, help text, whether it carries the validator_address label; in registration order.
const std::vector<std::tuple<std::string, std::string, bool>>& GaugeDefs() {
  static const auto* defs = new std::vector<std::tuple<std::string, std::string, bool>>{
      {"height", "Height of the chain.", false},
      {"rounds", "Number of rounds.", false},
      {"validators", "Number of validators.", false},
      {"validator_last_signed_height", "Last signed height for a validator", true},
      {"validator_missed_blocks", "Total missed blocks for a validator", true},
      {"validators_power", "Total power of all validators.", false},
      {"validator_power", "Power of a validator", true},
      {"missing_validators", "Number of validators who did not sign.", false},
      {"missing_validators_power", "Total power of the missing validators.", false},
      {"byzantine_validators", "Number of validators who tried to double sign.", false},
      {"byzantine_validators_power", "Total power of the byzantine validators.", false},
      {"block_interval_seconds", "Time between this and the last block.", false},
      {"num_txs", "Number of transactions.", false},
      {"block_size_bytes", "Size of the block.", false},
      {"total_txs", "Total number of transactions.", false},
      {"latest_block_height", "The latest block height.", false},
      {"fast_syncing", "Whether or not a node is fast syncing. 1 if yes, 0 if no.", false},
  };
  return *defs;
}
}  // namespace

Metrics PrometheusMetrics(const std::string& ns, const std::vector<std::string>& labelsAndValues) {
  Metrics m;
  std::vector<std::string> names;
  for (size_t i = 0; i < labelsAndValues.size(); i += 2) {
    names.push_back(labelsAndValues[i]);
    m.constValues_.push_back(i + 1 < labelsAndValues.size() ? labelsAndValues[i + 1] : "unknown");
  }
  for (const auto& [name, help, perValidator] : GaugeDefs()) {
    auto labels = names;
    if (perValidator) labels.push_back("validator_address");
    m.gauges_[name] = std::make_shared<GaugeVec>(Opts{ns, "consensus", name, help, {}}, labels);
  }
  auto labels = names;
  labels.push_back("peer_id");
  m.blockParts_ = std::make_shared<CounterVec>(
      Opts{ns, "consensus", "block_parts", "Number of blockparts transmitted by peer.", {}}, labels);
  return m;
}

Metrics NopMetrics() { return Metrics(); }

void Metrics::Set(const std::string& gauge, double v) const {
  auto it = gauges_.find(gauge);
  if (it != gauges_.end()) it->second->WithLabelValues(std::span<const std::string>(constValues_)).Set(v);
}

void Metrics::Add(const std::string& gauge, double v) const {
  auto it = gauges_.find(gauge);
  if (it != gauges_.end()) it->second->WithLabelValues(std::span<const std::string>(constValues_)).Add(v);
}

void Metrics::SetForValidator(const std::string& gauge, const std::string& address, double v) const {
  auto it = gauges_.find(gauge);
  if (it == gauges_.end()) return;
  auto values = constValues_;
  values.push_back(address);
  it->second->WithLabelValues(std::span<const std::string>(values)).Set(v);
}

void Metrics::AddForValidator(const std::string& gauge, const std::string& address, double v) const {
  auto it = gauges_.find(gauge);
  if (it == gauges_.end()) return;
  auto values = constValues_;
  values.push_back(address);
  it->second->WithLabelValues(std::span<const std::string>(values)).Add(v);
}

void Metrics::AddBlockParts(const std::string& peerID, double v) const {
  if (!blockParts_) return;
  auto values = constValues_;
  values.push_back(peerID);
  blockParts_->WithLabelValues(std::span<const std::string>(values)).Add(v);
}

std::vector<std::shared_ptr<platform::metrics::Collector>> Metrics::Collectors() const {
  std::vector<std::shared_ptr<platform::metrics::Collector>> out;
  if (gauges_.empty()) return out;
  for (const auto& [name, help, perValidator] : GaugeDefs()) out.push_back(gauges_.at(name));
  if (blockParts_) out.push_back(blockParts_);
  return out;
}

double Metrics::Value(const std::string& gauge) const {
  auto it = gauges_.find(gauge);
  if (it == gauges_.end()) return 0;
  return it->second->WithLabelValues(std::span<const std::string>(constValues_)).Value();
}

double Metrics::ValidatorValue(const std::string& gauge, const std::string& address) const {
  auto it = gauges_.find(gauge);
  if (it == gauges_.end()) return 0;
  auto values = constValues_;
  values.push_back(address);
  return it->second->WithLabelValues(std::span<const std::string>(values)).Value();
}

}  // namespace engine::consensus

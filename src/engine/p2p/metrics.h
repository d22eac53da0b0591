// The peer layer's metrics: peer count, bytes received and sent per peer and channel, bytes
// waiting to be sent per peer. Built in a namespace with constant labels, or as no-ops; any
// thread may update them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/metrics/counter.h"
#include "platform/metrics/family.h"

namespace engine::p2p {

class Metrics {
 public:
  // Discards every update.
  Metrics() = default;

  void PeersAdd(double v) const;
  void PeerReceiveBytesAdd(const std::string& peerID, uint8_t chID, double n) const;
  void PeerSendBytesAdd(const std::string& peerID, uint8_t chID, double n) const;
  void PeerPendingSendBytesSet(const std::string& peerID, double v) const;
  // The collectors to register with a registry; empty for the no-op metrics.
  std::vector<std::shared_ptr<platform::metrics::Collector>> Collectors() const;

  // For tests: the current values (0 for the no-op metrics or an unseen series).
  double Peers() const;
  double PeerSendBytes(const std::string& peerID, const std::string& chLabel) const;

 private:
  friend Metrics PrometheusMetrics(const std::string& ns, const std::vector<std::string>& labelsAndValues);
  std::vector<std::string> constValues_;
  std::shared_ptr<platform::metrics::GaugeVec> peers_;
  std::shared_ptr<platform::metrics::CounterVec> peerReceiveBytesTotal_;
  std::shared_ptr<platform::metrics::CounterVec> peerSendBytesTotal_;
  std::shared_ptr<platform::metrics::GaugeVec> peerPendingSendBytes_;
  std::shared_ptr<platform::metrics::GaugeVec> numTxs_;
};

// Metrics named NAMESPACE_p2p_*; `labelsAndValues` alternates label names and their values.
Metrics PrometheusMetrics(const std::string& ns, const std::vector<std::string>& labelsAndValues);
Metrics NopMetrics();

// The channel label: "%#x" (0x0, 0x30).
std::string ChannelLabel(uint8_t chID);

}  // namespace engine::p2p

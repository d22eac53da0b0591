#include "engine/p2p/metrics.h"

#include <fmt/format.h>

namespace engine::p2p {

using platform::metrics::CounterVec;
using platform::metrics::GaugeVec;
using platform::metrics::Opts;

std::string ChannelLabel(uint8_t chID) { return chID == 0 ? "0x0" : fmt::format("{:#x}", chID); }

namespace {
std::vector<std::string_view> Values(const std::vector<std::string>& consts, std::initializer_list<std::string_view> own) {
  std::vector<std::string_view> v(consts.begin(), consts.end());
  v.insert(v.end(), own.begin(), own.end());
  return v;
}
}  // namespace

Metrics PrometheusMetrics(const std::string& ns, const std::vector<std::string>& labelsAndValues) {
  Metrics m;
  std::vector<std::string> names;
  for (size_t i = 0; i + 1 < labelsAndValues.size(); i += 2) {
    names.push_back(labelsAndValues[i]);
    m.constValues_.push_back(labelsAndValues[i + 1]);
  }
  auto with = [&](std::vector<std::string> own) {
    auto l = names;
    l.insert(l.end(), own.begin(), own.end());
    return l;
  };
  m.peers_ = std::make_shared<GaugeVec>(Opts{ns, "p2p", "peers", "Number of peers.", {}}, with({}));
  m.peerReceiveBytesTotal_ = std::make_shared<CounterVec>(
      Opts{ns, "p2p", "peer_receive_bytes_total", "Number of bytes received from a given peer.", {}},
      with({"peer_id", "chID"}));
  m.peerSendBytesTotal_ = std::make_shared<CounterVec>(
      Opts{ns, "p2p", "peer_send_bytes_total", "Number of bytes sent to a given peer.", {}}, with({"peer_id", "chID"}));
  m.peerPendingSendBytes_ = std::make_shared<GaugeVec>(
      Opts{ns, "p2p", "peer_pending_send_bytes", "Number of pending bytes to be sent to a given peer.", {}},
      with({"peer_id"}));
  m.numTxs_ = std::make_shared<GaugeVec>(
      Opts{ns, "p2p", "num_txs", "Number of transactions submitted by each peer.", {}}, with({"peer_id"}));
  return m;
}

Metrics NopMetrics() { return Metrics(); }

void Metrics::PeersAdd(double v) const {
  if (peers_) peers_->WithLabelValues(std::span<const std::string>(constValues_)).Add(v);
}

void Metrics::PeerReceiveBytesAdd(const std::string& peerID, uint8_t chID, double n) const {
  if (!peerReceiveBytesTotal_) return;
  auto ch = ChannelLabel(chID);
  auto v = Values(constValues_, {peerID, ch});
  if (auto c = peerReceiveBytesTotal_->GetMetricWithLabelValues(v)) (*c)->Add(n);
}

void Metrics::PeerSendBytesAdd(const std::string& peerID, uint8_t chID, double n) const {
  if (!peerSendBytesTotal_) return;
  auto ch = ChannelLabel(chID);
  auto v = Values(constValues_, {peerID, ch});
  if (auto c = peerSendBytesTotal_->GetMetricWithLabelValues(v)) (*c)->Add(n);
}

void Metrics::PeerPendingSendBytesSet(const std::string& peerID, double n) const {
  if (!peerPendingSendBytes_) return;
  auto v = Values(constValues_, {peerID});
  if (auto g = peerPendingSendBytes_->GetMetricWithLabelValues(v)) (*g)->Set(n);
}

std::vector<std::shared_ptr<platform::metrics::Collector>> Metrics::Collectors() const {
  if (!peers_) return {};
  return {peers_, peerReceiveBytesTotal_, peerSendBytesTotal_, peerPendingSendBytes_, numTxs_};
}

double Metrics::Peers() const {
  if (!peers_) return 0;
  return peers_->WithLabelValues(std::span<const std::string>(constValues_)).Value();
}

double Metrics::PeerSendBytes(const std::string& peerID, const std::string& chLabel) const {
  if (!peerSendBytesTotal_) return 0;
  auto v = Values(constValues_, {peerID, chLabel});
  auto c = peerSendBytesTotal_->GetMetricWithLabelValues(v);
  return c ? (*c)->Value() : 0;
}

}  // namespace engine::p2p

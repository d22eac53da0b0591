// The metrics of the node's HTTP servers: the exposition of the process-wide registry, the
// request metrics of one server ("ipfs_http_*", labelled with the handler name), and the
// collector of the node's open connections by transport ("ipfs_p2p_peers_total").
#pragma once

#include <map>
#include <memory>
#include <string>

#include "ipfs/core/corehttp/corehttp.h"
#include "platform/metrics/family.h"

namespace ipfs::core::corehttp {

// `path`: the process-wide registry in the text exposition format.
ServeOption MetricsScrapingOption(const std::string& path);

// Wraps a child multiplexer in request metrics labelled handler=`handler`. A second option with
// the same handler name in the process uses the metrics already registered.
ServeOption MetricsCollectionOption(const std::string& handler);

// The node's open connections counted by transport: "/ip4/tcp", "/ip4/udp/quic", ... (each
// connection counts, so a peer with two connections counts twice). Collected on every scrape.
class IpfsNodeCollector final : public platform::metrics::Collector {
 public:
  explicit IpfsNodeCollector(std::shared_ptr<core::node::IpfsNode> node) : Node(std::move(node)) {}
  std::vector<platform::metrics::Desc> Describe() const override;
  void Collect(std::vector<platform::metrics::MetricFamily>& out) const override;
  // Empty when the node has no network host.
  std::map<std::string, int> PeersTotalValues() const;

  std::shared_ptr<core::node::IpfsNode> Node;
};

// "ipfs_p2p_peers_total", "Number of connected peers", label "transport".
const platform::metrics::Desc& peersTotalMetric();

}  // namespace ipfs::core::corehttp
